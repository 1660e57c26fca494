#include "files/beneath.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace quorvel::files {

namespace {

// Links followed in a row before a path counts as a loop, as the kernel's own limit.
constexpr int MAX_LINKS = 40;
// openat2 answers EAGAIN when a rename elsewhere raced its handling of ".."; it is tried again
// this many times.
constexpr int MAX_RETRIES = 64;

std::atomic<bool> g_walk_forced{false};
// Set once the kernel has answered ENOSYS: it never gains openat2 while the process runs.
std::atomic<bool> g_no_openat2{false};

SystemResult<UniqueFd> from_call(int fd) {
    if (fd < 0)
        return tl::unexpected(errno);
    return UniqueFd(fd);
}

std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            names.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The target of the link `name` in `folder` ("" for a link opened itself with O_PATH|O_NOFOLLOW).
// Fails with EINVAL when it is not a link.
SystemResult<std::string> link_target(int folder, const char* name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length < 0)
        return tl::unexpected(errno);
    target.resize(static_cast<size_t>(length));
    return target;
}

// The kernel's own resolution. Gives ENOSYS where openat2 is missing.
SystemResult<UniqueFd> open_with_openat2(int folder_fd, std::string_view relative, int flags, mode_t mode,
                                         FollowLast follow) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | (follow == FollowLast::No ? O_NOFOLLOW : 0));
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, folder_fd, path.c_str(), &how, sizeof how);
        if (fd >= 0)
            return UniqueFd(static_cast<int>(fd));
        if ((errno != EAGAIN && errno != EINTR) || attempt == MAX_RETRIES)
            return tl::unexpected(errno);
    }
}

// The same resolution by hand: every name is opened beneath the folder reached so far without
// following a link, a link's target is read and walked in its place, and ".." goes back to the
// folder this walk came from, never above the start. Each folder on the way is held open, so a
// name swapped behind the walk cannot change where it is.
SystemResult<UniqueFd> open_by_walking(int folder_fd, std::string_view relative, int flags, mode_t mode,
                                       FollowLast follow) {
    std::vector<UniqueFd> folders; // below `folder_fd`, deepest last
    auto current = [&] { return folders.empty() ? folder_fd : folders.back().get(); };
    std::deque<std::string> pending;
    for (std::string& name : split_names(relative))
        pending.push_back(std::move(name));
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            if (folders.empty())
                return tl::unexpected(EXDEV);
            folders.pop_back();
            continue;
        }
        const bool last = pending.empty();
        // An exclusive create never follows a link in the last place, as open(2) does not.
        const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
        if (last && (follow == FollowLast::No || exclusive))
            return from_call(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
        auto probe = from_call(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!probe && !(last && probe.error() == ENOENT && (flags & O_CREAT) != 0))
            return tl::unexpected(probe.error());
        struct stat info {};
        if (probe && ::fstat(probe->get(), &info) != 0)
            return tl::unexpected(errno);
        if (probe && S_ISLNK(info.st_mode)) {
            if (++links > MAX_LINKS)
                return tl::unexpected(ELOOP);
            auto target = link_target(probe->get(), "");
            if (!target)
                return tl::unexpected(target.error());
            if (target->empty())
                return tl::unexpected(ENOENT);
            if (target->front() == '/')
                return tl::unexpected(EXDEV);
            std::vector<std::string> names = split_names(*target);
            pending.insert(pending.begin(), names.begin(), names.end());
            continue;
        }
        if (last) {
            auto opened = from_call(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
            // A link put in its place since the probe: walk again from this name.
            if (!opened && opened.error() == ELOOP && ++links <= MAX_LINKS) {
                pending.push_front(name);
                continue;
            }
            return opened;
        }
        if (!S_ISDIR(info.st_mode))
            return tl::unexpected(ENOTDIR);
        folders.push_back(std::move(*probe));
    }
    // The path ended on a folder already reached ("", ".", "..").
    return from_call(::openat(current(), ".", flags | O_CLOEXEC, mode));
}

} // namespace

SystemResult<UniqueFd> open_beneath(int folder_fd, std::string_view relative, int flags, mode_t mode,
                                    FollowLast follow) {
    if (relative.find('\0') != std::string_view::npos)
        return tl::unexpected(EINVAL);
    if (!g_walk_forced.load(std::memory_order_relaxed) && !g_no_openat2.load(std::memory_order_relaxed)) {
        auto opened = open_with_openat2(folder_fd, relative, flags, mode, follow);
        if (opened || opened.error() != ENOSYS)
            return opened;
        g_no_openat2.store(true, std::memory_order_relaxed);
    }
    return open_by_walking(folder_fd, relative, flags, mode, follow);
}

SystemResult<FolderAndName> open_parent_beneath(int folder_fd, std::string_view relative, int flags,
                                                FollowLast follow) {
    std::string path(relative);
    for (int links = 0;; ++links) {
        const size_t slash = path.find_last_of('/');
        const std::string_view folder =
            slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || name == "." || name == "..")
            return tl::unexpected(EISDIR);
        auto opened = open_beneath(folder_fd, folder, flags | O_DIRECTORY);
        if (!opened)
            return tl::unexpected(opened.error());
        if (follow == FollowLast::No)
            return FolderAndName{std::move(*opened), std::move(name)};
        // A link in the last place: its target, read from the folder just opened, is walked
        // from the start again, so ".." in it is judged where the link really lies.
        auto target = link_target(opened->get(), name.c_str());
        if (!target) {
            if (target.error() == EINVAL || target.error() == ENOENT) // not a link, or nothing there yet
                return FolderAndName{std::move(*opened), std::move(name)};
            return tl::unexpected(target.error());
        }
        if (target->empty() || target->front() == '/')
            return tl::unexpected(target->empty() ? ENOENT : EXDEV);
        if (links == MAX_LINKS)
            return tl::unexpected(ELOOP);
        path = folder.empty() ? *target : std::string(folder) + "/" + *target;
    }
}

SystemResult<UniqueFd> open_without_links(const std::string& absolute, int flags, mode_t mode) {
    if (absolute.empty() || absolute.front() != '/' || absolute.find('\0') != std::string::npos)
        return tl::unexpected(EINVAL);
    if (g_walk_forced.load(std::memory_order_relaxed) || g_no_openat2.load(std::memory_order_relaxed))
        return tl::unexpected(ENOSYS);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, absolute.c_str(), &how, sizeof how);
        if (fd >= 0)
            return UniqueFd(static_cast<int>(fd));
        if (errno == ENOSYS)
            g_no_openat2.store(true, std::memory_order_relaxed);
        if ((errno != EAGAIN && errno != EINTR) || attempt == MAX_RETRIES)
            return tl::unexpected(errno);
    }
}

SystemResult<UniqueFd> open_folder_without_links(const std::string& absolute) {
    auto opened = open_without_links(absolute, O_PATH | O_DIRECTORY);
    if (opened || opened.error() != ENOSYS)
        return opened;
    // Each name is opened without following it and looked at before the walk goes on from it.
    auto current = from_call(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : split_names(absolute)) {
        if (!current)
            break;
        auto next = from_call(::openat(current->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return next;
        struct stat info {};
        if (::fstat(next->get(), &info) != 0)
            return tl::unexpected(errno);
        if (S_ISLNK(info.st_mode))
            return tl::unexpected(ELOOP);
        if (!S_ISDIR(info.st_mode))
            return tl::unexpected(ENOTDIR);
        current = std::move(next);
    }
    return current;
}

SystemResult<RegularFile> regular_file(UniqueFd fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return tl::unexpected(errno);
    if (const int refusal = regular_file_refusal(info.st_mode))
        return tl::unexpected(refusal);
    return RegularFile{std::move(fd), info};
}

SystemResult<RegularFile> open_regular_beneath(int folder_fd, std::string_view relative, int flags,
                                               mode_t mode) {
    const bool creates = (flags & O_CREAT) != 0;
    auto made = [&](int extra) -> SystemResult<RegularFile> {
        auto opened = open_beneath(folder_fd, relative, flags | extra, mode);
        if (!opened)
            return tl::unexpected(opened.error());
        return regular_file(std::move(*opened));
    };
    if (creates && (flags & O_EXCL) != 0)
        return made(0);
    auto found = open_beneath(folder_fd, relative, O_PATH);
    if (!found && found.error() == ENOENT && creates) {
        auto created = made(O_EXCL);
        if (created || created.error() != EEXIST)
            return created;
        // Something was put at the name meanwhile, or the name is a link to a file that does not
        // exist yet, which an exclusive create never follows. It is looked at again; the link's
        // file is made as open(2) would make it, without waiting, and checked once it is open.
        found = open_beneath(folder_fd, relative, O_PATH);
        if (!found && found.error() == ENOENT)
            return made(O_NONBLOCK);
    }
    if (!found)
        return tl::unexpected(found.error());
    struct stat info {};
    if (::fstat(found->get(), &info) != 0)
        return tl::unexpected(errno);
    if (const int refusal = regular_file_refusal(info.st_mode))
        return tl::unexpected(refusal);
    // The O_PATH descriptor holds this very file; opening it again through its entry in /proc
    // cannot reach another one, whatever is renamed meanwhile.
    char own[64];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", found->get());
    auto opened = from_call(::open(own, (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC));
    if (!opened)
        return tl::unexpected(opened.error());
    return RegularFile{std::move(*opened), info};
}

void force_name_walk(bool on) {
    g_walk_forced.store(on, std::memory_order_relaxed);
}

} // namespace quorvel::files
