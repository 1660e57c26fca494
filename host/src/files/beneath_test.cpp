/*
 * Tests open_beneath and open_parent_beneath against one fixed tree of files and symbolic links in
 * a temporary folder, and each case runs twice, once through openat2 and once with the name walk
 * forced. SetUp builds a "granted" folder and an "outside" folder, with links that stay inside,
 * climb out, are absolute, dangle or loop, then opens "granted" as the start descriptor. Both
 * tests are tables: each row gives a relative path, flags or FollowLast and the expected result,
 * and SCOPED_TRACE names the row's path when it fails.
 */
#include "files/beneath.h"
#include "files/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace quorvel::files {
namespace {

using testing::read_file;
using testing::TempFolder;
namespace fs = std::filesystem;

// Every case runs twice: through openat2, and through the walk of names that stands in for it on
// kernels without openat2.
class BeneathTest : public ::testing::TestWithParam<bool> {
  protected:
    // The mode is set before anything is opened; the parameter false keeps openat2 and true forces
    // the walk of names.
    void SetUp() override {
        force_name_walk(GetParam());
        granted = temp.make_dir("granted");
        outside = temp.make_dir("outside");
        temp.make_file("outside/secret.txt", "secret");
        temp.make_file("granted/a.json", "inside");
        temp.make_file("granted/sub/b.json", "below");
        // "link-up-and-in" leaves "granted" and comes back into it, and "absolute-in" points
        // inside by an absolute path; both are still expected to fail with EXDEV.
        fs::create_directory_symlink("sub", granted / "link-in");
        fs::create_symlink("../a.json", granted / "sub/link-back");
        fs::create_directory_symlink("../granted/sub", granted / "link-up-and-in");
        fs::create_directory_symlink(outside, granted / "link-out");
        fs::create_directory_symlink("../outside", granted / "relative-out");
        fs::create_directory_symlink(granted / "sub", granted / "absolute-in");
        fs::create_symlink("new.json", granted / "dangling-in");
        fs::create_symlink("../outside/new.json", granted / "dangling-out");
        // A link to itself: each follow meets the same link again until the 40-link limit gives
        // ELOOP.
        fs::create_symlink("loop", granted / "loop");
        fs::create_symlink("a.json", granted / "file-link");
        // O_PATH is enough here, because the descriptor is only a start point for the *at calls
        // and is never read.
        folder = UniqueFd(::open(granted.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
    }
    // force_name_walk is process-wide, so it is turned off again; otherwise later suites would
    // also run through the walk.
    void TearDown() override { force_name_walk(false); }

    TempFolder temp;
    fs::path granted;
    fs::path outside;
    UniqueFd folder;
};

// What an open gave: the file's bytes, "<folder>", "<link>", or the error number.
using Opened = std::variant<std::string, int>;

// Turns a result into a value that EXPECT_EQ can compare. A file gives at most its first 64 bytes,
// read with pread at offset 0, and a new empty file gives "". A "<link>" appears only where O_PATH
// with FollowLast::No opened the link itself.
Opened describe(SystemResult<UniqueFd> opened) {
    if (!opened)
        return opened.error();
    struct stat info {};
    EXPECT_EQ(::fstat(opened->get(), &info), 0);
    if (S_ISDIR(info.st_mode))
        return std::string("<folder>");
    if (S_ISLNK(info.st_mode))
        return std::string("<link>");
    std::string bytes(64, '\0');
    const ssize_t n = ::pread(opened->get(), bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? size_t(n) : 0);
    return bytes;
}

TEST_P(BeneathTest, LinksAreFollowedOnlyWhileTheyStayBeneath) {
    struct Row {
        std::string relative;
        int flags;
        FollowLast follow;
        Opened expected;
    };
    const std::string folder_text = "<folder>";
    // Trace of "link-up-and-in/b.json" in the walk: the link's target "../granted/sub" is split
    // into "..", "granted" and "sub" ahead of "b.json", and ".." with no folder held yet fails
    // with EXDEV. "link-out/secret.txt" with FollowLast::No still fails, because only the last
    // name escapes following.
    const Row rows[] = {
        {"", O_RDONLY, FollowLast::Yes, folder_text},
        {".", O_RDONLY, FollowLast::Yes, folder_text},
        {"a.json", O_RDONLY, FollowLast::Yes, std::string("inside")},
        {"sub//b.json", O_RDONLY, FollowLast::Yes, std::string("below")},
        {"sub/../a.json", O_RDONLY, FollowLast::Yes, std::string("inside")},
        {"link-in/b.json", O_RDONLY, FollowLast::Yes, std::string("below")},
        {"sub/link-back", O_RDONLY, FollowLast::Yes, std::string("inside")},
        {"link-in/link-back", O_RDONLY, FollowLast::Yes, std::string("inside")},
        {"file-link", O_RDONLY, FollowLast::Yes, std::string("inside")},
        {"file-link", O_PATH, FollowLast::No, std::string("<link>")},
        {"file-link", O_RDONLY, FollowLast::No, ELOOP},
        {"..", O_RDONLY, FollowLast::Yes, EXDEV},
        {"sub/../../outside/secret.txt", O_RDONLY, FollowLast::Yes, EXDEV},
        {"link-up-and-in/b.json", O_RDONLY, FollowLast::Yes, EXDEV}, // climbs above on the way
        {"link-out/secret.txt", O_RDONLY, FollowLast::Yes, EXDEV},
        {"link-out/secret.txt", O_PATH, FollowLast::No, EXDEV}, // folders on the way are always followed
        {"relative-out/secret.txt", O_RDONLY, FollowLast::Yes, EXDEV},
        {"absolute-in/b.json", O_RDONLY, FollowLast::Yes, EXDEV}, // an absolute link never stays beneath
        {"dangling-out", O_WRONLY | O_CREAT, FollowLast::Yes, EXDEV},
        {"loop", O_RDONLY, FollowLast::Yes, ELOOP},
        {"missing/x", O_RDONLY, FollowLast::Yes, ENOENT},
        {"a.json/x", O_RDONLY, FollowLast::Yes, ENOTDIR},
        {"dangling-in", O_WRONLY | O_CREAT, FollowLast::Yes, std::string("")}, // made inside
        {"a.json", O_WRONLY | O_CREAT | O_EXCL, FollowLast::Yes, EEXIST},
        {"file-link", O_WRONLY | O_CREAT | O_EXCL, FollowLast::Yes, EEXIST}, // never through the link
    };
    // The rows run in order on one fixture, and the "dangling-in" row leaves granted/new.json
    // behind for the checks below.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.relative);
        EXPECT_EQ(describe(open_beneath(folder.get(), row.relative, row.flags, 0644, row.follow)),
                  row.expected);
    }
    // Side effects: the dangling link inside led to a file made inside, "dangling-out" made
    // nothing outside, and the outside file is unchanged.
    EXPECT_TRUE(fs::exists(granted / "new.json"));
    EXPECT_FALSE(fs::exists(outside / "new.json"));
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
}

// A descriptor has no path to compare, so the folder that is returned is matched to the expected
// path by inode.
TEST_P(BeneathTest, ParentOfTheLastNameFollowsALastLinkToWhereItLeads) {
    struct Row {
        std::string relative;
        FollowLast follow;
        std::variant<std::pair<fs::path, std::string>, int> expected; // folder and name, or error
    };
    // Trace of "sub/link-back" with FollowLast::Yes: its target "../a.json" gives the path
    // "sub/../a.json", whose folder part "sub/.." opens as "granted", with the name "a.json".
    // "link-out/secret.txt" fails even with FollowLast::No, since its folder part is opened
    // through open_beneath.
    const Row rows[] = {
        {"a.json", FollowLast::Yes, std::pair{granted, std::string("a.json")}},
        {"sub/new.json", FollowLast::Yes, std::pair{granted / "sub", std::string("new.json")}},
        {"link-in/b.json", FollowLast::Yes, std::pair{granted / "sub", std::string("b.json")}},
        {"file-link", FollowLast::No, std::pair{granted, std::string("file-link")}},
        {"file-link", FollowLast::Yes, std::pair{granted, std::string("a.json")}},
        {"sub/link-back", FollowLast::Yes, std::pair{granted, std::string("a.json")}},
        {"dangling-in", FollowLast::Yes, std::pair{granted, std::string("new.json")}},
        {"dangling-out", FollowLast::Yes, EXDEV},
        {"dangling-out", FollowLast::No, std::pair{granted, std::string("dangling-out")}},
        {"link-out/secret.txt", FollowLast::No, EXDEV},
        {"loop", FollowLast::Yes, ELOOP},
        {"", FollowLast::No, EISDIR},
        {"missing/x", FollowLast::No, ENOENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.relative);
        auto parent = open_parent_beneath(folder.get(), row.relative, O_PATH, row.follow);
        if (const int* error = std::get_if<int>(&row.expected)) {
            ASSERT_FALSE(parent);
            EXPECT_EQ(parent.error(), *error);
            continue;
        }
        ASSERT_TRUE(parent) << parent.error();
        const auto& [expected_folder, expected_name] = std::get<0>(row.expected);
        struct stat opened {};
        struct stat expected {};
        ASSERT_EQ(::fstat(parent->folder.get(), &opened), 0);
        ASSERT_EQ(::stat(expected_folder.c_str(), &expected), 0);
        EXPECT_EQ(opened.st_ino, expected.st_ino);
        EXPECT_EQ(parent->name, expected_name);
    }
}

// The parameter false runs as "Openat2" and true as "NameWalk", so a failure's name shows which
// resolution broke.
INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NameWalk" : "Openat2"; });

} // namespace
} // namespace quorvel::files
