#include "app/fake_application.h"
#include "base/test_attributes.h"
#include "base/test_user.h"
#include "files/beneath.h"
#include "files/saving.h"
#include "files/scope.h"
#include "files/test_support.h"
#include "shell/fs_plugin.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>

namespace quorvel::shell {
namespace {

// Temporary siblings, and copies of an old body kept while a file is written in place, left
// behind in `folder`: a finished or failed write leaves none.
std::vector<std::string> leftover_temporaries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && (name.ends_with(".tmp") || name.ends_with(".old")))
            names.push_back(name);
    }
    return names;
}

using files::testing::read_file;
using files::testing::TempFolder;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using test_attributes::identity_of;
using test_attributes::names_in;

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) ||
            std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// The answer of a call, as the page would see it: a JSON value, bytes, or the error text.
struct Outcome {
    std::optional<Json> json;
    std::optional<std::string> bytes;
    std::optional<std::string> error;
};

// One row of a table of calls: what it does, the call itself, and the error text it must answer.
struct CallRow {
    std::string what;
    std::function<Outcome()> run;
    std::string error;
};

class FsPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = temp.make_dir("akta");
        outside = temp.make_dir("poza");
        temp.make_file("poza/tajne.json", "{}");
        ASSERT_TRUE(scope.allow_directory(root));
    }

    Outcome call(std::string name, app::Payload payload, std::vector<app::Header> headers = {}) {
        app::CommandCall request{std::move(name), std::move(payload), std::move(headers), nullptr};
        app::Answer answer = run_fs_operation(scope, handles, request);
        Outcome outcome;
        if (auto* json = std::get_if<app::JsonAnswer>(&answer))
            outcome.json = Json::parse(json->text);
        else if (auto* raw = std::get_if<app::RawAnswer>(&answer))
            outcome.bytes = std::string(raw->body.begin(), raw->body.end());
        else
            outcome.error = std::get<app::ErrorAnswer>(answer).text;
        return outcome;
    }
    Outcome json_call(std::string name, Json args) {
        return call(std::move(name), app::JsonPayload{std::move(args)});
    }
    Outcome write_file(const fs::path& path, std::string_view bytes,
                       std::optional<Json> options = std::nullopt) {
        std::vector<app::Header> headers = {{"X-Fs-Path", percent_encode(path.string())}};
        if (options)
            headers.push_back({"x-fs-options", percent_encode(options->dump())});
        return call("fs.write_file", app::RawPayload{app::Bytes(bytes.begin(), bytes.end())}, headers);
    }

    TempFolder temp;
    fs::path root;
    fs::path outside;
    files::FsScope scope;
    FsHandles handles;
};

TEST_F(FsPluginTest, EveryOperationRefusesPathsOutsideTheScope) {
    fs::create_directory_symlink(outside, root / "skrót");
    const std::string escape = (root / "../poza/tajne.json").string();
    const std::string through_link = (root / "skrót/tajne.json").string();
    const std::string inside = (temp.make_file("akta/a.json", "[]")).string();
    for (const std::string& bad :
         {escape, through_link, (outside / "tajne.json").string(), std::string("poza/x")}) {
        SCOPED_TRACE(bad);
        const std::vector<std::pair<std::string, Json>> calls = {
            {"fs.exists", {{"path", bad}}},
            {"fs.read_file", {{"path", bad}}},
            {"fs.read_text_file", {{"path", bad}}},
            {"fs.read_dir", {{"path", bad}}},
            {"fs.write_text_file", {{"path", bad}, {"data", "x"}}},
            {"fs.mkdir", {{"path", bad}, {"options", {{"recursive", true}}}}},
            {"fs.copy_file", {{"fromPath", inside}, {"toPath", bad}}},
            {"fs.copy_file", {{"fromPath", bad}, {"toPath", inside}}},
            {"fs.remove", {{"path", bad}, {"options", {{"recursive", true}}}}},
            {"fs.rename", {{"oldPath", bad}, {"newPath", inside + ".2"}}},
            {"fs.rename", {{"oldPath", inside}, {"newPath", bad}}},
            {"fs.open", {{"path", bad}, {"options", {{"write", true}, {"create", true}}}}},
        };
        for (const auto& [name, args] : calls) {
            SCOPED_TRACE(name);
            const Outcome outcome = json_call(name, args);
            ASSERT_TRUE(outcome.error);
            EXPECT_NE(outcome.error->find(bad), std::string::npos) << *outcome.error;
        }
        EXPECT_TRUE(write_file(bad, "x").error);
    }
    // Nothing outside changed, and the inside file is still there.
    EXPECT_EQ(read_file(outside / "tajne.json"), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(inside), "[]");
}

TEST_F(FsPluginTest, ReadsAndWritesWholeFiles) {
    const fs::path file = root / "sprawy/łódź.json";
    EXPECT_EQ(json_call("fs.exists", {{"path", file.string()}}).json, false);
    EXPECT_EQ(json_call("fs.mkdir", {{"path", file.parent_path().string()}}).json, nullptr);
    EXPECT_EQ(json_call("fs.write_text_file", {{"path", file.string()}, {"data", "{\"a\":\"ż\"}"}}).json,
              nullptr);
    EXPECT_EQ(json_call("fs.exists", {{"path", file.string()}}).json, true);
    EXPECT_EQ(json_call("fs.read_text_file", {{"path", file.string()}}).json, "{\"a\":\"ż\"}");

    const std::string bytes("\x89PNG\r\n\x1A\n\0\xFF", 10);
    EXPECT_EQ(write_file(root / "obraz.png", bytes).json, nullptr);
    EXPECT_EQ(json_call("fs.read_file", {{"path", (root / "obraz.png").string()}}).bytes, bytes);
    // Text reads replace bytes that are not UTF-8.
    EXPECT_EQ(json_call("fs.read_text_file", {{"path", (root / "obraz.png").string()}}).json,
              "\uFFFDPNG\r\n\x1A\n" + std::string(1, '\0') + "\uFFFD");
    EXPECT_EQ(json_call("fs.read_file", {{"path", (root / "brak.png").string()}}).error,
              "cannot open " + (root / "brak.png").string() + ": No such file or directory (os error 2)");
}

TEST_F(FsPluginTest, WholeFileWritesReplaceThroughASibling) {
    const fs::path file = temp.make_file("akta/a.json", "stare");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(write_file(file, "nowe").json, nullptr);
    EXPECT_EQ(read_file(file), "nowe");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(json_call("fs.write_text_file", {{"path", file.string()}, {"data", ""}}).json, nullptr);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(leftover_temporaries(root), std::vector<std::string>{});

    // A folder in the way: the write fails and the folder stays as it was.
    temp.make_file("akta/folder.json/inside", "keep");
    EXPECT_TRUE(write_file(root / "folder.json", "x").error);
    EXPECT_EQ(read_file(root / "folder.json/inside"), "keep");
    EXPECT_EQ(leftover_temporaries(root), std::vector<std::string>{});

    // create off: a missing file is not made.
    EXPECT_TRUE(write_file(root / "nowy.json", "x", Json{{"create", false}}).error);
    EXPECT_FALSE(fs::exists(root / "nowy.json"));

    // The sibling's name is short, so a name of the longest legal length can be written too.
    const fs::path longest = root / std::string(255, 'n');
    EXPECT_EQ(write_file(longest, "długa").json, nullptr);
    EXPECT_EQ(read_file(longest), "długa");

    // A link inside the folder leads the write to its file, and stays a link.
    fs::create_symlink("a.json", root / "skrót.json");
    EXPECT_EQ(
        json_call("fs.write_text_file", {{"path", (root / "skrót.json").string()}, {"data", "przez"}}).json,
        nullptr);
    EXPECT_TRUE(fs::is_symlink(root / "skrót.json"));
    EXPECT_EQ(read_file(file), "przez");
    EXPECT_EQ(leftover_temporaries(root), std::vector<std::string>{});
}

TEST_F(FsPluginTest, AppendAddsToExistingFilesOnly) {
    const fs::path log = root / "dziennik.log";
    const Json append_only = {{"append", true}, {"create", false}};
    const Outcome missing = write_file(log, "a", append_only);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(*missing.error,
              "cannot append to " + log.string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(log));

    EXPECT_EQ(write_file(log, "a", Json{{"append", true}, {"create", true}}).json, nullptr);
    EXPECT_EQ(write_file(log, "bc", append_only).json, nullptr);
    EXPECT_EQ(
        json_call("fs.write_text_file", {{"path", log.string()}, {"data", "d"}, {"options", append_only}})
            .json,
        nullptr);
    EXPECT_EQ(read_file(log), "abcd");
}

TEST_F(FsPluginTest, ListsEntriesWithTheirOwnTypes) {
    temp.make_file("akta/a.json");
    temp.make_dir("akta/img");
    temp.make_file("akta/.vexa-qn.lock");
    fs::create_symlink(outside, root / "link");
    auto listed = json_call("fs.read_dir", {{"path", root.string()}}).json;
    ASSERT_TRUE(listed);
    std::vector<Json> entries(listed->begin(), listed->end());
    std::sort(entries.begin(), entries.end(),
              [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    const std::vector<Json> expected = {
        {{"name", ".vexa-qn.lock"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}},
        {{"name", "a.json"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}},
        {{"name", "img"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}},
        {{"name", "link"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(json_call("fs.read_dir", {{"path", (root / "a.json").string()}}).error);
}

TEST_F(FsPluginTest, RemoveNeedsRecursionForFoldersWithEntries) {
    temp.make_file("akta/sprawa/plansze/a.json");
    temp.make_dir("akta/pusty");
    const std::string folder = (root / "sprawa").string();
    const Outcome refused = json_call("fs.remove", {{"path", folder}});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(*refused.error, "cannot remove " + folder + ": Directory not empty (os error 39)");
    EXPECT_TRUE(fs::exists(root / "sprawa/plansze/a.json"));

    EXPECT_EQ(json_call("fs.remove", {{"path", (root / "pusty").string()}}).json, nullptr);
    EXPECT_EQ(json_call("fs.remove", {{"path", folder}, {"options", {{"recursive", true}}}}).json, nullptr);
    EXPECT_FALSE(fs::exists(root / "sprawa"));
    EXPECT_TRUE(json_call("fs.remove", {{"path", folder}, {"options", {{"recursive", true}}}}).error);

    // A link is removed itself; what it points to outside stays.
    fs::create_directory_symlink(outside, root / "link");
    EXPECT_EQ(
        json_call("fs.remove", {{"path", (root / "link").string()}, {"options", {{"recursive", true}}}}).json,
        nullptr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::exists(outside / "tajne.json"));
}

TEST_F(FsPluginTest, AGrantedFolderIsRemovedOnlyThroughItsOwnPath) {
    const fs::path single = temp.make_dir("sprawa-osobno");
    temp.make_file("sprawa-osobno/plansze/a.json");
    fs::create_directory_symlink(outside, single / "link");
    ASSERT_TRUE(scope.allow_directory(single));
    const Json recursive = {{"recursive", true}};

    // A link put at its name is not followed: nothing behind it is removed.
    fs::rename(single, temp / "odsunięta");
    fs::create_directory_symlink(outside, single);
    EXPECT_TRUE(json_call("fs.remove", {{"path", single.string()}, {"options", recursive}}).error);
    EXPECT_EQ(read_file(outside / "tajne.json"), "{}");
    fs::remove(single);
    fs::rename(temp / "odsunięta", single);

    EXPECT_EQ(json_call("fs.remove", {{"path", single.string()}, {"options", recursive}}).json, nullptr);
    EXPECT_FALSE(fs::exists(single));
    EXPECT_EQ(read_file(outside / "tajne.json"), "{}");
}

TEST_F(FsPluginTest, CopyAndRename) {
    const fs::path source = temp.make_file("akta/a.mp4", std::string(200000, 'v'));
    const fs::path copy = temp.make_file("akta/kopia.mp4", "old");
    EXPECT_EQ(json_call("fs.copy_file", {{"fromPath", source.string()}, {"toPath", copy.string()}}).json,
              nullptr);
    EXPECT_EQ(read_file(copy), read_file(source));
    EXPECT_EQ(leftover_temporaries(root), std::vector<std::string>{});
    EXPECT_TRUE(json_call("fs.copy_file", {{"fromPath", root.string()}, {"toPath", copy.string()}}).error);
    EXPECT_EQ(read_file(copy), read_file(source));

    const fs::path moved = temp.make_dir("akta/media") / "b.mp4";
    EXPECT_EQ(json_call("fs.rename", {{"oldPath", copy.string()}, {"newPath", moved.string()}}).json,
              nullptr);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(moved));
}

TEST_F(FsPluginTest, StreamedWritesThroughAHandle) {
    const fs::path file = root / "strumień.bin";
    const Outcome opened =
        json_call("fs.open", {{"path", file.string()},
                              {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
    ASSERT_TRUE(opened.json && opened.json->is_number()) << opened.error.value_or("");
    const std::string id = std::to_string(opened.json->get<uint32_t>());
    for (std::string_view part : {"ab", "cd"}) {
        const Outcome written =
            call("fs.write", app::RawPayload{app::Bytes(part.begin(), part.end())}, {{"x-fs-rid", id}});
        EXPECT_EQ(written.json, 2);
    }
    EXPECT_TRUE(handles.close(std::stoul(id)));
    EXPECT_EQ(read_file(file), "abcd");
    EXPECT_EQ(call("fs.write", app::RawPayload{app::Bytes{1}}, {{"x-fs-rid", id}}).error,
              "invalid file handle: " + id);

    // Opening the file again with truncation empties it.
    const Outcome again =
        json_call("fs.open", {{"path", file.string()}, {"options", {{"write", true}, {"truncate", true}}}});
    ASSERT_TRUE(again.json && again.json->is_number()) << again.error.value_or("");
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_TRUE(handles.close(again.json->get<uint32_t>()));
}

// Everything below `folder`, without following links: each entry's bytes (or "<folder>",
// "<link>") and its modification time, and the folder's own time.
std::map<std::string, std::pair<std::string, int64_t>> snapshot(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, int64_t>> entries;
    auto record = [&](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            return;
        const std::string what = S_ISDIR(info.st_mode)   ? "<folder>"
                                 : S_ISLNK(info.st_mode) ? "<link>"
                                                         : read_file(path);
        entries[path.string()] = {what, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    };
    record(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        record(entry.path());
    return entries;
}

// Tests run through openat2 and through the walk of names.
class FsPluginEachResolution : public FsPluginTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        FsPluginTest::SetUp();
        files::force_name_walk(GetParam());
    }
    void TearDown() override { files::force_name_walk(false); }
};

// The hostile condition itself: while the operations run, another thread swaps `<granted>/race`
// between a real folder and a link to a folder outside, as fast as it can (an atomic exchange of
// the two names). Whatever the timing, nothing outside may be read, created, changed or removed.
TEST_P(FsPluginEachResolution, NothingOutsideIsTouchedWhileALinkIsSwappedIn) {
    // A fixed number of rounds, however slow the machine; the swapping runs until they are done, and
    // they start only once it has begun. The test's own time limit guards against a hang.
    constexpr int ROUNDS = 200;
    const fs::path race = temp.make_dir("akta/race");
    temp.make_file("akta/race/a.json", "inside");
    const fs::path source = temp.make_file("akta/source.json", "copied");
    // Outside, everything the operations would find or hit if they were led there.
    temp.make_file("poza/a.json", "SECRET");
    for (int i = 0; i < ROUNDS; ++i) {
        temp.make_file("poza/v-" + std::to_string(i) + ".json", "victim");
        temp.make_file("poza/d-" + std::to_string(i) + "/inner.json", "victim");
    }
    fs::create_directory_symlink(outside, root / "swap");
    const auto before = snapshot(outside);

    files::testing::NameSwapper swapper(race, root / "swap");

    int leaked_reads = 0;
    int succeeded = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string n = std::to_string(round);
        auto at = [&](const std::string& name) { return (race / name).string(); };
        const std::vector<std::pair<std::string, Json>> calls = {
            {"fs.copy_file", {{"fromPath", source.string()}, {"toPath", at("c-" + n + ".json")}}},
            {"fs.write_text_file", {{"path", at("w-" + n + ".json")}, {"data", "w"}}},
            {"fs.write_text_file",
             {{"path", at("log.txt")}, {"data", "l"}, {"options", {{"append", true}, {"create", true}}}}},
            {"fs.mkdir", {{"path", at("m-" + n)}}},
            {"fs.mkdir", {{"path", at("p-" + n + "/q")}, {"options", {{"recursive", true}}}}},
            {"fs.remove", {{"path", at("v-" + n + ".json")}}},
            {"fs.remove", {{"path", at("d-" + n)}, {"options", {{"recursive", true}}}}},
            {"fs.rename", {{"oldPath", at("w-" + n + ".json")}, {"newPath", at("n-" + n + ".json")}}},
            {"fs.open", {{"path", at("o-" + n + ".bin")}, {"options", {{"write", true}, {"create", true}}}}},
        };
        for (const auto& [name, args] : calls) {
            const Outcome outcome = json_call(name, args);
            succeeded += outcome.error ? 0 : 1;
            if (name == "fs.open" && outcome.json)
                handles.close(outcome.json->get<uint32_t>());
        }
        succeeded += write_file(race / ("r-" + n + ".bin"), "raw").error ? 0 : 1;
        // Reads: what only the outside folder holds must never come back.
        const Outcome read = json_call("fs.read_text_file", {{"path", at("a.json")}});
        leaked_reads += read.json == "SECRET";
        const Outcome listed = json_call("fs.read_dir", {{"path", race.string()}});
        if (listed.json) {
            for (const Json& entry : *listed.json)
                leaked_reads += entry["name"] == "tajne.json";
        }
        leaked_reads += json_call("fs.exists", {{"path", at("tajne.json")}}).json == true;
    }
    swapper.stop();

    EXPECT_EQ(swapper.error(), 0);
    EXPECT_GT(succeeded, 0); // the operations did run while `race` was the real folder
    EXPECT_EQ(leaked_reads, 0);
    const auto after = snapshot(outside);
    int changed = 0;
    for (const auto& [path, entry] : after)
        changed += !before.contains(path) || before.at(path) != entry;
    for (const auto& [path, entry] : before)
        changed += !after.contains(path);
    EXPECT_EQ(changed, 0) << "entries outside created, changed or removed in " << ROUNDS << " rounds";
}

// Every call that writes a file refuses a named pipe with no reader, a socket or (where the tests
// run as root) a device at once, in the words the reads use, and leaves the node as it was. An
// append to the pipe used to wait for a reader forever, one to the device wrote into it, and a
// replacement or a copy turned either into a regular file.
TEST_P(FsPluginEachResolution, EveryWritePathRefusesASpecialFileWithoutWaiting) {
    const fs::path fifo = files::testing::make_fifo(root / "kolejka");
    std::vector<fs::path> specials = {fifo, files::testing::make_socket(root / "gniazdo")};
    if (auto device = files::testing::make_device(root / "urządzenie"))
        specials.push_back(*device);
    const std::string source = temp.make_file("akta/źródło.json", "nowe").string();
    const Json append = {{"append", true}};
    for (const fs::path& special : specials) {
        const std::string path = special.string();
        const std::string refused = path + ": not a regular file";
        const CallRow rows[] = {
            {"append text",
             [&] {
                 return json_call("fs.write_text_file", {{"path", path}, {"data", "x"}, {"options", append}});
             },
             "cannot append to " + refused},
            {"append raw", [&] { return write_file(special, "x", append); }, "cannot append to " + refused},
            {"replace text",
             [&] {
                 return json_call("fs.write_text_file", {{"path", path}, {"data", "x"}});
             },
             "cannot write " + refused},
            {"replace raw", [&] { return write_file(special, "x"); }, "cannot write " + refused},
            {"copy to",
             [&] {
                 return json_call("fs.copy_file", {{"fromPath", source}, {"toPath", path}});
             },
             "cannot copy to " + refused},
            {"open for writing",
             [&] {
                 return json_call("fs.open",
                                  {{"path", path}, {"options", {{"write", true}, {"create", true}}}});
             },
             "cannot open " + refused},
            {"open for truncating",
             [&] {
                 return json_call("fs.open",
                                  {{"path", path}, {"options", {{"write", true}, {"truncate", true}}}});
             },
             "cannot open " + refused},
        };
        for (const CallRow& row : rows) {
            SCOPED_TRACE(path + ": " + row.what);
            const std::string before = files::testing::node_identity(special);
            const auto outcome = files::testing::finished_within_limit(row.run, {fifo});
            EXPECT_TRUE(outcome) << "the call waited";
            EXPECT_EQ(outcome ? outcome->error : "<waited>", row.error);
            EXPECT_EQ(files::testing::node_identity(special), before);
        }
    }
    EXPECT_EQ(leftover_temporaries(root), std::vector<std::string>{});
}

// A path that ends in a slash names a folder, as the system reads it: nothing is written or made
// through it and no file is read through it, while the calls that take a folder still do. A link
// to a folder named so is the folder it leads to, which removing or renaming the link's name
// refuses, as rmdir(2) and rename(2) do.
TEST_P(FsPluginEachResolution, ATrailingSlashNamesAFolder) {
    const std::string inside = temp.make_file("akta/inside.txt", "treść").string();
    temp.make_dir("akta/teczka");
    temp.make_dir("akta/pusta");
    temp.make_file("akta/cel/w środku.txt", "zostaje");
    fs::create_directory_symlink("cel", root / "skrót");
    const std::string skrot = (root / "skrót").string();
    const std::string nowy = (root / "nowy").string();
    const std::string nowa2 = (root / "nowa-2").string();
    const std::string is_folder = ": Is a directory (os error 21)";
    const std::string no_folder = ": Not a directory (os error 20)";
    struct Row {
        std::string what;
        std::function<Outcome()> run;
        std::optional<std::string> error;
        Json answer = nullptr; // when there is no error
    };
    const Row rows[] = {
        {"write text to a new name",
         [&] {
             return json_call("fs.write_text_file", {{"path", nowy + "/"}, {"data", "x"}});
         },
         "cannot write " + nowy + is_folder},
        {"write bytes to a new name", [&] { return write_file(nowy + "/", "x"); },
         "cannot write " + nowy + is_folder},
        {"append to a new name",
         [&] {
             return write_file(nowy + "/", "x", Json{{"append", true}, {"create", true}});
         },
         "cannot append to " + nowy + is_folder},
        {"copy to a new name",
         [&] {
             return json_call("fs.copy_file", {{"fromPath", inside}, {"toPath", nowy + "/"}});
         },
         "cannot copy to " + nowy + is_folder},
        {"open a new name for writing",
         [&] {
             return json_call("fs.open",
                              {{"path", nowy + "/."}, {"options", {{"write", true}, {"create", true}}}});
         },
         "cannot open " + nowy + is_folder},
        {"write over a file",
         [&] {
             return json_call("fs.write_text_file", {{"path", inside + "/"}, {"data", "x"}});
         },
         "cannot write " + inside + no_folder},
        {"read a file as text",
         [&] {
             return json_call("fs.read_text_file", {{"path", inside + "/"}});
         },
         "cannot open " + inside + no_folder},
        {"read a file's bytes",
         [&] {
             return json_call("fs.read_file", {{"path", inside + "/"}});
         },
         "cannot open " + inside + no_folder},
        {"copy a file",
         [&] {
             return json_call("fs.copy_file", {{"fromPath", inside + "/"}, {"toPath", nowy}});
         },
         "cannot copy " + inside + no_folder},
        {"remove a file",
         [&] {
             return json_call("fs.remove", {{"path", inside + "/"}});
         },
         "cannot remove " + inside + no_folder},
        {"rename a file to a folder's name",
         [&] {
             return json_call("fs.rename", {{"oldPath", inside}, {"newPath", nowy + "/"}});
         },
         "cannot rename " + inside + no_folder},
        {"a file does not exist as a folder",
         [&] {
             return json_call("fs.exists", {{"path", inside + "/"}});
         },
         std::nullopt, false},
        {"a folder exists",
         [&] {
             return json_call("fs.exists", {{"path", (root / "teczka/").string()}});
         },
         std::nullopt, true},
        {"a folder is listed",
         [&] {
             return json_call("fs.read_dir", {{"path", (root / "teczka/").string()}});
         },
         std::nullopt, Json::array()},
        {"a folder is made",
         [&] {
             return json_call("fs.mkdir", {{"path", (root / "nowa/").string()}});
         },
         std::nullopt, nullptr},
        {"remove a link to a folder",
         [&] {
             return json_call("fs.remove", {{"path", skrot + "/"}});
         },
         "cannot remove " + skrot + no_folder},
        {"remove a link to a folder recursively",
         [&] {
             return json_call("fs.remove", {{"path", skrot + "/"}, {"options", {{"recursive", true}}}});
         },
         "cannot remove " + skrot + no_folder},
        {"rename a link to a folder",
         [&] {
             return json_call("fs.rename", {{"oldPath", skrot + "/"}, {"newPath", nowy}});
         },
         "cannot rename " + skrot + no_folder},
        {"rename a folder onto a link to a folder",
         [&] {
             return json_call("fs.rename",
                              {{"oldPath", (root / "pusta").string()}, {"newPath", skrot + "/"}});
         },
         "cannot rename " + (root / "pusta").string() + no_folder},
        {"a folder is renamed",
         [&] {
             return json_call("fs.rename",
                              {{"oldPath", (root / "pusta/").string()}, {"newPath", nowa2 + "/"}});
         },
         std::nullopt, nullptr},
        {"a folder is removed",
         [&] {
             return json_call("fs.remove", {{"path", nowa2 + "/"}});
         },
         std::nullopt, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome outcome = row.run();
        EXPECT_EQ(outcome.error, row.error);
        if (!row.error) {
            EXPECT_EQ(outcome.json, row.answer);
        }
    }
    EXPECT_EQ(read_file(inside), "treść");
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowy)));
    EXPECT_TRUE(fs::is_directory(root / "nowa"));
    EXPECT_FALSE(fs::exists(root / "nowa-2"));
    // The link to a folder stays a link, and what it leads to stays too.
    EXPECT_TRUE(fs::is_symlink(root / "skrót"));
    EXPECT_EQ(read_file(root / "cel/w środku.txt"), "zostaje");
    EXPECT_EQ(leftover_temporaries(root), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Resolution, FsPluginEachResolution, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NameWalk" : "Openat2"; });

TEST(FsHandles, BoundedAndNeverLeakingDescriptors) {
    auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_descriptors();
    {
        FsHandles handles;
        for (size_t i = 0; i < FsHandles::LIMIT; ++i)
            ASSERT_TRUE(handles.add(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        auto refused = handles.add(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "too many open file handles");

        // A write that still holds its file keeps the descriptor open after the handle is closed.
        const auto in_use = handles.find(1);
        ASSERT_TRUE(in_use);
        EXPECT_TRUE(handles.close(1));
        EXPECT_FALSE(handles.close(1));
        EXPECT_EQ(::fcntl(in_use->fd(), F_GETFD), FD_CLOEXEC);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(FsPluginTest, MalformedCalls) {
    const std::string path = (root / "a.json").string();
    struct Row {
        std::string name;
        app::Payload payload;
        std::string error;
    };
    const Row rows[] = {
        // The dispatcher's own argument reader and its words.
        {"fs.read_file", app::JsonPayload{Json::object()},
         "invalid args `path` for command `fs.read_file`: command fs.read_file missing required key path"},
        {"fs.read_file", app::JsonPayload{{{"path", 7}}},
         "invalid args `path` for command `fs.read_file`: invalid type: integer `7`, expected a string"},
        {"fs.exists", app::RawPayload{},
         "invalid args `path` for command `fs.exists`: command fs.exists expected a value for key path but "
         "the "
         "IPC call used a bytes payload"},
        {"fs.write_text_file", app::JsonPayload{{{"path", path}, {"data", nullptr}}},
         "invalid args `data` for command `fs.write_text_file`: invalid type: null, expected a string"},
        {"fs.mkdir", app::JsonPayload{{{"path", path}, {"options", "yes"}}},
         "invalid args `options` for command `fs.mkdir`: invalid type: string, expected a map"},
        {"fs.remove", app::JsonPayload{{{"path", path}, {"options", {{"recursive", 1}}}}},
         "invalid args `options` for command `fs.remove`: invalid type: integer `1`, expected a boolean"},
        {"fs.write_file", app::JsonPayload{{{"path", path}}},
         "command `fs.write_file` expects the file's bytes as a raw body"},
        {"fs.write_file", app::RawPayload{}, "missing request header x-fs-path for command `fs.write_file`"},
        {"fs.stat", app::JsonPayload{{{"path", path}}}, "Command fs.stat not found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(call(row.name, row.payload).error, row.error);
    }
    EXPECT_FALSE(fs::exists(path));
}

// ---- A grant is a path; special files; handle ids -------------------------------------------------

// The granted folder is moved away and another made at its path, then granted again: every
// operation acts on the new folder. Removed and made again by the page, it works at once; while
// its path names no folder, operations fail with the system's text.
TEST_F(FsPluginTest, AGrantFollowsItsPath) {
    const fs::path kowalski = temp.make_dir("Sprawy/Kowalski");
    const std::string akta = (kowalski / "akta.json").string();
    const std::string nowy = (kowalski / "nowy.json").string();
    ASSERT_TRUE(scope.allow_directory(kowalski));
    ASSERT_EQ(json_call("fs.write_text_file", {{"path", akta}, {"data", "stare"}}).json, nullptr);

    const fs::path archived = temp.make_dir("Archiwum") / "Kowalski";
    fs::rename(kowalski, archived);
    fs::create_directory(kowalski);
    ASSERT_TRUE(scope.allow_directory(kowalski));
    EXPECT_EQ(json_call("fs.read_text_file", {{"path", akta}}).error,
              "cannot open " + akta + ": No such file or directory (os error 2)");
    EXPECT_EQ(json_call("fs.write_text_file", {{"path", nowy}, {"data", "nowe"}}).json, nullptr);
    EXPECT_EQ(read_file(nowy), "nowe");
    EXPECT_FALSE(fs::exists(archived / "nowy.json"));
    EXPECT_EQ(json_call("fs.read_dir", {{"path", kowalski.string()}}).json,
              Json::parse(R"([{"name":"nowy.json","isDirectory":false,"isFile":true,"isSymlink":false}])"));

    // Removed and made again through the plugin itself, with no new grant.
    const Json recursive = {{"recursive", true}};
    ASSERT_EQ(json_call("fs.remove", {{"path", kowalski.string()}, {"options", recursive}}).json, nullptr);
    EXPECT_EQ(json_call("fs.exists", {{"path", kowalski.string()}}).json, false);
    EXPECT_EQ(json_call("fs.write_text_file", {{"path", akta}, {"data", "x"}}).error,
              "cannot write " + akta + ": No such file or directory (os error 2)");
    EXPECT_EQ(
        json_call("fs.mkdir", {{"path", (kowalski / "plansze").string()}, {"options", recursive}}).error,
        "cannot create folder " + (kowalski / "plansze").string() +
            ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(kowalski));
    EXPECT_EQ(json_call("fs.mkdir", {{"path", kowalski.string()}, {"options", recursive}}).json, nullptr);
    EXPECT_EQ(json_call("fs.exists", {{"path", kowalski.string()}}).json, true);
    EXPECT_EQ(json_call("fs.write_text_file", {{"path", akta}, {"data", "po nowemu"}}).json, nullptr);
    EXPECT_EQ(read_file(akta), "po nowemu");
    EXPECT_EQ(json_call("fs.mkdir", {{"path", kowalski.string()}}).error,
              "cannot create folder " + kowalski.string() + ": File exists (os error 17)");

    // Made again from outside, the same.
    fs::remove_all(kowalski);
    fs::create_directory(kowalski);
    EXPECT_EQ(json_call("fs.write_text_file", {{"path", nowy}, {"data", "znowu"}}).json, nullptr);
    EXPECT_EQ(read_file(nowy), "znowu");
    EXPECT_EQ(read_file(archived / "akta.json"), "stare");
}

// Reading, copying or opening a named pipe with no writer, a socket or a device fails at once
// with a text that says why; the old opens of a pipe waited for a writer forever. Listings still
// show such entries.
TEST_F(FsPluginTest, SpecialFilesAreRefusedWithoutWaiting) {
    const fs::path fifo = files::testing::make_fifo(root / "kolejka");
    const fs::path socket = files::testing::make_socket(root / "gniazdo");
    const fs::path copy = temp.make_file("akta/kopia.json", "bez zmian");
    ASSERT_TRUE(scope.allow_directory("/dev"));
    for (const fs::path& special : {fifo, socket, fs::path("/dev/null")}) {
        const std::string path = special.string();
        struct Row {
            std::string name;
            Json args;
            std::string error;
        };
        const Row rows[] = {
            {"fs.read_file", {{"path", path}}, "cannot open " + path + ": not a regular file"},
            {"fs.read_text_file", {{"path", path}}, "cannot open " + path + ": not a regular file"},
            {"fs.copy_file",
             {{"fromPath", path}, {"toPath", copy.string()}},
             "cannot copy " + path + ": not a regular file"},
            {"fs.open", {{"path", path}}, "cannot open " + path + ": not a regular file"},
            {"fs.open",
             {{"path", path}, {"options", {{"write", true}, {"create", true}}}},
             "cannot open " + path + ": not a regular file"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(path + " " + row.name + " " + row.args.dump());
            const auto outcome =
                files::testing::finished_within_limit([&] { return json_call(row.name, row.args); }, {fifo});
            ASSERT_TRUE(outcome) << "the call waited";
            EXPECT_EQ(outcome->error, row.error);
        }
    }
    EXPECT_EQ(read_file(copy), "bez zmian");
    const Outcome listed = json_call("fs.read_dir", {{"path", root.string()}});
    ASSERT_TRUE(listed.json);
    std::map<std::string, bool> is_file;
    for (const Json& entry : *listed.json)
        is_file[entry["name"].get<std::string>()] = entry["isFile"].get<bool>();
    EXPECT_EQ(is_file,
              (std::map<std::string, bool>{{"gniazdo", false}, {"kolejka", false}, {"kopia.json", true}}));
}

TEST_F(FsPluginTest, HandleIdsArePlainDecimalNumbers) {
    const Outcome opened = json_call("fs.open", {{"path", (root / "strumień.bin").string()},
                                                 {"options", {{"write", true}, {"create", true}}}});
    ASSERT_EQ(opened.json, 1) << opened.error.value_or("");
    auto write = [&](const std::string& id) {
        return call("fs.write", app::RawPayload{app::Bytes{'x'}}, {{"x-fs-rid", id}});
    };
    const std::string invalid =
        "invalid args `rid` for command `fs.write`: expected a decimal number from 0 to "
        "4294967295, got ";
    struct Row {
        std::string id;
        std::optional<std::string> error; // none: written
    };
    const Row rows[] = {
        {"1", std::nullopt},
        {"0001", std::nullopt},
        {"4294967297", invalid + "`4294967297`"}, // would wrap around to 1
        {"-4294967295", invalid + "`-4294967295`"},
        {"1junk", invalid + "`1junk`"},
        {"%20%2B1", invalid + "` +1`"},
        {"+1", invalid + "`+1`"},
        {"1%20", invalid + "`1 `"},
        {"0x1", invalid + "`0x1`"},
        {"", invalid + "``"},
        {"99999999999999999999999", invalid + "`99999999999999999999999`"},
        {"4294967295", "invalid file handle: 4294967295"},
        {"0", "invalid file handle: 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const Outcome outcome = write(row.id);
        EXPECT_EQ(outcome.error, row.error);
        if (!row.error) {
            EXPECT_EQ(outcome.json, 1);
        }
    }
    EXPECT_TRUE(handles.close(1));
    EXPECT_EQ(read_file(root / "strumień.bin"), "xx");
}

TEST_F(FsPluginTest, APathWithANulByteIsRefusedAsSuch) {
    const std::string path = (root / "a.json").string() + std::string("\0.txt", 5);
    EXPECT_EQ(json_call("fs.write_text_file", {{"path", path}, {"data", "x"}}).error,
              "path contains a NUL byte: " + path);
    EXPECT_EQ(write_file(path, "x").error, "path contains a NUL byte: " + path);
    EXPECT_FALSE(fs::exists(root / "a.json"));
}

// ---- Replacing existing files: their bits, and files the user may not write -------------------

// A copy onto an existing file keeps that file's bits instead of taking the source's; a new copy
// takes the source's bits less the process's mask, as cp does.
TEST_F(FsPluginTest, ACopyKeepsTheReplacedFilesBits) {
    struct Row {
        mode_t source_mode;
        mode_t target_mode; // 0: no file there before
        mode_t mode_after;
    };
    const Row rows[] = {{0644, 0600, 0600}, {0600, 0664, 0664}, {0755, 0, 0755}, {0666, 0, 0644}};
    const mode_t old_mask = ::umask(022);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.source_mode) + " onto " + std::to_string(row.target_mode));
        const fs::path source = temp.make_file("akta/źródło.mp4", "nagranie");
        ASSERT_EQ(::chmod(source.c_str(), row.source_mode), 0);
        const fs::path target = root / "kopia.mp4";
        if (row.target_mode != 0) {
            temp.make_file("akta/kopia.mp4", "stare");
            ASSERT_EQ(::chmod(target.c_str(), row.target_mode), 0);
        }
        EXPECT_EQ(
            json_call("fs.copy_file", {{"fromPath", source.string()}, {"toPath", target.string()}}).json,
            nullptr);
        EXPECT_EQ(read_file(target), "nagranie");
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(row.mode_after));
        fs::remove(source);
        fs::remove(target);
    }
    ::umask(old_mask);
}

// A read-only file of the user's own is refused by every call that would replace or change it, in
// the words "fs.open" uses for it, and stays as it was. Run as an ordinary user, since root may
// write it.
TEST_F(FsPluginTest, EveryWritePathRefusesAReadOnlyFile) {
    const fs::path locked = temp.make_file("akta/zamknięty.json", "stare");
    const fs::path source = temp.make_file("akta/źródło.json", "nowe");
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    test_user::hand_to_unprivileged_user(temp.path());
    const std::string denied = ": Permission denied (os error 13)";
    const std::string path = locked.string();
    const CallRow rows[] = {
        {"fs.open for writing",
         [&] {
             return json_call("fs.open", {{"path", path}, {"options", {{"write", true}}}});
         },
         "cannot open " + path + denied},
        {"fs.write_text_file",
         [&] {
             return json_call("fs.write_text_file", {{"path", path}, {"data", "nowe"}});
         },
         "cannot write " + path + denied},
        {"fs.write_file", [&] { return write_file(locked, "nowe"); }, "cannot write " + path + denied},
        {"fs.write_file appending",
         [&] {
             return write_file(locked, "nowe", Json{{"append", true}});
         },
         "cannot append to " + path + denied},
        {"fs.copy_file",
         [&] {
             return json_call("fs.copy_file", {{"fromPath", source.string()}, {"toPath", path}});
         },
         "cannot copy to " + path + denied},
    };
    for (const CallRow& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string answer = test_user::as_unprivileged_user([&] {
            const Outcome outcome = row.run();
            return outcome.error.value_or("<no error>");
        });
        EXPECT_EQ(answer, row.error);
        EXPECT_EQ(read_file(locked), "stare");
        EXPECT_EQ(fs::status(locked).permissions() & fs::perms::mask, fs::perms(0444));
    }
    EXPECT_EQ(leftover_temporaries(root), std::vector<std::string>{});
}

// A member of a team replaces or copies over the team's file, which belongs to another user: the
// file stays that user's, with the team's group, the access list and the comment a file manager
// left.
TEST_F(FsPluginTest, WritesAndCopiesKeepATeamFilesGroupAccessListAndAttributes) {
    if (const auto reason = test_attributes::cannot_test_in(root))
        GTEST_SKIP() << *reason;
    const fs::path shared = root / "zespół.json";
    const fs::path source = temp.make_file("akta/źródło.json", "nowe");
    test_user::hand_to_unprivileged_user(temp.path());
    struct Row {
        std::string what;
        std::function<Outcome()> run;
    };
    const Row rows[] = {
        {"fs.write_text_file",
         [&] {
             return json_call("fs.write_text_file", {{"path", shared.string()}, {"data", "nowe"}});
         }},
        {"fs.write_file", [&] { return write_file(shared, "nowe"); }},
        {"fs.copy_file",
         [&] {
             return json_call("fs.copy_file", {{"fromPath", source.string()}, {"toPath", shared.string()}});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(test_attributes::make_team_file(shared), "");
        const std::string answer = test_user::as_unprivileged_user(
            [&] { return row.run().error.value_or("<done>"); }, {test_user::SHARED_GROUP_ID});
        EXPECT_EQ(answer, "<done>");
        EXPECT_EQ(read_file(shared), "nowe");
        EXPECT_EQ(test_attributes::describe(shared), test_attributes::team_file_after_a_member_replaced_it());
        fs::remove(shared);
    }
}

// ---- Another user's file, and a file with two names: saved in place ----------------------------

// One way of saving a whole file over an existing one: the plugin's whole-file writes and its copy,
// and the write of "save_file" to the path its dialog answered. `save` runs the call and gives the
// error text, or "<done>"; `failure` is the text a failure with the system's text `system` gives.
struct SaveWay {
    std::string what;
    std::function<std::string(const fs::path& target, const std::string& body)> save;
    std::function<std::string(const fs::path& target, const std::string& system)> failure;
};

// A file that the ordinary user saves in the tests below, as root made it, and who owns it.
struct SharedFile {
    std::string what;
    uid_t owner = 0;
    gid_t group = 0;
    // Entries for setfacl -m; empty: the bits alone.
    std::string access_list = {};
    // The ordinary user's groups while it saves.
    std::vector<gid_t> groups = {};
    // A second name of the file, in the same folder; empty: none.
    std::string second_name = {};
};

class FsPluginSavesInPlace : public FsPluginTest {
  protected:
    void SetUp() override {
        FsPluginTest::SetUp();
        if (const auto reason = test_attributes::cannot_test_in(root))
            GTEST_SKIP() << *reason;
        test_user::hand_to_unprivileged_user(temp.path());
        // Other users reach the files the ordinary user keeps here.
        fs::permissions(temp.path(), fs::perms(0755));
        fs::permissions(root, fs::perms(0755));
    }

    // The ways, for the body `body`; a copy reads it from a file of the ordinary user's.
    std::vector<SaveWay> ways(const std::string& body) {
        const fs::path source = temp.make_file("akta/źródło-" + std::to_string(body.size()) + ".txt", body);
        test_user::hand_to_unprivileged_user(source);
        auto done = [](const Outcome& outcome) { return outcome.error.value_or("<done>"); };
        auto plugin_failure = [](std::string what) {
            return [what](const fs::path& target, const std::string& system) {
                return what + " " + target.string() + ": " + system;
            };
        };
        return {
            {"write text",
             [=, this](const fs::path& target, const std::string& data) {
                 return done(json_call("fs.write_text_file", {{"path", target.string()}, {"data", data}}));
             },
             plugin_failure("cannot write")},
            {"write raw",
             [=, this](const fs::path& target, const std::string& data) {
                 return done(write_file(target, data));
             },
             plugin_failure("cannot write")},
            {"copy to",
             [=, this](const fs::path& target, const std::string&) {
                 return done(
                     json_call("fs.copy_file", {{"fromPath", source.string()}, {"toPath", target.string()}}));
             },
             plugin_failure("cannot copy to")},
            {"\"save_file\"",
             [](const fs::path& target, const std::string& data) {
                 const auto written = files::write_through_sibling(target, data);
                 return written ? std::string("<done>") : written.error().text();
             },
             [](const fs::path&, const std::string& system) { return system; }},
        };
    }

    // Makes `file` as root: `body` under the file's owner, group, bits 0660, access list, a comment
    // a file manager left, and its second name. Gives "" or what went wrong.
    static std::string make(const fs::path& path, const SharedFile& file, const std::string& body) {
        std::ofstream(path, std::ios::binary) << body;
        if (::chown(path.c_str(), file.owner, file.group) != 0 || ::chmod(path.c_str(), 0660) != 0)
            return "<cannot give " + path.string() + " away>";
        std::string problem = test_attributes::set_user_attribute(path, "user.xdg.comment", "akta zespołu");
        if (problem.empty() && !file.access_list.empty())
            problem = test_attributes::set_access_list(path, file.access_list);
        if (!file.second_name.empty())
            fs::create_hard_link(path, path.parent_path() / file.second_name);
        return problem;
    }

    static std::vector<SharedFile> shared_files() {
        const std::string me = std::to_string(test_user::UNPRIVILEGED_ID);
        return {
            {.what = "another user's file, shared with the user through its access list",
             .owner = test_user::OTHER_USER_ID,
             .group = test_user::OTHER_USER_ID,
             .access_list = "u:" + me + ":rw"},
            team_file(),
            {.what = "the user's own file with a second name",
             .owner = test_user::UNPRIVILEGED_ID,
             .group = test_user::UNPRIVILEGED_ID,
             .second_name = "druga nazwa.txt"},
        };
    }

    static SharedFile team_file() {
        return {.what = "another user's file, shared with the user through the team's group",
                .owner = test_user::OTHER_USER_ID,
                .group = test_user::SHARED_GROUP_ID,
                .groups = {test_user::SHARED_GROUP_ID}};
    }
};

// The ordinary user saves each file in each way. Afterwards the file is the one it was, with every
// name: its owner, group, bits, access list and attributes as before, the new text under each name,
// and its owner reads that text. A save used to replace the file with one of the user's own, so
// that the owner could no longer read it, and to split the names.
TEST_F(FsPluginSavesInPlace, ASaveKeepsTheFileItsOwnersAndItsNamesTogether) {
    const std::string body = "nowa treść";
    for (const SaveWay& way : ways(body)) {
        for (const SharedFile& file : shared_files()) {
            SCOPED_TRACE(way.what + ", " + file.what);
            const fs::path target = root / "wspólny.txt";
            ASSERT_EQ(make(target, file, "stara treść"), "");
            const std::string before = test_attributes::describe(target);
            const std::string identity = identity_of(target);
            const std::vector<std::string> names = names_in(root);

            EXPECT_EQ(test_user::as_unprivileged_user([&] { return way.save(target, body); }, file.groups),
                      "<done>");
            EXPECT_EQ(test_attributes::describe(target), before);
            EXPECT_EQ(identity_of(target), identity);
            const fs::path read_by_owner = file.second_name.empty() ? target : root / file.second_name;
            EXPECT_EQ(test_user::as_user(file.owner, [&] { return read_file(read_by_owner); }), body);
            EXPECT_EQ(names_in(root), names);

            fs::remove(target);
            if (!file.second_name.empty())
                fs::remove(root / file.second_name);
        }
    }
}

// A tmpfs of its own at `folder`, mounted for a test that needs a small disk and unmounted after
// it. Mounting needs root's rights; `problem` says why there is no disk.
class SmallDisk {
  public:
    SmallDisk(const fs::path& folder, size_t bytes) : m_folder(folder) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            m_problem = "cannot mount a small tmpfs at " + folder.string() + ": " + std::strerror(errno);
    }
    ~SmallDisk() {
        if (!m_problem)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::optional<std::string>& problem() const { return m_problem; }

    // Fills the disk with a file of root's until `room` bytes are left. Gives "" or what went wrong.
    std::string leave_room(size_t room) const {
        struct statvfs disk {};
        if (::statvfs(m_folder.c_str(), &disk) != 0)
            return "<cannot look at the disk>";
        const size_t free = size_t(disk.f_bavail) * disk.f_frsize;
        if (free < room)
            return "<only " + std::to_string(free) + " bytes left>";
        std::ofstream(m_folder / "wypełnienie", std::ios::binary) << std::string(free - room, 'f');
        if (::statvfs(m_folder.c_str(), &disk) != 0 || size_t(disk.f_bavail) * disk.f_frsize != room)
            return "<the disk did not keep " + std::to_string(room) + " bytes free>";
        return "";
    }

  private:
    fs::path m_folder;
    std::optional<std::string> m_problem;
};

// On a nearly full disk nothing is lost and nothing stays behind. Another user's file, saved in
// place in each way: where there is no room for the copy of its old body, the file is never
// touched (a new file would have fitted, and been the user's); where the disk fills while the new
// body is written, the old body is put back. An append that fails is taken back to the length the
// file had (it used to keep the part that fitted, which a retry then appended again).
TEST_F(FsPluginSavesInPlace, AFullDiskChangesNothing) {
    const fs::path folder = temp.make_dir("akta/dysk");
    const SmallDisk disk(folder, 256 << 10);
    if (disk.problem())
        GTEST_SKIP() << *disk.problem();
    test_user::hand_to_unprivileged_user(folder);
    const std::string no_space = "No space left on device (os error 28)";
    const SharedFile theirs = team_file();
    struct Row {
        std::string what;
        size_t old_size;
        size_t room; // left on the disk once the file is there
        size_t new_size;
    };
    const Row rows[] = {
        {"no room for the copy", 40000, 8 << 12, 8000},
        {"the disk fills during the write", 20000, 10 << 12, 100000},
    };
    const fs::path target = folder / "wspólny.txt";
    for (const Row& row : rows) {
        const std::string body(row.new_size, 'n');
        for (const SaveWay& way : ways(body)) {
            SCOPED_TRACE(way.what + ", " + row.what);
            const std::string old_body(row.old_size, 's');
            ASSERT_EQ(make(target, theirs, old_body), "");
            ASSERT_EQ(disk.leave_room(row.room), "");
            const std::string before = test_attributes::describe(target);
            const std::string identity = identity_of(target);

            EXPECT_EQ(test_user::as_unprivileged_user([&] { return way.save(target, body); }, theirs.groups),
                      way.failure(target, no_space));
            EXPECT_EQ(read_file(target), old_body);
            EXPECT_EQ(test_attributes::describe(target), before);
            EXPECT_EQ(identity_of(target), identity);
            EXPECT_EQ(leftover_temporaries(folder), std::vector<std::string>{});

            fs::remove(target);
            fs::remove(folder / "wypełnienie");
        }
    }

    const std::string old_body(20000, 's');
    const std::string added(100000, 'a');
    const Json append = {{"append", true}, {"create", false}};
    const CallRow appends[] = {
        {"append text",
         [&] {
             return json_call("fs.write_text_file",
                              {{"path", target.string()}, {"data", added}, {"options", append}});
         },
         "cannot append to " + target.string() + ": " + no_space},
        {"append raw", [&] { return write_file(target, added, append); },
         "cannot append to " + target.string() + ": " + no_space},
    };
    for (const CallRow& row : appends) {
        SCOPED_TRACE(row.what);
        temp.make_file("akta/dysk/wspólny.txt", old_body);
        test_user::hand_to_unprivileged_user(target);
        ASSERT_EQ(disk.leave_room(10 << 12), "");
        EXPECT_EQ(test_user::as_unprivileged_user([&] { return row.run().error.value_or("<done>"); }),
                  row.error);
        EXPECT_EQ(read_file(target), old_body);
        fs::remove(target);
        fs::remove(folder / "wypełnienie");
    }
}

// Where and when the plugin's calls run, as the shell hands them over on its main thread.
class FsPluginScheduling : public ::testing::Test {
  protected:
    void SetUp() override {
        root = temp.make_dir("akta");
        ASSERT_TRUE(shell_app.fs_scope().allow_directory(root));
    }

    struct Recording final : app::Responder {
        void respond(app::Answer answer) override { answers.push_back(std::move(answer)); }
        std::vector<app::Answer> answers;
    };
    std::shared_ptr<Recording> handle(std::string name, app::Payload payload,
                                      std::vector<app::Header> headers = {}) {
        auto responder = std::make_shared<Recording>();
        handle_fs_operation(
            shell_app, app::CommandCall{std::move(name), std::move(payload), std::move(headers), responder});
        return responder;
    }
    // The paths of the file work queued so far, one entry per piece of work.
    std::vector<std::vector<fs::path>> queued() const {
        std::vector<std::vector<fs::path>> places;
        for (const auto& task : shell_app.fake_executor.queued) {
            EXPECT_EQ(task.pool, app::testing::FakeExecutor::Pool::FileWork);
            places.push_back(task.where.paths);
        }
        return places;
    }

    TempFolder temp;
    fs::path root;
    app::testing::FakeApplication shell_app;
};

// Each call counts against the file systems of the paths it names: a share mounted in a granted
// folder is told apart by them alone.
TEST_F(FsPluginScheduling, EachCallIsFileWorkAtThePathsItNames) {
    const fs::path file = temp.make_file("akta/a.txt", "a");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto id = FsHandles::process().add(fd);
    ASSERT_TRUE(id);
    const std::string rid = std::to_string(*id);
    struct Row {
        const char* name;
        app::Payload payload;
        std::vector<app::Header> headers;
        std::vector<fs::path> paths;
    };
    const fs::path other = root / "b.txt";
    const Row rows[] = {
        {"fs.read_file", app::JsonPayload{{{"path", file.string()}}}, {}, {file}},
        {"fs.copy_file",
         app::JsonPayload{{{"fromPath", file.string()}, {"toPath", other.string()}}},
         {},
         {file, other}},
        {"fs.rename",
         app::JsonPayload{{{"oldPath", file.string()}, {"newPath", other.string()}}},
         {},
         {file, other}},
        {"fs.write_file", app::RawPayload{}, {{"x-fs-path", percent_encode(other.string())}}, {other}},
        {"fs.write", app::RawPayload{}, {{"x-fs-rid", rid}}, {file}},
        {"resources.close", app::JsonPayload{{{"rid", *id}}}, {}, {file}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        shell_app.fake_executor.queued.clear();
        handle(row.name, row.payload, row.headers);
        EXPECT_EQ(queued(), std::vector<std::vector<fs::path>>{row.paths});
    }
}

// A file whose last close waits on its file system is closed as file work, never on the thread
// that hands the call over, and the call is answered once it is closed.
TEST_F(FsPluginScheduling, AHandleIsClosedAsFileWork) {
    const fs::path file = temp.make_file("akta/a.txt", "a");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto id = FsHandles::process().add(fd);
    ASSERT_TRUE(id);
    auto responder = handle("resources.close", app::JsonPayload{{{"rid", *id}}});
    EXPECT_EQ(FsHandles::process().find(*id), nullptr); // no call sent after it finds the handle
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed on the calling thread";
    EXPECT_TRUE(responder->answers.empty());
    shell_app.fake_executor.run_all();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    ASSERT_EQ(responder->answers.size(), 1u);
    EXPECT_EQ(std::get<app::JsonAnswer>(responder->answers[0]).text, "null");
}

// A call that no granted folder allows waits for the grants of its folder asked for before it, and
// then runs against the scope they leave; a call that a granted folder allows goes at once, and
// so does one outside every folder asked for, to be refused.
TEST_F(FsPluginScheduling, ACallWaitsForTheGrantsOfItsFolderAskedForBeforeIt) {
    const fs::path later = temp.make_file("nowe/a.txt", "a");
    const fs::path outside = temp.make_file("poza/a.txt", "a");
    auto grant = shell_app.fs_scope().pending().begin(later.parent_path());
    auto granted_already = handle("fs.exists", app::JsonPayload{{{"path", (root / "x").string()}}});
    auto being_granted = handle("fs.read_text_file", app::JsonPayload{{{"path", later.string()}}});
    auto refused = handle("fs.read_text_file", app::JsonPayload{{{"path", outside.string()}}});
    EXPECT_EQ(queued(), (std::vector<std::vector<fs::path>>{{root / "x"}, {outside}}));
    ASSERT_TRUE(shell_app.fs_scope().allow_directory(later.parent_path()));
    grant.reset();
    EXPECT_EQ(queued(), (std::vector<std::vector<fs::path>>{{root / "x"}, {outside}, {later}}));
    shell_app.fake_executor.run_all();
    ASSERT_EQ(refused->answers.size(), 1u);
    EXPECT_EQ(std::get<app::ErrorAnswer>(refused->answers[0]).text,
              "path not allowed by the granted folders: " + outside.string());
    ASSERT_EQ(granted_already->answers.size(), 1u);
    ASSERT_EQ(being_granted->answers.size(), 1u);
    EXPECT_EQ(std::get<app::JsonAnswer>(granted_already->answers[0]).text, "false");
    EXPECT_EQ(std::get<app::JsonAnswer>(being_granted->answers[0]).text, "\"a\"");
}

} // namespace
} // namespace quorvel::shell
