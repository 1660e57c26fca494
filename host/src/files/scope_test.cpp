#include "files/paths.h"
#include "files/scope.h"
#include "files/test_support.h"

#include <gtest/gtest.h>
#include <thread>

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

TEST_F(ScopeTest, ChecksEveryPathAfterResolvingIt) {
    using Follow = PathScope::Follow;
    struct Row {
        std::string path;
        Follow follow;
        std::optional<fs::path> resolved; // none: refused
    };
    const std::string g = granted.string();
    const Row rows[] = {
        {g, Follow::Last, granted},
        {g + "/", Follow::Last, granted},
        {g + "/a.json", Follow::Last, granted / "a.json"},
        {g + "//sub/./new.txt", Follow::Last, granted / "sub/new.txt"}, // need not exist yet
        {g + "/missing/deeper/x", Follow::Last, granted / "missing/deeper/x"},
        {g + "/sub/../a.json", Follow::Last, granted / "a.json"},
        {g + "/.vexa-qn.lock", Follow::Last, granted / ".vexa-qn.lock"}, // dot names are ordinary here
        {g + "/../outside/secret.txt", Follow::Last, std::nullopt},      // ".." escape
        {g + "/sub/../../outside", Follow::Last, std::nullopt},
        {g + "x/a.json", Follow::Last, std::nullopt}, // a sibling sharing the prefix
        {g + "/link-in/x.json", Follow::Last, granted / "sub/x.json"},
        {g + "/link-out/secret.txt", Follow::Last, std::nullopt},    // a folder link pointing outside
        {g + "/link-out/secret.txt", Follow::NotLast, std::nullopt}, // the folder part is always followed
        {g + "/file-out", Follow::Last, std::nullopt},
        {g + "/file-out", Follow::NotLast, granted / "file-out"}, // acting on the link itself
        {g + "/dangling-out", Follow::Last, std::nullopt},        // writing through it would land outside
        {g + "/loop", Follow::Last, std::nullopt},
        {g + "/link-out/..", Follow::Last, granted}, // ".." is lexical, before links
        {"relative/a.json", Follow::Last, std::nullopt},
        {"", Follow::Last, std::nullopt},
        {g + std::string("/a.json\0/../../etc", 18), Follow::Last, std::nullopt},
        {"/", Follow::Last, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + (row.follow == Follow::Last ? " (follow)" : " (no follow)"));
        auto resolved = fs_scope.resolve(row.path, row.follow);
        ASSERT_EQ(resolved.has_value(), row.resolved.has_value())
            << (resolved ? resolved->string() : resolved.error().text());
        if (resolved)
            EXPECT_EQ(resolved->native(), row.resolved->native());
        else
            EXPECT_NE(resolved.error().text().find(path_string(row.path)), std::string::npos)
                << resolved.error().text();
    }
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
        EXPECT_EQ(fs_scope.resolve(row.path).has_value(), row.fs_allows);
        EXPECT_EQ(asset_scope.resolve(row.path).has_value(), row.asset_allows);
    }

    // Only names below the granted folder count: a granted folder may itself be hidden.
    const fs::path hidden = temp.make_dir(".schowek");
    ASSERT_TRUE(asset_scope.allow_directory(hidden));
    EXPECT_TRUE(asset_scope.resolve(hidden / "film.mp4"));
    EXPECT_FALSE(asset_scope.resolve(hidden / ".film.mp4"));
}

TEST_F(ScopeTest, GrantsOnlyGrowAndIgnoreRepeats) {
    ASSERT_TRUE(fs_scope.allow_directory(granted.string() + "/"));
    EXPECT_EQ(fs_scope.folders(), std::vector<fs::path>{granted});
    ASSERT_TRUE(fs_scope.allow_directory(outside));
    EXPECT_TRUE(fs_scope.resolve(outside / "secret.txt"));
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
    FsScope scope;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&scope, t] {
            for (int i = 0; i < 200; ++i) {
                const fs::path folder = "/granted-" + std::to_string(t) + "-" + std::to_string(i);
                ASSERT_TRUE(scope.allow_directory(folder));
                EXPECT_TRUE(scope.allows(folder / "x"));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(scope.folders().size(), 800u);
}

} // namespace
} // namespace quorvel::files
