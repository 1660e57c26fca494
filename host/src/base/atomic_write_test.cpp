#include "base/atomic_write.h"
#include "base/file_attributes.h"
#include "base/test_attributes.h"
#include "base/test_user.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test_attributes::identity_of;
using test_attributes::names_in;

constexpr ReplaceOptions AS_NAMED{.last_link = LastLink::Replace};

// A real child process writes `mebibytes` MiB of a new body for `name` in `folder` and is killed
// with SIGKILL while the save is unfinished. Gives the child's wait status; a child that could not
// start writing ends with status 1 instead of the signal.
int kill_mid_write(const fs::path& folder, const char* name, int mebibytes) {
    const std::string chunk(1 << 20, 'n');
    int started[2];
    if (::pipe(started) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        ::close(started[0]);
        const int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        auto pending = PendingFile::create_at(dir_fd, name, AS_NAMED);
        for (int written = 0; pending && written < mebibytes; ++written) {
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
    if (::read(started[0], &signal_byte, 1) == 1)
        ::kill(child, SIGKILL);
    ::close(started[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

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
    std::vector<std::string> names() const { return test_attributes::names_in(m_folder); }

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
        if (row.given_away) {
            ASSERT_EQ(::chown(file.c_str(), test_user::UNPRIVILEGED_ID, test_user::UNPRIVILEGED_ID), 0);
        }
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

// ---- What describes a replaced file: group, access list, user attributes ------------------------

// Makes every later fsetxattr(2) of this process fail with EOPNOTSUPP, as on a file system that can
// show an access list but not give one to a new file. For a child process only; false where the
// kernel refuses the filter.
bool refuse_setting_attributes() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsetxattr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = sizeof filter / sizeof filter[0];
    program.filter = filter;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `work` with the standard error stream caught, and gives what it wrote there. For a child
// process only: the stream is not given back.
std::string standard_error_of(const std::function<void()>& work) {
    const int caught = ::memfd_create("stderr", MFD_CLOEXEC);
    if (caught < 0 || ::dup2(caught, STDERR_FILENO) < 0)
        return "<cannot catch the standard error stream>";
    work();
    std::fflush(stderr);
    std::string text(1 << 12, '\0');
    const ssize_t length = ::pread(caught, text.data(), text.size(), 0);
    text.resize(length > 0 ? size_t(length) : 0);
    return text;
}

// A file shared in a team is replaced by the ordinary user, as a member of the team or not, with the
// setting of attributes refused or not. Whatever comes over, the new file is described as the old
// one was; whatever cannot, the new file grants no one more than the old one did, and the save
// succeeds with one line on the standard error stream. Another user's file is written in place and
// keeps everything. Root's files, groups and access lists are set up as root; the replacement runs
// as the ordinary user.
TEST_F(AtomicWrite, AReplacedFileKeepsItsGroupAccessListAndAttributes) {
    if (const auto reason = test_attributes::cannot_test_in(m_folder))
        GTEST_SKIP() << *reason;
    const std::string me = std::to_string(test_user::UNPRIVILEGED_ID);
    const std::string team = std::to_string(test_user::SHARED_GROUP_ID);
    const std::string other = std::to_string(test_user::OTHER_USER_ID);
    const std::string comment = " user.xdg.comment=akta zespołu";
    struct Row {
        std::string name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string access_list;    // setfacl -m entries; empty: none
        std::string folder_default; // the folder's default list; empty: none
        bool in_team;
        bool setting_refused;
        std::string after;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"a team's file keeps its group", test_user::UNPRIVILEGED_ID, test_user::SHARED_GROUP_ID, 0664, "",
         "", true, false, me + ":" + team + " 0664 | user::rw- group::rw- other::r-- |" + comment, ""},
        {"where the group cannot be kept, its class gets no more than others had", test_user::UNPRIVILEGED_ID,
         test_user::SHARED_GROUP_ID, 0676, "", "", false, false,
         me + ":" + me + " 0666 | user::rw- group::rw- other::rw- |" + comment,
         "quorvel: a.txt was replaced without its group " + team + "; it grants no one more than before\n"},
        {"an access list narrower than its mask comes over as it was", test_user::UNPRIVILEGED_ID,
         test_user::SHARED_GROUP_ID, 0644, "u:" + other + ":rw,g::r,m::rw", "", true, false,
         me + ":" + team + " 0664 | user::rw- user:" + other + ":rw- group::r-- mask::rw- other::r-- |" +
             comment,
         ""},
        {"a member saves another user's file in place: it stays as it was", 0, test_user::SHARED_GROUP_ID,
         0640, "u:" + other + ":r,g::rw,m::rw,o::-", "", true, false,
         test_attributes::team_file_after_a_member_replaced_it(), ""},
        {"a list that cannot be set leaves bits no wider than the list's entries", test_user::UNPRIVILEGED_ID,
         test_user::SHARED_GROUP_ID, 0644, "u:" + other + ":rw,g::r,m::rw", "", true, true,
         me + ":" + team + " 0644 | user::rw- group::r-- other::r-- |",
         "quorvel: a.txt was replaced without its access list (Operation not supported (os error 95)); its "
         "attribute user.xdg.comment (Operation not supported (os error 95)); it grants no one more than "
         "before\n"},
        {"a folder's default list is not given to a file that had none", test_user::UNPRIVILEGED_ID,
         test_user::UNPRIVILEGED_ID, 0640, "", "u:" + other + ":rwx", false, false,
         me + ":" + me + " 0640 | user::rw- group::r-- other::--- |" + comment, ""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const fs::path folder = m_folder / std::to_string(i);
        fs::create_directory(folder);
        const fs::path file = folder / "a.txt";
        std::ofstream(file) << "stare";
        test_user::hand_to_unprivileged_user(m_folder);
        ASSERT_EQ(::chown(file.c_str(), row.owner, row.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
        if (!row.access_list.empty()) {
            ASSERT_EQ(test_attributes::set_access_list(file, row.access_list), "");
        }
        ASSERT_EQ(test_attributes::set_user_attribute(file, "user.xdg.comment", "akta zespołu"), "");
        if (!row.folder_default.empty()) {
            ASSERT_EQ(test_attributes::set_access_list(folder, row.folder_default, true), "");
        }

        const std::vector<gid_t> groups =
            row.in_team ? std::vector<gid_t>{test_user::SHARED_GROUP_ID} : std::vector<gid_t>{};
        const std::string answer = test_user::as_unprivileged_user(
            [&] {
                if (row.setting_refused && !refuse_setting_attributes())
                    return std::string("<no system call filter>");
                std::string result;
                const std::string logged = standard_error_of([&] {
                    const auto written = replace_file(file, "nowe", AS_NAMED);
                    result = written ? "written" : written.error().text();
                });
                return result + " | " + logged;
            },
            groups);
        if (answer == "<no system call filter>")
            GTEST_SKIP() << "the kernel refuses a system call filter, which stands in for a file system "
                            "that cannot set attributes";
        EXPECT_EQ(answer, "written | " + row.logged);
        EXPECT_EQ(read(file), "nowe");
        EXPECT_EQ(test_attributes::describe(file), row.after);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"a.txt"});
    }
}

// A new file that the process could not give to the replaced file's owner never takes its
// set-user-ID and set-group-ID bits, which would run it with the rights of whoever made it.
TEST_F(AtomicWrite, ANewOwnerNeverGetsTheSetIdBits) {
    if (!test_user::running_as_root())
        GTEST_SKIP() << "giving a file to another user needs root";
    const fs::path program = m_folder / "program";
    std::ofstream(program) << "#!/bin/sh\n";
    test_user::hand_to_unprivileged_user(m_folder);
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(program.c_str(), 06777), 0);
    const std::string answer = test_user::as_unprivileged_user([&] {
        struct stat info {};
        if (::stat(program.c_str(), &info) != 0)
            return std::string("<cannot look at the file>");
        const FileAttributes attributes = FileAttributes::of(AT_FDCWD, program.string(), info);
        const UniqueFd made(::open((m_folder / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                   attributes.creation_bits()));
        if (!made)
            return std::string("<cannot make a file>");
        (void)attributes.give_to(made.get());
        struct stat given {};
        if (::fstat(made.get(), &given) != 0)
            return std::string("<cannot look at the new file>");
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(given.st_mode & 07777));
        return std::to_string(given.st_uid) + " " + mode;
    });
    EXPECT_EQ(answer, std::to_string(test_user::UNPRIVILEGED_ID) + " 0777");
}

// ---- Written in place: a file with two names --------------------------------------------------

// A file with two names is written in place: both names show the new body, the file is the one it
// was, and nothing else is left in the folder, also where the name is too long to be part of the
// copy's name. A rename used to give the one name a new file and leave the other with the old body.
TEST_F(AtomicWrite, AFileWithTwoNamesIsWrittenInPlace) {
    for (const std::string& name : {std::string("a.txt"), std::string(255, 'n')}) {
        SCOPED_TRACE(name.size());
        std::ofstream(m_folder / name) << "old, longer content";
        fs::create_hard_link(m_folder / name, m_folder / "second");
        const std::string before = identity_of(m_folder / name);
        const auto written = replace_file(m_folder / name, "new", AS_NAMED);
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(read(m_folder / name), "new");
        EXPECT_EQ(read(m_folder / "second"), "new");
        EXPECT_EQ(identity_of(m_folder / name), before);
        EXPECT_EQ(names().size(), 2u);
        fs::remove(m_folder / name);
        fs::remove(m_folder / "second");
    }
}

// A file with two names is written in place by the ordinary user. Where a step fails, the file is
// as it was under both names and no copy of its old body stays beside it: where the copy cannot be
// made (no write access to the folder, a file that may not be read), the file is never touched;
// where the body outgrows the file-size limit half-way, the old body is put back.
TEST_F(AtomicWrite, AFailedInPlaceWriteLeavesTheFileAsItWas) {
    struct Row {
        std::string name;
        mode_t file_mode;
        mode_t folder_mode;
        rlim_t size_limit;
        std::string error;
    };
    const Row rows[] = {
        {"the body outgrows the file-size limit", 0644, 0755, 1024, "File too large (os error 27)"},
        {"the folder may not be written", 0644, 0555, RLIM_INFINITY, "Permission denied (os error 13)"},
        {"the file may be written but not read", 0200, 0755, RLIM_INFINITY,
         "Permission denied (os error 13)"},
    };
    const std::string old_body(100, 'o');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = m_folder / "teczka";
        fs::create_directory(folder);
        std::ofstream(folder / "a.txt") << old_body;
        fs::create_hard_link(folder / "a.txt", folder / "b.txt");
        test_user::hand_to_unprivileged_user(m_folder);
        ASSERT_EQ(::chmod((folder / "a.txt").c_str(), row.file_mode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);
        const std::string before = identity_of(folder / "a.txt");

        const std::string answer = test_user::as_unprivileged_user([&] {
            if (row.size_limit != RLIM_INFINITY) {
                std::signal(SIGXFSZ, SIG_IGN);
                const struct rlimit limit = {row.size_limit, row.size_limit};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return std::string("<cannot limit the file size>");
            }
            const auto written = replace_file(folder / "a.txt", std::string(4096, 'n'), AS_NAMED);
            return written ? std::string("written") : written.error().text();
        });
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(answer, row.error);
        EXPECT_EQ(read(folder / "a.txt"), old_body);
        EXPECT_EQ(read(folder / "b.txt"), old_body);
        EXPECT_EQ(identity_of(folder / "b.txt"), before);
        EXPECT_EQ(names_in(folder), (std::vector<std::string>{"a.txt", "b.txt"}));
        fs::remove_all(folder);
    }
}

// Two threads write bodies of their own, of different lengths, into one file with two names, as
// closely together as two threads allow. Each write succeeds, and afterwards both names show one of
// the two bodies, whole (not one cut to the other's length, nor grown by it), with no copy left
// beside them. A fixed number of rounds, with bodies just large enough that the two writes overlap.
TEST_F(AtomicWrite, OverlappingInPlaceWritesLeaveOneWholeBody) {
    constexpr int ROUNDS = 20;
    const std::string bodies[2] = {std::string(1 << 20, 'a'), std::string(1 << 18, 'b')};
    std::ofstream(m_folder / "a.txt") << "old";
    fs::create_hard_link(m_folder / "a.txt", m_folder / "b.txt");
    int untruthful = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::atomic<int> ready = 0;
        bool written[2] = {false, false};
        std::vector<std::thread> writers;
        for (int i = 0; i < 2; ++i) {
            writers.emplace_back([&, i] {
                ++ready;
                while (ready.load() < 2) {
                }
                written[i] = replace_file(m_folder / "a.txt", bodies[i], AS_NAMED).has_value();
            });
        }
        for (auto& writer : writers)
            writer.join();
        const std::string content = read(m_folder / "b.txt");
        const bool whole = content == bodies[0] || content == bodies[1];
        const bool alone = names() == std::vector<std::string>{"a.txt", "b.txt"};
        if (!written[0] || !written[1] || !whole || read(m_folder / "a.txt") != content || !alone)
            ++untruthful;
    }
    EXPECT_EQ(untruthful, 0) << "of " << ROUNDS << " rounds";
}

// A real child process writes part of a large body into a file with two names and is killed with
// SIGKILL before it is done. Beside the file stays a hidden copy of its old body, whole, under a
// name that says whose it is.
TEST_F(AtomicWrite, AWriterKilledMidWriteInPlaceLeavesTheOldBodyBeside) {
    std::ofstream(m_folder / "a.txt") << "old";
    fs::create_hard_link(m_folder / "a.txt", m_folder / "b.txt");
    const int status = kill_mid_write(m_folder, "a.txt", 2);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child never started writing";

    const std::vector<std::string> left = names();
    ASSERT_EQ(left.size(), 3u);
    const std::string& copy = left[0];
    EXPECT_TRUE(copy.starts_with(".a.txt.qv-") && copy.ends_with(".old")) << copy;
    EXPECT_EQ(read(m_folder / copy), "old");
    EXPECT_EQ((std::vector<std::string>{left[1], left[2]}), (std::vector<std::string>{"a.txt", "b.txt"}));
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
    for (const fs::path& folder : folders) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(folder.string() + ", round " + std::to_string(round));
            std::ofstream(folder / "target.bin") << "old";
            // Some mebibytes in (a different number each round) the save stays unfinished until the
            // kill arrives.
            const int status = kill_mid_write(folder, "target.bin", 2 + round);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "the child never started writing";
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
