#include "base/test_attributes.h"
#include "base/test_user.h"
#include "files/commands.h"
#include "files/paths.h"
#include "files/saving.h"
#include "files/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace quorvel::files {
namespace {

using testing::read_file;
using testing::TempFolder;
namespace fs = std::filesystem;
using test_attributes::names_in;

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
    struct Row {
        std::string input;
        std::string output;
    };
    const Row rows[] = {
        {"sprawa%20A.zip", "sprawa A.zip"},
        {"%C5%82%C3%B3d%C5%BA.json", "łódź.json"},
        {"%c5%82", "ł"},   // lower-case digits
        {"%%41", "%A"},    // a percent sign, another percent sign and 41
        {"100%", "100%"},  // a trailing percent sign stays
        {"%4", "%4"},      // too near the end
        {"%G1", "%G1"},    // not hexadecimal
        {"a+b", "a+b"},    // a plus sign stays
        {"%C5", "\uFFFD"}, // a lone lead byte
        {"%FF%FEx", "\uFFFD\uFFFDx"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(percent_decode(row.input), row.output);
    }
}

// The whole road from the raw header value to the dialog's suggested name and filter.
TEST(SuggestedName, FromHeaderToDialog) {
    struct Row {
        std::optional<std::string> header;
        std::string name;
        std::optional<std::string> filter_label;
    };
    const Row rows[] = {
        {std::nullopt, "eksport", std::nullopt},
        {"", "eksport", std::nullopt},
        {"sprawa%20A.zip", "sprawa A.zip", "Archiwum ZIP"},
        {"raport.PDF", "raport.PDF", "Dokument PDF"},
        {"%C5%82%C3%B3d%C5%BA.json", "łódź.json", "Plik JSON"},
        {"a%C5b.png", "a\uFFFDb.png", "Obraz PNG"},
        {"..%2F..%2Fx.pdf", "x.pdf", "Dokument PDF"},
        {"a%00b%0Ac%7Fd%C2%85e.zip", "abcde.zip", "Archiwum ZIP"}, // C0, DEL and C1 controls
        {"%22a%2A%3A%3C%3E%3F%5C%7C.zip", "a.zip", "Archiwum ZIP"},
        {"%20%20.ukryty.json%20%20", "ukryty.json", "Plik JSON"},
        {".%20a.zip", " a.zip", "Archiwum ZIP"},              // only dots go after the trim
        {"%E2%80%83a.zip%E3%80%80", "a.zip", "Archiwum ZIP"}, // Unicode White_Space, not just ASCII
        {"...", "eksport", std::nullopt},
        {"%2F%3A%2A", "eksport", std::nullopt},
        {"%20%09%20", "eksport", std::nullopt},
        {"PNG", "PNG", "Obraz PNG"}, // no dot: the whole name is the extension
        {".zip", "zip", "Archiwum ZIP"},
        {"raport.", "raport.", std::nullopt},
        {"archiwum.tar.gz", "archiwum.tar.gz", std::nullopt},
        {"tab\there.pdf", "tabhere.pdf", "Dokument PDF"}, // a raw TAB is allowed in the header, then dropped
        {"zażółć.pdf", "eksport", std::nullopt}, // raw bytes outside 0x20-0x7E: the whole value is ignored
        {std::string("a\x7F.pdf"), "eksport", std::nullopt},
        {std::string("a\nb.pdf"), "eksport", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header.value_or("<no header>"));
        const std::string name = safe_file_name(decode_file_name_header(row.header));
        EXPECT_EQ(name, row.name);
        const auto filter = filter_for(name);
        EXPECT_EQ(filter ? std::optional(filter->label) : std::nullopt, row.filter_label);
    }
    EXPECT_EQ(filter_for("a.Zip"), (FileFilter{"Archiwum ZIP", "zip"}));
}

TEST(SavedFiles, KeepsTheTenNewestWithoutRepeats) {
    SavedFiles list;
    for (int i = 1; i <= 11; ++i)
        list.remember("/x/plik-" + std::to_string(i) + ".zip");
    EXPECT_FALSE(list.find("/x/plik-1.zip"));
    EXPECT_TRUE(list.find("/x/plik-2.zip"));
    ASSERT_EQ(list.entries().size(), SavedFiles::CAPACITY);

    // Saving an equal path again moves it to the newest place; it is still listed once.
    list.remember("/x//plik-2.zip/");
    auto entries = list.entries();
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries.back(), "/x//plik-2.zip/");
    EXPECT_EQ(entries.front(), "/x/plik-3.zip");
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(),
                      [](const fs::path& entry) { return paths_equal(entry, fs::path("/x/plik-2.zip")); }),
        1);

    // Look-ups compare component by component and answer the stored entry.
    EXPECT_EQ(list.find("/x/./plik-5.zip"), fs::path("/x/plik-5.zip"));
    EXPECT_FALSE(list.find("/X/plik-5.zip"));
}

TEST(WriteThroughSibling, ReplacesTheTargetAndLeavesNoSibling) {
    struct Row {
        std::string name;
        std::optional<std::string> old_content;
        std::string bytes;
    };
    const Row rows[] = {
        {"a.zip", "old content", std::string("PK\x03\x04\0\xFF", 6)},
        {"pusty.json", std::nullopt, ""},
        // The longest legal name: a sibling named after it could never be created.
        {std::string(251, 'n') + ".zip", std::nullopt, "255 bytes"},
        {std::string(250, 'n') + ".json", "old", "{}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name.substr(0, 16) + "... (" + std::to_string(row.name.size()) + " bytes)");
        TempFolder temp;
        if (row.old_content)
            temp.make_file(row.name, *row.old_content);
        const auto written = write_through_sibling(temp / row.name, row.bytes);
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(read_file(temp / row.name), row.bytes);
        EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{row.name});
    }
}

TEST(WriteThroughSibling, FailuresKeepTheTargetAndReportTheSystemError) {
    TempFolder temp;
    // Write failure: the folder does not exist.
    auto missing = write_through_sibling(temp / "brak/a.zip", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // Write failure after the sibling was made: the file-size limit stops the write half-way.
    // The sibling is removed again and the old target stays.
    const fs::path target = temp.make_file("b.zip", "old");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto too_big = write_through_sibling(target, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().text(), "File too large (os error 27)");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"b.zip"});
    EXPECT_EQ(read_file(target), "old");

    // Rename failure: the target is a folder with entries; the sibling is removed again.
    const fs::path folder = temp.make_dir("a.zip");
    temp.make_file("a.zip/inside", "keep");
    auto over_folder = write_through_sibling(folder, "x");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().text(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"a.zip", "b.zip"}));
    EXPECT_EQ(read_file(folder / "inside"), "keep");
}

// Links planted under the names a sibling used to have (in a shared folder) are never written
// through, and they do not stop the save.
TEST(WriteThroughSibling, PlantedLinksAreNeitherFollowedNorInTheWay) {
    TempFolder temp;
    const fs::path elsewhere = temp.make_file("elsewhere.txt", "not yours");
    const fs::path shared = temp.make_file("c.zip", "old");
    fs::create_symlink(elsewhere, temp / ".c.zip.tmp");
    fs::create_symlink(elsewhere, temp / "c.json.tmp");
    ASSERT_TRUE(write_through_sibling(shared, "new"));
    EXPECT_EQ(read_file(shared), "new");
    EXPECT_EQ(read_file(elsewhere), "not yours");
    EXPECT_EQ(names_in(temp.path()),
              (std::vector<std::string>{".c.zip.tmp", "c.json.tmp", "c.zip", "elsewhere.txt"}));
}

// "save_file" with the fakes it needs and a dialog that answers `target` at once.
struct SaveSetup {
    explicit SaveSetup(const fs::path& target) { dialogs.answer = Result<fs::path>(target); }

    SharedRegistry registry;
    FsScope fs_scope;
    AssetScope asset_scope;
    testing::FakeDialogs dialogs;
    testing::FakeOpener opener;
    testing::ThreadExecutor executor;
    SavedFiles saved;
    FileServices services{registry, fs_scope, asset_scope,       dialogs,
                          opener,   executor, HostEnvironment{}, saved};
};

// Two "save_file" calls for one target, each with a body of its own, overlap as closely as two
// threads allow. Each must answer the truth (here: success, and the path remembered once), and
// afterwards the target holds one of the two bodies whole and nothing else is left in the folder.
// A fixed number of rounds, with bodies just large enough that the two writes overlap.
TEST(SaveFile, OverlappingSavesOfOneTargetEachAnswerTheTruth) {
    using namespace testing;
    TempFolder temp;
    const fs::path target = temp / "eksport.zip";
    constexpr size_t BODY_SIZE = 1 << 20;
    constexpr int ROUNDS = 20;
    const std::vector<uint8_t> bodies[2] = {std::vector<uint8_t>(BODY_SIZE, 'a'),
                                            std::vector<uint8_t>(BODY_SIZE, 'b')};

    SaveSetup setup(target);

    int untruthful = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        AnswerBox<CommandAnswer> answers[2];
        std::atomic<int> ready = 0;
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&, i] {
                std::vector<uint8_t> body = bodies[i];
                ++ready;
                while (ready.load() < 2) {
                }
                save_file(setup.services, std::move(body), {{"x-file-name", "eksport.zip"}},
                          answers[i].callback());
            });
        }
        for (auto& caller : callers)
            caller.join();
        bool both_succeeded = true;
        for (auto& box : answers) {
            const auto answer = box.wait();
            both_succeeded = both_succeeded && answer && *answer && **answer == target.string();
        }
        setup.executor.drain();
        const std::string content = read_file(target);
        const bool whole = content == std::string(BODY_SIZE, 'a') || content == std::string(BODY_SIZE, 'b');
        const bool alone = names_in(temp.path()) == std::vector<std::string>{"eksport.zip"};
        if (!both_succeeded || !whole || !alone)
            ++untruthful;
        fs::remove(target);
    }
    EXPECT_EQ(untruthful, 0) << "of " << ROUNDS << " rounds";
    EXPECT_EQ(setup.saved.entries(), std::vector<fs::path>{target});
}

// ---- Replacing what the user chose, as an ordinary user ----------------------------------------

// One "save_file" of "nowe" to `target`, run as an ordinary user in `groups`: the answer (the path
// or the error text) and what was remembered for "reveal_saved".
std::string save_as_ordinary_user(const fs::path& target, const std::vector<gid_t>& groups = {}) {
    return test_user::as_unprivileged_user(
        [&] {
            SaveSetup setup(target);
            testing::AnswerBox<CommandAnswer> box;
            const std::string body = "nowe";
            save_file(setup.services, std::vector<uint8_t>(body.begin(), body.end()),
                      {{"x-file-name", "a.json"}}, box.callback());
            const auto answer = box.wait();
            setup.executor.drain();
            std::string text = !answer    ? "<no answer>"
                               : !*answer ? (*answer).error().text()
                                          : (*answer)->value_or("");
            text += " | remembered:";
            for (const fs::path& entry : setup.saved.entries())
                text += " " + entry.string();
            return text;
        },
        groups);
}

// The target the user confirmed replacing keeps its permission bits; a read-only one is refused as
// opening it for writing would be; and a save into a folder the user may write but not read (so
// that it cannot be flushed after the rename) has happened and is answered and remembered so.
TEST(SaveFile, ReplacingKeepsBitsRefusesReadOnlyFilesAndNeverDeniesADoneSave) {
    struct Row {
        std::string name;
        mode_t file_mode;   // 0: no file there before
        mode_t folder_mode; // of the folder holding it
        bool saved;
        mode_t mode_after;
    };
    const Row rows[] = {
        {"private 0600 file", 0600, 0755, true, 0600},
        {"shared 0664 file", 0664, 0755, true, 0664},
        {"read-only 0444 file", 0444, 0755, false, 0444},
        {"new file in a write-only folder", 0, 0333, true, 0644},
        {"0600 file in a write-only folder", 0600, 0333, true, 0600},
    };
    const mode_t old_mask = ::umask(022);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder temp;
        const fs::path folder = temp.make_dir("eksporty");
        const fs::path target = folder / "a.json";
        if (row.file_mode != 0) {
            temp.make_file("eksporty/a.json", "stare");
            ASSERT_EQ(::chmod(target.c_str(), row.file_mode), 0);
        }
        test_user::hand_to_unprivileged_user(temp.path());
        ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);
        const std::string answer = save_as_ordinary_user(target);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

        if (row.saved) {
            EXPECT_EQ(answer, target.string() + " | remembered: " + target.string());
            EXPECT_EQ(read_file(target), "nowe");
        } else {
            EXPECT_EQ(answer, "Nie udało się zapisać pliku: Permission denied (os error 13) | remembered:");
            EXPECT_EQ(read_file(target), "stare");
        }
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(row.mode_after));
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"a.json"});
    }
    ::umask(old_mask);
}

// A member of a team saves over the team's file, which belongs to another user: the file stays that
// user's, with the team's group, the access list and the comment a file manager left.
TEST(SaveFile, ATeamsFileKeepsItsGroupAccessListAndAttributes) {
    TempFolder temp;
    if (const auto reason = test_attributes::cannot_test_in(temp.path()))
        GTEST_SKIP() << *reason;
    const fs::path target = temp / "akta.json";
    test_user::hand_to_unprivileged_user(temp.path());
    ASSERT_EQ(test_attributes::make_team_file(target), "");
    EXPECT_EQ(save_as_ordinary_user(target, {test_user::SHARED_GROUP_ID}),
              target.string() + " | remembered: " + target.string());
    EXPECT_EQ(read_file(target), "nowe");
    EXPECT_EQ(test_attributes::describe(target), test_attributes::team_file_after_a_member_replaced_it());
}

// A target chosen in the dialog that is a named pipe, a socket or (where the tests run as root) a
// device is refused at once in the words the reads use, and stays as it was; it used to be turned
// into a file.
TEST(SaveFile, ATargetThatIsNoRegularFileIsRefusedAndKept) {
    TempFolder temp;
    std::vector<fs::path> targets = {testing::make_fifo(temp / "kolejka"),
                                     testing::make_socket(temp / "gniazdo")};
    if (auto device = testing::make_device(temp / "urządzenie"))
        targets.push_back(*device);
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target);
        const std::string before = testing::node_identity(target);
        SaveSetup setup(target);
        testing::AnswerBox<CommandAnswer> box;
        save_file(setup.services, std::vector<uint8_t>{'n'}, {{"x-file-name", "a.zip"}}, box.callback());
        const auto answer = box.wait();
        setup.executor.drain();
        ASSERT_TRUE(answer) << "no answer";
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().text(), "Nie udało się zapisać pliku: not a regular file");
        EXPECT_EQ(testing::node_identity(target), before);
        EXPECT_TRUE(setup.saved.entries().empty());
    }
    EXPECT_EQ(names_in(temp.path()).size(), targets.size());
}

} // namespace
} // namespace quorvel::files
