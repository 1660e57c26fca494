/*
 * Tests the folder and file commands through a fixture that builds real folders in a temporary
 * place, a shared record whose file is not written at first, fake dialogs and opener, and a
 * ThreadExecutor that counts and tags the work it is given. Task commands are run through small
 * helpers that wait for the one answer and then drain the executor, so work queued after the
 * answer is finished before assertions run. Most tests are tables of rows whose expected answers,
 * as flattened by `describe`, show the order in which each command checks its input. Whether the
 * record file exists on disk tells a test whether a command wrote the record.
 */
#include "files/commands.h"
#include "files/dialog_channel.h"
#include "files/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorvel::files {
namespace {

using testing::AnswerBox;
using testing::FakeDialogs;
using testing::FakeOpener;
using testing::read_file;
using testing::TempFolder;
using testing::ThreadExecutor;
namespace fs = std::filesystem;

// Flattens an answer to one text so rows compare as plain strings: a failure becomes "error: "
// plus its text, none becomes "null", and a value stays as it is.
std::string describe(const CommandAnswer& answer) {
    if (!answer)
        return "error: " + answer.error().text();
    return answer->value_or("null");
}

// Each test gets fresh state: one granted folder "Sprawy", a home folder under the temporary
// place, and its own SavedFiles rather than the process-wide one, so saves in one test are never
// seen by another.
class CommandsTest : public ::testing::Test {
  protected:
    // The record is only changed in memory here, so its file under "dane" does not exist until a
    // command writes it.
    CommandsTest() {
        granted = temp.make_dir("Sprawy");
        home = temp.make_dir("home/ana");
        edit([&](Registry& registry) {
            registry.file = temp / "dane/uprawnienia-folderow.json";
            registry.machine = "m";
            registry.granted = {granted};
        });
    }

    // Changes the record as a hand-edited file would have it, without writing it.
    void edit(const std::function<void(Registry&)>& change) {
        shared.change([&](Registry& registry) {
            change(registry);
            return true;
        });
    }
    // Copies the record out of the current snapshot, so a check sees the state at that moment and
    // not a later change.
    Registry stored() const { return *shared.snapshot(); }

    // "set_root" as the dispatcher runs it: the check, then the store, answered once written.
    CommandAnswer run_set_root(std::string_view path) {
        AnswerBox<CommandAnswer> box;
        store_root(services, path, check_root(path), box.callback());
        auto answer = box.wait();
        executor.drain();
        EXPECT_EQ(box.count(), 1u);
        return answer.value_or(fail("no answer"));
    }

    // Every variable lookup answers none and home points inside the temporary place, so the "too
    // broad" checks compare against this fake home and never the real one.
    HostEnvironment environment() {
        HostEnvironment env;
        env.home = temp / "home/ana";
        env.variable = [](const char*) { return std::nullopt; };
        return env;
    }

    CommandAnswer run_pick_folder(std::string title = "Wybierz folder akt") {
        AnswerBox<CommandAnswer> box;
        pick_folder(services, std::move(title), box.callback());
        auto answer = box.wait();
        executor.drain();
        EXPECT_EQ(box.count(), 1u);
        return answer.value_or(fail("no answer"));
    }

    // None stands for a JSON payload with no raw body; an empty string is an empty raw body, which
    // is a different case, as the save tests show.
    CommandAnswer run_save_file(std::optional<std::string> text, Headers headers = {}) {
        std::optional<std::vector<uint8_t>> body;
        if (text)
            body.emplace(text->begin(), text->end());
        AnswerBox<CommandAnswer> box;
        save_file(services, std::move(body), headers, box.callback());
        auto answer = box.wait();
        executor.drain();
        EXPECT_EQ(box.count(), 1u);
        return answer.value_or(fail("no answer"));
    }

    // Saves through the fake dialog to `target` and answers the command's text.
    std::string save_to(const fs::path& target, std::string body = "dane") {
        dialogs.answer = Result<fs::path>(target);
        auto answer = run_save_file(std::move(body), {{"x-file-name", "a.zip"}});
        EXPECT_TRUE(answer && *answer) << describe(answer);
        return answer && *answer ? **answer : std::string();
    }

    // Reads the list from the record as written on disk, not from memory, so tests see what was
    // actually saved.
    std::vector<std::string> granted_in_file() {
        auto json = nlohmann::json::parse(read_file(stored().file));
        return json.at("granted").get<std::vector<std::string>>();
    }

    TempFolder temp;
    fs::path granted;
    fs::path home;
    SharedRegistry shared;
    FsScope fs_scope;
    AssetScope asset_scope;
    FakeDialogs dialogs;
    FakeOpener opener;
    ThreadExecutor executor;
    SavedFiles saved;
    // Declared last because its initializer refers to every member above and calls
    // `environment()`, which reads `temp`; members are built in declaration order, so all of them
    // exist by then.
    FileServices services{shared, fs_scope, asset_scope, dialogs, opener, executor, environment(), saved};
};

// Refusals come in the order of the checks: a relative or empty path is invalid, a missing one is
// not found, a file is not a folder, and only an existing folder is tested against the grants.
// "SprawyStare" shares a prefix with the granted name but is missing, so existence is decided
// first. Each error repeats the path as sent, trailing slash included.
TEST_F(CommandsTest, AllowFolderRefusals) {
    temp.make_file("plik.txt");
    const fs::path outside = temp.make_dir("Inne");
    const std::string t = temp.path().string();
    struct Row {
        std::string path;
        std::string error;
    };
    const Row rows[] = {
        {"relative/dir", "Niepoprawna ścieżka folderu: relative/dir"},
        {"", "Niepoprawna ścieżka folderu: "},
        {t + "/brak", "Nie znaleziono folderu: " + t + "/brak"},
        {t + "/plik.txt", "To nie jest folder: " + t + "/plik.txt"},
        {t + "/Inne/", "Brak zgody na dostęp do folderu: " + t + "/Inne/"}, // not inside a granted folder
        {t, "Brak zgody na dostęp do folderu: " + t},                       // the parent of a granted folder
        {t + "/SprawyStare", "Nie znaleziono folderu: " + t + "/SprawyStare"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(describe(allow_folder(services, row.path)), "error: " + row.error);
    }
    // No refusal leaves a folder in either scope or creates the record file.
    EXPECT_TRUE(fs_scope.folders().empty());
    EXPECT_TRUE(asset_scope.folders().empty());
    EXPECT_FALSE(fs::exists(stored().file)); // the record is neither changed nor written
}

// A trailing slash, a ".." through existing names and a symlink all resolve to the same canonical
// folder, which is what the answer carries.
TEST_F(CommandsTest, AllowFolderAnswersAndGrantsTheCanonicalFolder) {
    const fs::path inner = temp.make_dir("Sprawy/2024");
    fs::create_directory_symlink(inner, temp / "skrót");
    const std::string t = temp.path().string();
    for (const std::string& input : {t + "/Sprawy/2024/", t + "/Sprawy/x/../2024", t + "/skrót"}) {
        if (input.find("/x/") != std::string::npos) {
            // A ".." after a missing name cannot be resolved: every component must exist.
            EXPECT_EQ(describe(allow_folder(services, input)), "error: Nie znaleziono folderu: " + input);
            continue;
        }
        SCOPED_TRACE(input);
        EXPECT_EQ(describe(allow_folder(services, input)), inner.string());
    }
    // Here every component exists, so ".." resolves and the answer is the canonical folder.
    EXPECT_EQ(describe(allow_folder(services, t + "/Sprawy/../Sprawy/2024")), inner.string());
    // Four successful grants of one folder leave one entry in each scope: repeats do not add
    // entries.
    EXPECT_EQ(fs_scope.folders(), std::vector<fs::path>{inner});
    EXPECT_EQ(asset_scope.folders(), std::vector<fs::path>{inner});
    // The folder is already covered by "Sprawy", so the granted list is unchanged and nothing is
    // written.
    EXPECT_EQ(stored().granted, std::vector<fs::path>{granted});
    EXPECT_FALSE(fs::exists(stored().file));
}

// Being covered by a grant is not enough for home, for "/" or for "/usr"; the granted folder
// itself is still allowed under the same list.
TEST_F(CommandsTest, AllowFolderRefusesTooBroadFoldersEvenWhenCovered) {
    // An entry written into the file by hand covers every folder.
    edit([](Registry& registry) { registry.granted = {"/"}; });
    EXPECT_EQ(describe(allow_folder(services, home.string())),
              "error: Brak zgody na dostęp do folderu: " + home.string());
    EXPECT_EQ(describe(allow_folder(services, "/")), "error: Brak zgody na dostęp do folderu: /");
    EXPECT_EQ(describe(allow_folder(services, "/usr/")), "error: Brak zgody na dostęp do folderu: /usr/");
    EXPECT_EQ(describe(allow_folder(services, granted.string())), granted.string());
}

// With no grants, both allow_folder and set_root refuse and no root is set.
TEST_F(CommandsTest, NothingIsInsideAnEmptyGrantedList) {
    edit([](Registry& registry) { registry.granted.clear(); });
    EXPECT_FALSE(allow_folder(services, granted.string()));
    EXPECT_FALSE(run_set_root(granted.string()));
    EXPECT_FALSE(stored().root);
}

// The sent text has a doubled and a trailing slash; the stored root and the written file both hold
// the canonical text instead.
TEST_F(CommandsTest, SetRootStoresTheCanonicalTextOfAFolderInsideAGrant) {
    const fs::path inner = temp.make_dir("Sprawy/akta główne");
    const std::string sent = granted.string() + "//akta główne/";
    EXPECT_EQ(describe(run_set_root(sent)), "null");
    EXPECT_EQ(stored().root, inner.string());
    EXPECT_EQ(nlohmann::json::parse(read_file(stored().file)).at("root"), inner.string());
    EXPECT_TRUE(fs_scope.folders().empty()); // set_root grants nothing
}

// A refused root leaves the old root in memory and does not write the record.
TEST_F(CommandsTest, SetRootOutsideEveryGrantKeepsTheOldRoot) {
    edit([](Registry& registry) { registry.root = "/stary"; });
    const fs::path outside = temp.make_dir("Inne");
    EXPECT_EQ(describe(run_set_root(outside.string())),
              "error: Brak zgody na dostęp do folderu: " + outside.string());
    EXPECT_EQ(describe(run_set_root("akta")), "error: Niepoprawna ścieżka folderu: akta");
    EXPECT_EQ(stored().root, "/stary");
    EXPECT_FALSE(fs::exists(stored().file));
}

// Both a dialog that answers nothing and one that cannot be shown answer null, and nothing is
// granted, recorded or written.
TEST_F(CommandsTest, PickFolderCancelledOrNotShownAnswersNull) {
    for (auto mode : {FakeDialogs::Mode::AnswerAtOnce, FakeDialogs::Mode::CannotShow}) {
        dialogs.mode = mode;
        dialogs.answer = std::nullopt;
        EXPECT_EQ(describe(run_pick_folder()), "null");
    }
    EXPECT_EQ(stored().granted, std::vector<fs::path>{granted});
    EXPECT_TRUE(fs_scope.folders().empty());
    EXPECT_FALSE(fs::exists(stored().file));
}

// The dialog answers a symlink; the answer, both scopes and the record all hold its target. The
// new folder is appended after the existing grant, both in memory and in the written file, and the
// title reaches the dialog unchanged.
TEST_F(CommandsTest, PickFolderGrantsRecordsAndSavesTheCanonicalTarget) {
    const fs::path chosen = temp.make_dir("Nowe akta");
    fs::create_directory_symlink(chosen, temp / "link");
    dialogs.answer = Result<fs::path>(temp / "link");
    EXPECT_EQ(describe(run_pick_folder("Wybierz folder")), chosen.string());
    EXPECT_EQ(dialogs.folder_titles, std::vector<std::string>{"Wybierz folder"});
    EXPECT_EQ(stored().granted, (std::vector<fs::path>{granted, chosen}));
    EXPECT_EQ(granted_in_file(), (std::vector<std::string>{granted.string(), chosen.string()}));
    EXPECT_EQ(fs_scope.folders(), std::vector<fs::path>{chosen});
    EXPECT_EQ(asset_scope.folders(), std::vector<fs::path>{chosen});
    EXPECT_FALSE(stored().root); // pick_folder never sets the root
}

// A known folder chosen with a trailing slash matches the existing entry once canonical: the
// scopes still gain it, but the record is neither changed nor written.
TEST_F(CommandsTest, PickFolderOfAKnownFolderGrantsWithoutWriting) {
    dialogs.answer = Result<fs::path>(granted.string() + "/");
    EXPECT_EQ(describe(run_pick_folder()), granted.string());
    EXPECT_EQ(stored().granted, std::vector<fs::path>{granted});
    EXPECT_FALSE(fs::exists(stored().file));
    EXPECT_EQ(fs_scope.folders(), std::vector<fs::path>{granted});
}

// Home, its parent, "/" and "/home" all get the same "too broad" refusal; a failure from the
// dialog itself is passed on as its own text. No row grants, records or writes anything.
TEST_F(CommandsTest, PickFolderRefusals) {
    temp.make_file("plik.txt");
    const std::string t = temp.path().string();
    const std::string too_broad = "error: Wybierz konkretny folder (nie cały dysk ani cały katalog domowy).";
    struct Row {
        Result<fs::path> chosen;
        std::string answer;
    };
    const Row rows[] = {
        {fs::path(home), too_broad},
        {fs::path(home.parent_path()), too_broad},
        {fs::path("/"), too_broad},
        {fs::path("/home"), too_broad},
        {fs::path(t + "/usunięty"), "error: Nie znaleziono folderu: " + t + "/usunięty"},
        {fs::path(t + "/plik.txt"), "error: To nie jest folder: " + t + "/plik.txt"},
        {fs::path(t + "/\xFF"),
         "error: Nie znaleziono folderu: " + t + "/\uFFFD"}, // the text form is checked
        {fail("The location is not a local folder"), "error: The location is not a local folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        dialogs.answer = row.chosen;
        EXPECT_EQ(describe(run_pick_folder()), row.answer);
    }
    EXPECT_TRUE(fs_scope.folders().empty());
    EXPECT_EQ(stored().granted, std::vector<fs::path>{granted});
    EXPECT_FALSE(fs::exists(stored().file));
}

// Hold keeps both dialogs open until `answer_held`. Each services copy is destroyed at the end of
// its loop pass, before any answer, so this also checks that pick_folder does not rely on the copy
// it was called with. The flag keeps the thread of whichever callback ran last.
TEST_F(CommandsTest, PickFolderWaitsOnTheBlockingPoolAndResumesOnTheFilePool) {
    dialogs.mode = FakeDialogs::Mode::Hold;
    const fs::path chosen = temp.make_dir("Nowe");
    AnswerBox<CommandAnswer> first;
    AnswerBox<CommandAnswer> second;
    std::atomic<bool> resumed_on_file_pool = false;
    auto record = [&](AnswerBox<CommandAnswer>& box) {
        return [&, callback = box.callback()](CommandAnswer answer) {
            resumed_on_file_pool = ThreadExecutor::on_file_pool();
            callback(std::move(answer));
        };
    };
    // Two overlapping calls that choose the same folder, each given a copy of the services that is
    // gone before the dialogs answer.
    for (auto* box : {&first, &second}) {
        FileServices copy = services;
        pick_folder(copy, "a", record(*box));
    }
    // Each open dialog is waited on as one blocking task.
    EXPECT_EQ(executor.blocking_tasks, 2);
    // No worker and no thread of the file pool is taken while the dialogs are open.
    EXPECT_EQ(executor.worker_tasks, 0);
    EXPECT_EQ(executor.file_tasks, 0);
    dialogs.answer_held(Result<fs::path>(chosen));
    EXPECT_EQ(describe(*first.wait()), chosen.string());
    EXPECT_EQ(describe(*second.wait()), chosen.string());
    executor.drain();
    EXPECT_TRUE(resumed_on_file_pool);
    EXPECT_EQ(executor.worker_tasks, 0);
    // Two choices of the same folder add it to the record once.
    EXPECT_EQ(stored().granted, (std::vector<fs::path>{granted, chosen}));
    EXPECT_EQ(granted_in_file(), (std::vector<std::string>{granted.string(), chosen.string()}));
    // Each choice is checked on the chosen folder's file system, ahead of the calls waiting there;
    // the record is written once, on its own file system.
    std::multiset<std::pair<std::vector<fs::path>, bool>> places;
    // Gathered as a multiset because the two checks may run in either order.
    for (const FileWork& work : executor.file_work)
        places.emplace(work.paths, work.ahead);
    const std::multiset<std::pair<std::vector<fs::path>, bool>> expected = {
        {{chosen}, true}, {{chosen}, true}, {{stored().file}, false}};
    EXPECT_EQ(places, expected);
}

// The write after the dialog runs on the file pool: a disk that stops answering holds none of the
// threads that the dialogs and downloads wait on, and no worker.
TEST_F(CommandsTest, SaveFileWritesOnTheFilePool) {
    dialogs.answer = Result<fs::path>(temp / "eksport.zip");
    std::atomic<bool> written_on_file_pool = false;
    AnswerBox<CommandAnswer> box;
    save_file(services, std::vector<uint8_t>{'x'}, {}, [&, callback = box.callback()](CommandAnswer answer) {
        written_on_file_pool = ThreadExecutor::on_file_pool();
        callback(std::move(answer));
    });
    EXPECT_EQ(describe(*box.wait()), (temp / "eksport.zip").string());
    executor.drain();
    EXPECT_TRUE(written_on_file_pool);
    EXPECT_EQ(executor.worker_tasks, 0);
    EXPECT_EQ(read_file(temp / "eksport.zip"), "x");
    // On the chosen place's file system, ahead of the calls waiting there: the user has just
    // confirmed it.
    ASSERT_EQ(executor.file_work.size(), 1u);
    EXPECT_EQ(executor.file_work[0].paths, std::vector<fs::path>{temp / "eksport.zip"});
    EXPECT_TRUE(executor.file_work[0].ahead);
}

// When the blocking pool refuses work, both task commands answer its error text, and nothing is
// remembered as saved.
TEST_F(CommandsTest, AFailedDialogWaitAnswersTheRuntimeText) {
    executor.refuse_blocking = true;
    dialogs.answer = Result<fs::path>(granted);
    EXPECT_EQ(describe(run_pick_folder()), "error: blocking pool is shut down");
    EXPECT_EQ(describe(run_save_file("x")), "error: blocking pool is shut down");
    EXPECT_TRUE(saved.entries().empty());
}

// A dialog that throws still gives exactly one error answer, and no blocking task is queued since
// there is nothing to wait on.
TEST_F(CommandsTest, AFailingDialogPluginStillAnswersOnce) {
    dialogs.mode = FakeDialogs::Mode::Throw;
    EXPECT_EQ(describe(run_pick_folder()), "error: the dialog plugin failed");
    EXPECT_EQ(describe(run_save_file("x")), "error: the dialog plugin failed");
    EXPECT_EQ(executor.blocking_tasks, 0);
}

// Copies of the callback share one channel, and only the first answer sent is kept.
TEST(DialogChannel, AnswerArrivesOnceAndAClosedChannelIsNone) {
    {
        auto [callback, receiver] = make_dialog_channel();
        auto copy = callback;
        copy(Result<fs::path>(fs::path("/a")));
        callback(Result<fs::path>(fs::path("/b"))); // a second answer is dropped
        auto received = receiver.receive();
        ASSERT_TRUE(received && *received && **received);
        EXPECT_EQ(***received, "/a");
    }
    {
        auto [callback, receiver] = make_dialog_channel();
        // The only callback is moved into another thread and cleared there; `receive` then returns
        // none instead of waiting forever.
        std::thread dropper([callback = std::move(callback)]() mutable { callback = nullptr; });
        EXPECT_FALSE(receiver.receive()); // closed without a value
        dropper.join();
    }
    {
        // Sending after the receiver is gone must not fail.
        auto [callback, receiver] = make_dialog_channel();
        { auto gone = std::move(receiver); }
        callback(std::nullopt); // the waiting side is gone: the send is ignored
    }
}

// A JSON payload is refused with the "no data" error before any dialog is shown.
TEST_F(CommandsTest, SaveFileWithAJsonPayloadShowsNoDialog) {
    EXPECT_EQ(describe(run_save_file(std::nullopt, {{"x-file-name", "a.zip"}})), "error: Brak danych pliku.");
    EXPECT_EQ(dialogs.shown(), 0u);
}

// Header names match in any case and the file name is percent-decoded before it is suggested; a
// ".zip" name brings the ZIP filter. The binary body, zero byte included, is written unchanged,
// and the folder holds only the target afterwards, so no temporary sibling remains.
TEST_F(CommandsTest, SaveFileWritesTheBytesAndRemembersThePath) {
    const fs::path folder = temp.make_dir("x/y");
    const std::string body("PK\x03\x04\0\x01\xFF", 7);
    dialogs.answer = Result<fs::path>(folder / "sprawa A.zip");
    const auto answer = run_save_file(
        body, {{"Content-Type", "application/octet-stream"}, {"X-File-Name", "sprawa%20A.zip"}});
    EXPECT_EQ(describe(answer), (folder / "sprawa A.zip").string());

    ASSERT_EQ(dialogs.save_settings.size(), 1u);
    const SaveDialogSettings& settings = dialogs.save_settings[0];
    EXPECT_EQ(settings.title, "Zapisz jako");
    EXPECT_EQ(settings.suggested_name, "sprawa A.zip");
    EXPECT_EQ(settings.filter, (FileFilter{"Archiwum ZIP", "zip"}));

    EXPECT_EQ(read_file(folder / "sprawa A.zip"), body);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1); // no sibling left
    EXPECT_EQ(saved.entries(), std::vector<fs::path>{folder / "sprawa A.zip"});

    // An empty body and no header: an empty file, "eksport" suggested without a filter.
    dialogs.answer = Result<fs::path>(folder / "pusty");
    EXPECT_EQ(describe(run_save_file("")), (folder / "pusty").string());
    EXPECT_EQ(dialogs.save_settings[1].suggested_name, "eksport");
    EXPECT_FALSE(dialogs.save_settings[1].filter);
    EXPECT_EQ(fs::file_size(folder / "pusty"), 0u);
}

// Cancelling answers null. A missing parent folder and a target that is a directory answer the
// save error followed by the system text.
TEST_F(CommandsTest, SaveFileCancelledOrFailedWritesNothingAndRemembersNothing) {
    dialogs.answer = std::nullopt;
    EXPECT_EQ(describe(run_save_file("x")), "null");
    dialogs.answer = Result<fs::path>(temp / "brak/a.zip");
    EXPECT_EQ(describe(run_save_file("x")),
              "error: Nie udało się zapisać pliku: No such file or directory (os error 2)");
    const fs::path folder = temp.make_dir("zajęte.zip/w środku");
    dialogs.answer = Result<fs::path>(temp / "zajęte.zip");
    EXPECT_EQ(describe(run_save_file("x")),
              "error: Nie udało się zapisać pliku: Is a directory (os error 21)");
    // No temporary sibling is left beside the target.
    for (const auto& entry : fs::directory_iterator(temp.path()))
        EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp")) << entry.path();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(saved.entries().empty());
}

// Only a path saved earlier in this process is revealed, compared after doubled slashes, "./" and
// a trailing slash are normalised. A different letter case, a file deleted since, a file replaced
// by a folder, a file never saved and an empty text are all refused.
TEST_F(CommandsTest, RevealSavedFindsOnlyFilesSavedInThisProcess) {
    const fs::path folder = temp.make_dir("eksport");
    const std::string text = save_to(folder / "a.zip");
    const std::string deleted = save_to(folder / "usunięty.zip");
    fs::remove(deleted);
    const std::string now_a_folder = save_to(folder / "teraz folder.zip");
    fs::remove(now_a_folder);
    fs::create_directory(now_a_folder);
    const fs::path never = temp.make_file("nigdy.zip");

    struct Row {
        std::string path;
        std::string answer;
    };
    const std::string refused = "error: Nie można pokazać tego pliku.";
    const Row rows[] = {
        {text, "null"},
        {text + "/", "null"},
        {folder.string() + "//a.zip", "null"},
        {folder.string() + "/./a.zip", "null"},
        {folder.string() + "/A.zip", refused},
        {deleted, refused},
        {now_a_folder, refused},
        {never.string(), refused},
        {"", refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        opener.revealed.clear();
        EXPECT_EQ(describe(reveal_saved(services, row.path)), row.answer);
        // What is revealed is the stored entry, not the text as sent.
        EXPECT_EQ(opener.revealed,
                  row.answer == "null" ? std::vector<fs::path>{folder / "a.zip"} : std::vector<fs::path>{});
    }
}

// Saving the same target twice keeps one entry; ten more saves make eleven distinct files, and the
// oldest, "0.zip", is no longer revealed while "1.zip" still is. The newest entry is last in the
// list.
TEST_F(CommandsTest, RevealSavedForgetsTheEleventhNewest) {
    const fs::path folder = temp.make_dir("eksport");
    const std::string first = save_to(folder / "0.zip");
    const std::string again = save_to(folder / "0.zip");
    EXPECT_EQ(saved.entries().size(), 1u); // the same target twice is listed once
    for (int i = 1; i <= 10; ++i)
        save_to(folder / (std::to_string(i) + ".zip"));
    EXPECT_EQ(describe(reveal_saved(services, first)), "error: Nie można pokazać tego pliku.");
    EXPECT_EQ(describe(reveal_saved(services, (folder / "1.zip").string())), "null");
    EXPECT_EQ(saved.entries().back(), folder / "10.zip");
}

// Checks run in this order: an invalid path, a missing file, a folder instead of a file, then the
// grant. The grant test uses the symlink's target, so a link leading outside is refused and a link
// inside reveals its target. "Sprawyc" starts with the granted name as text but lies outside it,
// so containment is by path components, not by string prefix.
TEST_F(CommandsTest, RevealMediaChecksInOrder) {
    const fs::path near_miss = temp.make_dir("Sprawyc");
    temp.make_file("Sprawyc/film.mp4");
    const fs::path inside = temp.make_file("Sprawy/c/film.mp4");
    temp.make_file("Inne/tajne.mp4");
    fs::create_symlink(temp / "Inne/tajne.mp4", temp / "Sprawy/link-out.mp4");
    fs::create_symlink("c/film.mp4", temp / "Sprawy/link-in.mp4");
    const std::string g = granted.string();
    const std::string t = temp.path().string();
    struct Row {
        std::string path;
        std::string answer;
        std::optional<fs::path> revealed;
    };
    const Row rows[] = {
        {"media/film.mp4", "error: Niepoprawna ścieżka pliku: media/film.mp4", {}},
        {"", "error: Niepoprawna ścieżka pliku: ", {}},
        {g + "/brak.mp4", "error: Nie znaleziono pliku: " + g + "/brak.mp4", {}},
        {g + "/c", "error: To nie jest plik: " + g + "/c", {}},
        {g + "/link-out.mp4", "error: Brak zgody na dostęp do pliku: " + g + "/link-out.mp4", {}},
        {t + "/Sprawyc/film.mp4", "error: Brak zgody na dostęp do pliku: " + t + "/Sprawyc/film.mp4", {}},
        {g + "/c//film.mp4", "null", inside},
        {g + "/link-in.mp4", "null", inside},
        {g + "/x/../c/film.mp4", "error: Nie znaleziono pliku: " + g + "/x/../c/film.mp4", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        opener.revealed.clear();
        EXPECT_EQ(describe(reveal_media(services, row.path)), row.answer);
        EXPECT_EQ(opener.revealed,
                  row.revealed ? std::vector<fs::path>{*row.revealed} : std::vector<fs::path>{});
    }
    (void)near_miss;
}

// A granted folder and a symlink to a folder inside it are revealed as their canonical folders;
// the parent of a grant, a relative path and a missing folder are refused.
TEST_F(CommandsTest, RevealFolderOnlyInsideAGrant) {
    const fs::path inner = temp.make_dir("Sprawy/2024");
    fs::create_directory_symlink(inner, temp / "skrót");
    const std::string t = temp.path().string();
    struct Row {
        std::string path;
        std::string answer;
        std::optional<fs::path> revealed;
    };
    const Row rows[] = {
        {granted.string(), "null", granted},
        {t + "/skrót/", "null", inner},
        {t, "error: Brak zgody na dostęp do folderu: " + t, {}},
        {"Sprawy", "error: Niepoprawna ścieżka folderu: Sprawy", {}},
        {t + "/brak", "error: Nie znaleziono folderu: " + t + "/brak", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        opener.revealed.clear();
        EXPECT_EQ(describe(reveal_folder(services, row.path)), row.answer);
        EXPECT_EQ(opener.revealed,
                  row.revealed ? std::vector<fs::path>{*row.revealed} : std::vector<fs::path>{});
    }
}

// Saving does not use the opener, so `save_to` still succeeds. The reveal commands pass the
// opener's failure on as it is, while open_url puts its own message in front of it.
TEST_F(CommandsTest, OpenerStartFailures) {
    opener.failure = "No such file or directory (os error 2)";
    const std::string file = save_to(temp / "a.zip");
    EXPECT_EQ(describe(reveal_saved(services, file)), "error: No such file or directory (os error 2)");
    EXPECT_EQ(describe(reveal_folder(services, granted.string())),
              "error: No such file or directory (os error 2)");
    EXPECT_EQ(describe(open_url(services, "https://example.com")),
              "error: Nie udało się otworzyć przeglądarki: No such file or directory (os error 2)");
}

// Surrounding whitespace is trimmed, the scheme and host are lower-cased, a space in the path is
// percent-encoded, the default port is dropped, and a non-ASCII host is opened in its ASCII form.
// Text that does not parse as a full URL is invalid, and any scheme other than http or https is
// refused.
TEST_F(CommandsTest, OpenUrlOpensOnlyWebLinksInTheirStandardForm) {
    struct Row {
        std::string url;
        std::string answer;
        std::optional<std::string> opened;
    };
    const std::string only_web = "error: Można otworzyć tylko adres http lub https.";
    const Row rows[] = {
        {"  HTTPS://Example.COM/a b?q#f \n", "null", "https://example.com/a%20b?q#f"},
        {"\xE2\x80\x83http://przykład.pl\xE3\x80\x80", "null", "http://xn--przykad-rjb.pl/"},
        {"http://example.com:80/", "null", "http://example.com/"},
        {"example.com", "error: Niepoprawny adres.", {}},
        {"", "error: Niepoprawny adres.", {}},
        {"http://", "error: Niepoprawny adres.", {}},
        {"file:///etc/passwd", only_web, {}},
        {"mailto:ana@example.com", only_web, {}},
        {"ftp://example.com/", only_web, {}},
        {"javascript:alert(1)", only_web, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        opener.opened.clear();
        EXPECT_EQ(describe(open_url(services, row.url)), row.answer);
        EXPECT_EQ(opener.opened,
                  row.opened ? std::vector<std::string>{*row.opened} : std::vector<std::string>{});
    }
}

TEST(AnswerJson, NullOrAJsonString) {
    EXPECT_EQ(answer_json(std::nullopt), "null");
    EXPECT_EQ(answer_json(std::string("/akta/\"łódź\"\\x")), "\"/akta/\\\"łódź\\\"\\\\x\"");
}

// ---- A grant is a path ---------------------------------------------------------------------------

// "allow_folder" of a path whose folder was moved away and made again binds the new folder: the
// asset scope serves it, and the file-access scope reaches it.
TEST_F(CommandsTest, AllowFolderAgainBindsTheFolderThePathNamesNow) {
    const fs::path kowalski = temp.make_dir("Sprawy/Kowalski");
    temp.make_file("Sprawy/Kowalski/nagranie.mp4", "stare");
    ASSERT_EQ(describe(allow_folder(services, kowalski.string())), kowalski.string());

    fs::rename(kowalski, temp.make_dir("Archiwum") / "Kowalski");
    temp.make_file("Sprawy/Kowalski/nagranie.mp4", "nowe");
    ASSERT_EQ(describe(allow_folder(services, kowalski.string())), kowalski.string());

    // Reads the whole file through the returned descriptor, using the size that came with it, to
    // see which folder the asset scope serves.
    auto served = open_for_reading(asset_scope, kowalski / "nagranie.mp4");
    ASSERT_TRUE(served) << served.error().text;
    std::string bytes(served->size, '\0');
    ASSERT_EQ(::pread(served->fd.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    EXPECT_EQ(bytes, "nowe");
    auto located = fs_scope.locate(kowalski / "nowy.json");
    ASSERT_TRUE(located && located->folder());
    // Matching inode numbers show that the folder descriptor held by the file-access scope is the
    // folder now at the path, not the moved one.
    struct stat reached {};
    struct stat named {};
    ASSERT_EQ(::fstat(*located->folder(), &reached), 0);
    ASSERT_EQ(::stat(kowalski.c_str(), &named), 0);
    EXPECT_EQ(reached.st_ino, named.st_ino);
    EXPECT_EQ(fs_scope.folders(), std::vector<fs::path>{kowalski});
}

} // namespace
} // namespace quorvel::files
