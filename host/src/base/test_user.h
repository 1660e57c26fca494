#pragma once

// For tests of permission rules: running a piece of a test as an ordinary user. Root may write a
// read-only file and read a folder without the read bit, so when the tests run as root (as they do
// in CI) the piece runs in a child process that has given up root for the user "nobody", a member
// of the groups the test names (a team that shares files, say).

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quorvel::test_user {

inline constexpr uid_t UNPRIVILEGED_ID = 65534;
// A group that the ordinary user may be made a member of, and another user, for files shared in a
// team. The kernel knows users and groups by number only: neither needs an entry anywhere.
inline constexpr gid_t SHARED_GROUP_ID = 4401;
inline constexpr uid_t OTHER_USER_ID = 4402;

inline bool running_as_root() {
    return ::geteuid() == 0;
}

// Gives `path` and everything below it to the user that `as_unprivileged_user` runs as, so that it
// may reach and change them. Nothing to do when the tests do not run as root.
inline void hand_to_unprivileged_user(const std::filesystem::path& path) {
    if (!running_as_root())
        return;
    (void)::lchown(path.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path)))
        return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        (void)::lchown(entry.path().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID);
}

// Runs `task` in a child process as the user `user` (with a group of the same number) instead of
// root, a member of `groups` besides its own, and gives the text it returned, or a text that says
// how the child failed. The task runs in a copy of this process: it reports through its result
// only, never through the test's assertions. Another user can be taken, and groups joined, only
// when the tests run as root; otherwise the task runs as the tests' own user.
inline std::string as_user(uid_t user, const std::function<std::string()>& task,
                           const std::vector<gid_t>& groups = {}) {
    int channel[2];
    if (::pipe(channel) != 0)
        return std::string("<pipe: ") + std::strerror(errno) + ">";
    const pid_t child = ::fork();
    if (child < 0)
        return std::string("<fork: ") + std::strerror(errno) + ">";
    if (child == 0) {
        ::close(channel[0]);
        std::string result;
        if (running_as_root() && (::setgroups(groups.size(), groups.data()) != 0 ||
                                  ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
            result = std::string("<cannot give up root: ") + std::strerror(errno) + ">";
        else
            result = task();
        for (size_t done = 0; done < result.size();) {
            const ssize_t n = ::write(channel[1], result.data() + done, result.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.append(buffer, static_cast<size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<child ended with status " + std::to_string(status) + ">";
    return result;
}

// `as_user` for the ordinary user "nobody", who saves and reads in the tests of permission rules.
inline std::string as_unprivileged_user(const std::function<std::string()>& task,
                                        const std::vector<gid_t>& groups = {}) {
    return as_user(UNPRIVILEGED_ID, task, groups);
}

} // namespace quorvel::test_user
