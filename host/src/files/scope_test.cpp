#include "files/beneath.h"
#include "files/paths.h"
#include "files/scope.h"
#include "files/test_support.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace quorvel::files {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

class ScopeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        granted = temp.make_dir("granted");
        outside = temp.make_dir("outside");
        temp.make_file("outside/secret.txt");
        temp.make_file("granted/a.json");
        temp.make_dir("granted/sub");
        fs::create_directory_symlink(outside, granted / "link-out");
        fs::create_symlink(outside / "secret.txt", granted / "file-out");
        fs::create_symlink(outside / "new.txt", granted / "dangling-out");
        fs::create_symlink("sub", granted / "link-in");
        fs::create_symlink("loop", granted / "loop");
        ASSERT_TRUE(allow_dir(fs_scope, asset_scope, granted));
    }

    TempFolder temp;
    fs::path granted;
    fs::path outside;
    FsScope fs_scope;
    AssetScope asset_scope;
};

TEST_F(ScopeTest, LocatesPathsBelowTheOutermostGrant) {
    const fs::path inner = temp.make_dir("granted/sub/inner");
    ASSERT_TRUE(fs_scope.allow_directory(inner));
    struct Row {
        std::string path;
        std::optional<std::string> relative; // none: refused
    };
    const std::string g = granted.string();
    const Row rows[] = {
        {g, ""},
        {g + "/", ""},
        {g + "//sub/./new.txt", "sub/new.txt"},
        {g + "/missing/deeper/x", "missing/deeper/x"}, // need not exist yet
        {g + "/.vexa-qn.lock", ".vexa-qn.lock"},       // dot names are ordinary here
        {g + "/sub/inner/x", "sub/inner/x"}, // the outer grant, so links between the two keep working
        {g + "/sub/../a.json", "a.json"},
        {g + "/link-out/secret.txt", "link-out/secret.txt"}, // refused when it is opened beneath
        {g + "/../outside/secret.txt", std::nullopt},        // ".." is lexical, before links
        {g + "/sub/../../outside", std::nullopt},
        {g + "/link-out/..", ""},
        {g + "x/a.json", std::nullopt}, // a sibling sharing the prefix
        {"relative/a.json", std::nullopt},
        {"", std::nullopt},
        {g + std::string("/a.json\0/../../etc", 18), std::nullopt},
        {"/", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto located = fs_scope.locate(row.path);
        ASSERT_EQ(located.has_value(), row.relative.has_value())
            << (located ? located->relative() : located.error().text());
        if (located)
            EXPECT_EQ(located->relative(), *row.relative);
        else
            EXPECT_NE(located.error().text().find(path_string(row.path)), std::string::npos)
                << located.error().text();
    }
}

// What `open_for_reading` gave: the file's bytes, or the kind of refusal.
std::string read_through_asset_scope(const AssetScope& scope, const fs::path& path) {
    auto opened = open_for_reading(scope, path);
    if (!opened)
        return opened.error().kind == ReadRefusal::Kind::NotAllowed ? "<not allowed>" : "<unreadable>";
    std::string bytes(opened->size, '\0');
    const ssize_t n = ::pread(opened->fd.get(), bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? size_t(n) : 0);
    return bytes;
}

TEST_F(ScopeTest, AssetReadsOpenOnlyGrantedFilesUnderVisibleNames) {
    temp.make_file("granted/sub/film.mp4", "film");
    temp.make_file("granted/.ukryty.mp4", "hidden");
    fs::create_symlink(".ukryty.mp4", granted / "widoczny.mp4");
    const std::string g = granted.string();
    struct Row {
        std::string path;
        std::string read;
    };
    const Row rows[] = {
        {g + "/sub/film.mp4", "film"},
        {g + "/link-in/film.mp4", "film"},
        {g + "/.ukryty.mp4", "<not allowed>"},
        {g + "/widoczny.mp4", "<unreadable>"}, // a visible link to a hidden name
        {g + "/link-out/secret.txt", "<not allowed>"},
        {g + "/file-out", "<not allowed>"},
        {g + "/sub", "<unreadable>"},
        {g + "/missing.mp4", "<unreadable>"},
        {outside.string() + "/secret.txt", "<not allowed>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(read_through_asset_scope(asset_scope, row.path), row.read);
    }
}

// A second thread swaps `<granted>/race` between a real folder and a link to a folder outside, as
// fast as it can, while the asset scope reads a file below it: the outside file is never read.
TEST_F(ScopeTest, AssetReadsNeverLeaveTheFolderWhileALinkIsSwappedIn) {
    const fs::path race = temp.make_dir("granted/race");
    temp.make_file("granted/race/film.mp4", "inside");
    temp.make_file("outside/film.mp4", "SECRET");
    fs::create_directory_symlink(outside, granted / "swap");
    // A fixed number of reads, however slow the machine; the swapping runs until they are done, and
    // they start only once it has begun. The test's own time limit guards against a hang.
    testing::NameSwapper swapper(race, granted / "swap");
    int inside = 0;
    int leaked = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string read = read_through_asset_scope(asset_scope, race / "film.mp4");
        inside += read == "inside";
        leaked += read == "SECRET";
    }
    swapper.stop();
    EXPECT_EQ(swapper.error(), 0);
    EXPECT_GT(inside, 0);
    EXPECT_EQ(leaked, 0);
}

TEST_F(ScopeTest, AssetScopeRefusesHiddenNamesBelowTheGrant) {
    const std::string g = granted.string();
    struct Row {
        std::string path;
        bool fs_allows;
        bool asset_allows;
    };
    const Row rows[] = {
        {g + "/media/film.mp4", true, true},
        {g + "/.vexa-qn.lock", true, false},
        {g + "/akta/.film.mp4.tmp", true, false},
        {g + "/.ukryty/film.mp4", true, false},
        {g + "/a..b.mp4", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(fs_scope.locate(row.path).has_value(), row.fs_allows);
        EXPECT_EQ(asset_scope.locate(row.path).has_value(), row.asset_allows);
    }

    // Only names below the granted folder count: a granted folder may itself be hidden.
    const fs::path hidden = temp.make_dir(".schowek");
    ASSERT_TRUE(asset_scope.allow_directory(hidden));
    EXPECT_TRUE(asset_scope.locate(hidden / "film.mp4"));
    EXPECT_FALSE(asset_scope.locate(hidden / ".film.mp4"));
}

TEST_F(ScopeTest, GrantsOnlyGrowAndIgnoreRepeats) {
    ASSERT_TRUE(fs_scope.allow_directory(granted.string() + "/"));
    EXPECT_EQ(fs_scope.folders(), std::vector<fs::path>{granted});
    ASSERT_TRUE(fs_scope.allow_directory(outside));
    EXPECT_TRUE(fs_scope.locate(outside / "secret.txt"));
    EXPECT_EQ(fs_scope.folders().size(), 2u);
}

TEST(AllowDir, RefusalOfTheFirstScopeGrantsNothing) {
    FsScope fs_scope;
    AssetScope asset_scope;
    auto result = allow_dir(fs_scope, asset_scope, "relative/folder");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("relative/folder"), std::string::npos);
    EXPECT_TRUE(fs_scope.folders().empty());
    EXPECT_TRUE(asset_scope.folders().empty());
}

TEST(PathScope, ConcurrentGrantsAndChecks) {
    TempFolder temp;
    FsScope scope;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&scope, &temp, t] {
            for (int i = 0; i < 200; ++i) {
                const fs::path folder =
                    temp.make_dir("granted-" + std::to_string(t) + "-" + std::to_string(i));
                ASSERT_TRUE(scope.allow_directory(folder));
                EXPECT_TRUE(scope.allows(folder / "x"));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(scope.folders().size(), 800u);
}

// ---- A grant is a path; what cannot be read -----------------------------------------------------

// Runs the checks under both resolutions of the granted folder's path: openat2 and the walk.
class EachResolution : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { force_name_walk(GetParam()); }
    void TearDown() override { force_name_walk(false); }
    TempFolder temp;
};

// A granted folder is moved away and another is made at its path: the asset scope serves only the
// folder that the path names now, and nothing while the path names no folder, or names one only
// through a link.
TEST_P(EachResolution, AssetReadsFollowTheGrantedPath) {
    const fs::path granted = temp.make_dir("Sprawy/Kowalski");
    temp.make_file("Sprawy/Kowalski/nagranie.mp4", "stare");
    temp.make_file("Sprawy/Kowalski/akta.json", "stare akta");
    FsScope fs_scope;
    AssetScope asset_scope;
    ASSERT_TRUE(allow_dir(fs_scope, asset_scope, granted));

    fs::create_directories(temp / "Archiwum");
    fs::rename(granted, temp / "Archiwum/Kowalski");
    temp.make_file("Sprawy/Kowalski/nagranie.mp4", "nowe");
    ASSERT_TRUE(allow_dir(fs_scope, asset_scope, granted));
    EXPECT_EQ(read_through_asset_scope(asset_scope, granted / "nagranie.mp4"), "nowe");
    EXPECT_EQ(read_through_asset_scope(asset_scope, granted / "akta.json"), "<unreadable>");

    fs::remove_all(granted);
    auto gone = open_for_reading(asset_scope, granted / "nagranie.mp4");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "cannot open " + (granted / "nagranie.mp4").string() +
                                     ": No such file or directory (os error 2)");

    // A link at the granted path is not followed, even to the very folder that was granted.
    fs::create_directory_symlink(temp / "Archiwum/Kowalski", granted);
    EXPECT_EQ(read_through_asset_scope(asset_scope, granted / "nagranie.mp4"), "<unreadable>");
    auto located = fs_scope.locate(granted / "akta.json");
    ASSERT_TRUE(located);
    ASSERT_FALSE(located->folder());
    EXPECT_EQ(located->folder().error(), ELOOP);

    // So is a link on the way to it.
    fs::remove(granted);
    fs::rename(temp / "Sprawy", temp / "Sprawy-prawdziwe");
    fs::create_directory_symlink(temp / "Archiwum", temp / "Sprawy");
    EXPECT_EQ(read_through_asset_scope(asset_scope, granted / "nagranie.mp4"), "<unreadable>");
}

TEST_P(EachResolution, AGrantIsRefusedWhenTheFolderIsNotTheOneChecked) {
    const fs::path real = temp.make_dir("prawdziwy");
    fs::create_directory_symlink(real, temp / "skrót");
    FsScope scope;
    auto through_link = scope.allow_directory(temp / "skrót");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().text(), "cannot allow folder " + (temp / "skrót").string() +
                                               ": Too many levels of symbolic links (os error 40)");

    // Checked, then replaced by another folder before the grant binds it.
    const fs::path folder = temp.make_dir("Kowalski");
    auto checked = canon_dir_identified(folder.string());
    ASSERT_TRUE(checked);
    fs::rename(folder, temp / "odsunięty");
    fs::create_directory(folder);
    auto replaced = scope.allow_directory(folder, checked->identity);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(),
              "cannot allow folder " + folder.string() + ": it was replaced after it was checked");
    EXPECT_TRUE(scope.folders().empty());
    ASSERT_TRUE(scope.allow_directory(folder, canon_dir_identified(folder.string())->identity));
}

INSTANTIATE_TEST_SUITE_P(Resolution, EachResolution, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NameWalk" : "Openat2"; });

TEST(PathScopeTexts, SayWhatIsWrongWithAPath) {
    TempFolder temp;
    FsScope scope;
    ASSERT_TRUE(scope.allow_directory(temp.path()));
    const std::string with_nul = temp.path().string() + std::string("/a\0b.json", 9);
    struct Row {
        std::string path;
        std::string error;
    };
    const Row rows[] = {
        {with_nul, "path contains a NUL byte: " + with_nul},
        {std::string("\0/x", 3), "path contains a NUL byte: " + std::string("\0/x", 3)},
        {"akta/a.json", "path is not absolute: akta/a.json"},
        {"", "path is not absolute: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto located = scope.locate(row.path);
        ASSERT_FALSE(located);
        EXPECT_EQ(located.error().text(), row.error);
    }
    EXPECT_EQ(scope.allow_directory(with_nul).error().text(),
              "cannot allow a folder whose path contains a NUL byte: " + with_nul);
}

// A named pipe with no writer, a socket and a device are refused at once by the asset scope's
// read; the old open of a pipe waited for a writer forever.
TEST(AssetReads, RefuseSpecialFilesWithoutWaiting) {
    TempFolder temp;
    const fs::path granted = temp.make_dir("media");
    const fs::path fifo = testing::make_fifo(granted / "kolejka.mp4");
    const fs::path socket = testing::make_socket(granted / "gniazdo.mp4");
    FsScope fs_scope;
    AssetScope asset_scope;
    ASSERT_TRUE(allow_dir(fs_scope, asset_scope, granted));
    ASSERT_TRUE(asset_scope.allow_directory("/dev"));
    for (const fs::path& path : {fifo, socket, fs::path("/dev/null")}) {
        SCOPED_TRACE(path);
        auto answer =
            testing::finished_within_limit([&] { return open_for_reading(asset_scope, path); }, {fifo});
        ASSERT_TRUE(answer) << "the read waited";
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().kind, ReadRefusal::Kind::Unreadable);
        EXPECT_EQ(answer->error().text, "cannot open " + path.string() + ": not a regular file");
    }
}

} // namespace
} // namespace quorvel::files
