#include "base/atomic_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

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
        ASSERT_TRUE(replace_file(m_folder / row.name, row.bytes));
        EXPECT_EQ(read(m_folder / row.name), row.bytes);
        EXPECT_EQ(names(), std::vector<std::string>{row.name});
        fs::remove(m_folder / row.name);
    }
}

TEST_F(AtomicWrite, NewFileTakesTheModeBeforeTheMask) {
    const mode_t old_mask = ::umask(022);
    const auto written = replace_file(m_folder / "a.txt", "x");
    ::umask(old_mask);
    ASSERT_TRUE(written);
    struct stat info {};
    ASSERT_EQ(::stat((m_folder / "a.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// A link at the target's name is replaced by the file; the link's own target is never written.
TEST_F(AtomicWrite, ReplacesALinkWithoutFollowingIt) {
    std::ofstream(m_folder / "outside.txt") << "keep";
    fs::create_symlink(m_folder / "outside.txt", m_folder / "link.txt");
    ASSERT_TRUE(replace_file(m_folder / "link.txt", "new"));
    EXPECT_FALSE(fs::is_symlink(m_folder / "link.txt"));
    EXPECT_EQ(read(m_folder / "link.txt"), "new");
    EXPECT_EQ(read(m_folder / "outside.txt"), "keep");
}

TEST_F(AtomicWrite, FailureGivesTheSystemErrorAndRemovesTheSibling) {
    fs::create_directories(m_folder / "busy" / "inner");
    const auto onto_folder = replace_file(m_folder / "busy", "x");
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error(), Error::from_errno(EISDIR));
    EXPECT_EQ(names(), std::vector<std::string>{"busy"});

    const auto missing_folder = replace_file(m_folder / "nowhere" / "a.txt", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), Error::from_errno(ENOENT));

    const int dir_fd = ::open(m_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    for (const char* name : {"", ".", "..", "busy/inner/x"}) {
        SCOPED_TRACE(name);
        const auto refused = replace_file_at(dir_fd, name, "x");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::from_errno(EINVAL));
    }
    ::close(dir_fd);
    EXPECT_EQ(names(), std::vector<std::string>{"busy"});
}

// A streaming writer fills the sibling itself; dropping it uncommitted leaves nothing behind.
TEST_F(AtomicWrite, PendingFileStreamsAndDiscards) {
    const int dir_fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    {
        auto pending = PendingFile::create_at(dir_fd);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->sibling_name().size(), 16u);
        ASSERT_TRUE(pending->write_all("abandoned"));
        EXPECT_EQ(names().size(), 1u);
    }
    EXPECT_TRUE(names().empty());
    {
        auto pending = PendingFile::create_at(dir_fd);
        ASSERT_TRUE(pending);
        ASSERT_TRUE(pending->write_all("one, "));
        ASSERT_EQ(::write(pending->fd(), "two", 3), 3);
        ASSERT_TRUE(pending->commit("joined.txt"));
    }
    ::close(dir_fd);
    EXPECT_EQ(read(m_folder / "joined.txt"), "one, two");
    EXPECT_EQ(names(), std::vector<std::string>{"joined.txt"});
}

} // namespace
} // namespace quorvel
