#include "base/atomic_write.h"
#include "base/test_user.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr ReplaceOptions AS_NAMED{.last_link = LastLink::Replace};

class AtomicWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvel-write-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Every name in the folder, so a test sees any sibling left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(m_folder))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path m_folder;
};

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNothingElse) {
    struct Row {
        std::string name;
        std::string old_content; // empty: no target before
        std::string bytes;
    };
    const Row rows[] = {
        {"new.zip", "", "PK\x03\x04"},
        {"old.json", "previous, longer content", "{}"},
        {"empty.pdf", "something", ""},
        {std::string(255, 'n'), "", "the longest legal name"},
        {".a.zip.tmp", "", "today's fixed sibling name is an ordinary target"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name.substr(0, 20));
        if (!row.old_content.empty())
            std::ofstream(m_folder / row.name, std::ios::binary) << row.old_content;
        ASSERT_TRUE(replace_file(m_folder / row.name, row.bytes, AS_NAMED));
        EXPECT_EQ(read(m_folder / row.name), row.bytes);
        EXPECT_EQ(names(), std::vector<std::string>{row.name});
        fs::remove(m_folder / row.name);
    }
}

TEST_F(AtomicWrite, NewFileTakesTheModeBeforeTheMask) {
    const mode_t old_mask = ::umask(022);
    const auto written = replace_file(m_folder / "a.txt", "x", AS_NAMED);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    struct stat info {};
    ASSERT_EQ(::stat((m_folder / "a.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// A link at the target's name is replaced by the file or refused, as the caller chose; the link's
// own target is never written.
TEST_F(AtomicWrite, ALinkAtTheNameIsReplacedOrRefusedAsChosen) {
    std::ofstream(m_folder / "outside.txt") << "keep";
    fs::create_symlink(m_folder / "outside.txt", m_folder / "link.txt");
    const auto refused = replace_file(m_folder / "link.txt", "new", {.last_link = LastLink::Refuse});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::from_errno(ELOOP));
    EXPECT_TRUE(fs::is_symlink(m_folder / "link.txt"));
    EXPECT_EQ(names(), (std::vector<std::string>{"link.txt", "outside.txt"}));

    ASSERT_TRUE(replace_file(m_folder / "link.txt", "new", AS_NAMED));
    EXPECT_FALSE(fs::is_symlink(m_folder / "link.txt"));
    EXPECT_EQ(read(m_folder / "link.txt"), "new");
    EXPECT_EQ(read(m_folder / "outside.txt"), "keep");
}

TEST_F(AtomicWrite, FailureGivesTheSystemErrorAndRemovesTheSibling) {
    fs::create_directories(m_folder / "busy" / "inner");
    const auto onto_folder = replace_file(m_folder / "busy", "x", AS_NAMED);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error(), Error::from_errno(EISDIR));
    EXPECT_EQ(names(), std::vector<std::string>{"busy"});

    const auto missing_folder = replace_file(m_folder / "nowhere" / "a.txt", "x", AS_NAMED);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), Error::from_errno(ENOENT));

    const auto not_created = replace_file(m_folder / "a.txt", "x", {.create = false});
    ASSERT_FALSE(not_created);
    EXPECT_EQ(not_created.error(), Error::from_errno(ENOENT));

    const int dir_fd = ::open(m_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    for (const char* name : {"", ".", "..", "busy/inner/x"}) {
        SCOPED_TRACE(name);
        const auto refused = replace_file_at(dir_fd, name, "x", AS_NAMED);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::from_errno(EINVAL));
    }
    ::close(dir_fd);
    EXPECT_EQ(names(), std::vector<std::string>{"busy"});
}

// A streaming writer fills the new file itself; dropping it uncommitted leaves nothing behind, and
// while it is written the folder shows nothing of it (the file systems here have unnamed files).
TEST_F(AtomicWrite, PendingFileStreamsAndDiscards) {
    const int dir_fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    {
        auto pending = PendingFile::create_at(dir_fd, "abandoned.txt", AS_NAMED);
        ASSERT_TRUE(pending);
        ASSERT_TRUE(pending->write_all("abandoned"));
        EXPECT_TRUE(names().empty());
    }
    EXPECT_TRUE(names().empty());
    {
        auto pending = PendingFile::create_at(dir_fd, "joined.txt", AS_NAMED);
        ASSERT_TRUE(pending);
        ASSERT_TRUE(pending->write_all("one, "));
        ASSERT_EQ(::write(pending->fd(), "two", 3), 3);
        ASSERT_TRUE(pending->commit());
    }
    ::close(dir_fd);
    EXPECT_EQ(read(m_folder / "joined.txt"), "one, two");
    EXPECT_EQ(names(), std::vector<std::string>{"joined.txt"});
}

// ---- Existing files: their bits, owner and group, and whether they may be written ----------------

// The replaced file's bits stay, whatever the mask would give a new file (0644 here), and as root
// its owner and group stay too, set-user-ID bit included.
TEST_F(AtomicWrite, AReplacedFileKeepsItsBitsOwnerAndGroup) {
    struct Row {
        mode_t mode;
        bool given_away; // owned by another user (only root can make that, and keep it)
    };
    const Row rows[] = {{0600, false}, {0666, false}, {0750, false}, {0640, true}, {04755, true}};
    const mode_t old_mask = ::umask(022);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + (row.given_away ? " given away" : ""));
        if (row.given_away && !test_user::running_as_root())
            continue;
        const fs::path file = m_folder / "kept.bin";
        std::ofstream(file) << "old";
        if (row.given_away)
            ASSERT_EQ(::chown(file.c_str(), test_user::UNPRIVILEGED_ID, test_user::UNPRIVILEGED_ID), 0);
        ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);

        const auto written = replace_file(file, "new", AS_NAMED);
        ASSERT_TRUE(written) << written.error().text();
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino); // replaced, not written in place
        EXPECT_EQ(after.st_mode & 07777, row.mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(read(file), "new");
        fs::remove(file);
    }
    ::umask(old_mask);
}

// A file the user could not open for writing is not replaced, as an ordinary user sees it; root
// may write it, as it may open it.
TEST_F(AtomicWrite, AFileTheUserMayNotWriteIsRefused) {
    std::ofstream(m_folder / "readonly.txt") << "old";
    ASSERT_EQ(::chmod((m_folder / "readonly.txt").c_str(), 0444), 0);
    test_user::hand_to_unprivileged_user(m_folder);
    const std::string answer = test_user::as_unprivileged_user([&] {
        const auto written = replace_file(m_folder / "readonly.txt", "new", AS_NAMED);
        return written ? std::string("written") : written.error().text();
    });
    EXPECT_EQ(answer, "Permission denied (os error 13)");
    EXPECT_EQ(read(m_folder / "readonly.txt"), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"readonly.txt"});
}

// ---- After the rename ---------------------------------------------------------------------------

// A folder the user may write but not read cannot be opened to flush it. The new body is in place
// all the same, and the replacement says so.
TEST_F(AtomicWrite, AFolderThatCannotBeFlushedStillGivesSuccess) {
    const fs::path drop = m_folder / "drop";
    fs::create_directory(drop);
    std::ofstream(drop / "a.txt") << "old";
    test_user::hand_to_unprivileged_user(m_folder);
    ASSERT_EQ(::chmod(drop.c_str(), 0333), 0);
    const std::string answer = test_user::as_unprivileged_user([&] {
        const auto written = replace_file(drop / "a.txt", "new", AS_NAMED);
        return written ? std::string("written") : written.error().text();
    });
    ASSERT_EQ(::chmod(drop.c_str(), 0755), 0);
    EXPECT_EQ(answer, "written");
    EXPECT_EQ(read(drop / "a.txt"), "new");
}

// ---- A writer killed mid-write -------------------------------------------------------------------

// A real child process writes part of a large body into a pending replacement and is killed with
// SIGKILL before it is done, on each kind of file system at hand (the temporary folder's, and a tmpfs).
// Nothing may be left in the folder but the old target, whole.
TEST_F(AtomicWrite, AWriterKilledMidWriteLeavesNothingBehind) {
    std::vector<fs::path> folders = {m_folder};
    std::string shm_pattern = "/dev/shm/quorvel-write-XXXXXX";
    if (fs::is_directory("/dev/shm") && ::mkdtemp(shm_pattern.data()))
        folders.emplace_back(shm_pattern);
    constexpr int ROUNDS = 3;
    const std::string chunk(1 << 20, 'n');
    for (const fs::path& folder : folders) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(folder.string() + ", round " + std::to_string(round));
            std::ofstream(folder / "target.bin") << "old";
            int started[2];
            ASSERT_EQ(::pipe(started), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(started[0]);
                const int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                auto pending = PendingFile::create_at(dir_fd, "target.bin", AS_NAMED);
                // Some mebibytes in (a different number each round) the parent is told, and the
                // save stays unfinished until the kill arrives.
                for (int written = 0; pending && written < 2 + round; ++written) {
                    if (!pending->write_all(chunk))
                        ::_exit(1);
                }
                if (!pending || ::write(started[1], "w", 1) != 1)
                    ::_exit(1);
                for (;;)
                    ::pause();
            }
            ::close(started[1]);
            char signal_byte = 0;
            const bool writing = ::read(started[0], &signal_byte, 1) == 1;
            ::close(started[0]);
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(writing) << "the child never started writing";
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(folder))
                left.push_back(entry.path().filename().string());
            EXPECT_EQ(left, std::vector<std::string>{"target.bin"});
            EXPECT_EQ(read(folder / "target.bin"), "old");
        }
    }
    if (folders.size() > 1)
        fs::remove_all(folders.back());
}

} // namespace
} // namespace quorvel
