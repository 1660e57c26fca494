#include "shell/mount_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

TEST(MountTable, ThePathLiesOnTheMountWithTheLongestPointThatLeadsTheWay) {
    // A share mounted inside a granted folder, a point with a blank, a mount stacked on another.
    const std::vector<MountTable::Mount> mounts =
        MountTable::parse("21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                          "30 21 0:40 / /home/ana rw shared:5 - ext4 /dev/sda2 rw\n"
                          "31 30 0:41 / /home/ana/teczka/udzial rw - fuse.share share rw,user_id=0\n"
                          "32 30 0:42 / /home/ana/moje\\040dokumenty rw - nfs server:/d rw\n"
                          "33 21 0:43 / /mnt rw - tmpfs tmpfs rw\n"
                          "34 21 0:44 / /mnt rw - nfs server:/mnt rw\n"
                          "not a line of the table\n"
                          "35 21 0:45 / relative rw - tmpfs tmpfs rw\n");
    EXPECT_EQ(mounts.size(), 6u);
    struct Row {
        const char* path;
        int mount;
    };
    const Row rows[] = {
        {"/", 21},
        {"/etc/passwd", 21},
        {"/home/ana", 30},
        {"/home/ana/teczka/notatka.txt", 30},
        {"/home/ana/teczka/udzial", 31},
        {"/home/ana/teczka/udzial/obraz-1.png", 31},
        {"/home/ana/teczka/udzialy/obraz.png", 30}, // a longer name is another folder
        {"/home/ana//teczka/./udzial/a", 31},
        {"/home/ana/teczka/udzial/", 31},
        {"/home/ana/teczka/udzial/../notatka.txt", 30},
        {"/home/ana/moje dokumenty/a.pdf", 32},
        {"/mnt/a", 34}, // the mount on top of the other
        {"/home/anna", 21},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(MountTable::find(mounts, row.path), row.mount);
    }
    EXPECT_EQ(MountTable::find({}, "/a"), -1);
}

// The table follows the mounts as they change while the process runs: a file system mounted over a
// folder is seen at once, and so is its going away.
TEST(MountTable, IsReadAgainWhenTheMountsChange) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    auto table = MountTable::open("/proc/self/mountinfo");
    ASSERT_TRUE(table) << table.error().text();
    std::string pattern = (fs::temp_directory_path() / "quorvel-mounts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = fs::canonical(pattern);
    const int before = (*table)->mount_of((folder / "x").native());

    ASSERT_EQ(::mount("quorvel-test", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    const int mounted = (*table)->mount_of((folder / "x").native());
    const int beside = (*table)->mount_of((folder.parent_path() / "y").native());
    ASSERT_EQ(::umount(folder.c_str()), 0) << std::strerror(errno);
    const int after = (*table)->mount_of((folder / "x").native());
    fs::remove(folder);

    EXPECT_NE(before, -1);
    EXPECT_NE(mounted, before);
    EXPECT_EQ(beside, before);
    EXPECT_EQ(after, before);
}

} // namespace
} // namespace quorvel::shell
