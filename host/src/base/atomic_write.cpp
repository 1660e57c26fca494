#include "base/atomic_write.h"

#include "base/file_attributes.h"
#include "base/file_kind.h"
#include "base/save_steps.h"
#include "base/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvel {

namespace {

tl::unexpected<Error> system_error(int code) {
    return tl::unexpected(Error::from_errno(code));
}

using save_steps::flush;
using save_steps::flush_folder;
using save_steps::NAME_ATTEMPTS;

// ".qv-" + eight hexadecimal digits + ".tmp": 16 bytes, whatever the target's name.
std::string random_sibling_name() {
    return "." + save_steps::random_tag() + ".tmp";
}

bool is_one_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// An unnamed file is named through its entry in /proc where the kernel does not let the process
// link the descriptor itself (`link_unnamed`); without /proc mounted the named sibling is used from
// the start.
bool unnamed_files_can_be_named() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

// Whether the process may write the existing file `name`, as opening it for writing ("fs.open")
// would find: gives 0 or the refusal's error number (EACCES for a read-only file, EPERM for an
// immutable one). Asked with the effective user, as the kernel asks for an open, so that access
// lists and root's rights count as they do there, without opening the file (which could wait on a
// pipe, wake a device or break a lease).
int writable(int dir_fd, const std::string& name, const struct stat& existing) {
    // The owner's write bit alone decides for the owner (an access list never narrows it), and root
    // may write anything; the flags that would still refuse them (immutable, append-only, a
    // read-only mount) refuse the rename over the file as well. The common case, a file of the
    // user's own, is decided without another system call.
    const uid_t user = ::geteuid();
    if (user == 0 || (user == existing.st_uid && (existing.st_mode & S_IWUSR)))
        return 0;
    return ::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Gives the unnamed file `fd` the name `sibling` in `dir_fd`: gives 0 or the error number. Linking
// the descriptor itself is the shorter way, but kernels before 6.10 allow it only to privileged
// processes; the way through its entry in /proc works for everyone.
int link_unnamed(int fd, int dir_fd, const std::string& sibling) {
    static std::atomic<bool> by_descriptor{true};
    if (by_descriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dir_fd, sibling.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM)
            return errno;
        by_descriptor.store(false, std::memory_order_relaxed);
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, link.c_str(), dir_fd, sibling.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Whether the new file `fd` can have the owner of the file it replaces, of which `existing` tells:
// always for a file of the process's own, and for another user's file only where the process may
// give the new file away, which an ordinary user may not (nor root, where a share maps it to
// nobody). A file system without owners may show the new file as the old one's all the same.
bool keeps_owner(int fd, const struct stat& existing) {
    if (existing.st_uid == ::geteuid() || ::fchown(fd, existing.st_uid, static_cast<gid_t>(-1)) == 0)
        return true;
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_uid == existing.st_uid;
}

} // namespace

Result<PendingFile> PendingFile::create_at(int dir_fd, std::string_view name, const ReplaceOptions& options) {
    if (!is_one_component(name))
        return system_error(EINVAL);
    std::string target(name);

    struct stat existing {};
    std::optional<FileAttributes> kept;
    if (::fstatat(dir_fd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(existing.st_mode)) {
            if (options.last_link == LastLink::Refuse)
                return system_error(ELOOP);
        } else {
            // A folder is not replaced, nor a named pipe, a socket or a device turned into a file.
            if (const int refusal = regular_file_refusal(existing.st_mode))
                return system_error(refusal);
            // Every name of the file must show the new body, not only the one renamed over.
            if (existing.st_nlink > 1)
                return in_place(dir_fd, std::move(target));
            if (const int code = writable(dir_fd, target, existing); code != 0)
                return system_error(code);
            kept = FileAttributes::of(dir_fd, target, existing);
        }
    } else if (errno != ENOENT || !options.create) {
        return system_error(errno);
    }

    // Made with bits that are never more open than the file it replaces, less the mask, even
    // where nothing more of that file can be carried over afterwards.
    const mode_t mode = kept ? kept->creation_bits() : options.new_file_mode;
    int fd = -1;
    std::string sibling;
    if (unnamed_files_can_be_named()) {
        fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // File systems without unnamed files refuse the flag in one of these ways.
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return system_error(errno);
    }
    for (int attempt = 0; fd < 0 && attempt < NAME_ATTEMPTS; ++attempt) {
        sibling = random_sibling_name();
        fd = ::openat(dir_fd, sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return system_error(errno);
    }
    if (fd < 0)
        return system_error(EEXIST);

    PendingFile pending(dir_fd, target, fd, std::move(sibling));
    if (kept) {
        // The owner would lose the file: it is written in place instead, and the new file goes
        // before anything is written to it.
        if (!keeps_owner(fd, existing)) {
            pending.discard();
            return in_place(dir_fd, std::move(target));
        }
        pending.m_not_kept = kept->give_to(fd);
    }
    return pending;
}

Result<PendingFile> PendingFile::in_place(int dir_fd, std::string target) {
    auto write = InPlaceWrite::begin(dir_fd, target);
    if (!write)
        return tl::unexpected(std::move(write.error()));
    return PendingFile(dir_fd, std::move(target), std::move(*write));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : m_dir_fd(other.m_dir_fd), m_target(std::move(other.m_target)), m_fd(std::exchange(other.m_fd, -1)),
      m_sibling(std::move(other.m_sibling)), m_not_kept(std::move(other.m_not_kept)),
      m_in_place(std::exchange(other.m_in_place, std::nullopt)) {
    other.m_sibling.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_dir_fd = other.m_dir_fd;
        m_target = std::move(other.m_target);
        m_fd = std::exchange(other.m_fd, -1);
        m_sibling = std::move(other.m_sibling);
        other.m_sibling.clear();
        m_not_kept = std::move(other.m_not_kept);
        m_in_place = std::exchange(other.m_in_place, std::nullopt);
    }
    return *this;
}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() {
    // A file written in place is put back as it was.
    m_in_place.reset();
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    // By name, but only our own exclusive name in a folder we hold open; a failure leaves a hidden
    // file and nothing worse, and there is nobody left to tell. An unnamed file is gone with its
    // descriptor.
    if (!m_sibling.empty())
        ::unlinkat(m_dir_fd, m_sibling.c_str(), 0);
    m_sibling.clear();
}

Result<void> PendingFile::write_all(std::string_view bytes) {
    if (const int code = quorvel::write_all(fd(), bytes); code != 0)
        return system_error(code);
    return {};
}

Result<void> PendingFile::commit() {
    if (m_in_place) {
        auto finished = m_in_place->finish();
        m_in_place.reset();
        return finished;
    }
    if (m_fd < 0)
        return system_error(EBADF);
    if (const int code = flush(m_fd); code != 0) {
        discard();
        return system_error(code);
    }
    if (m_sibling.empty()) {
        // The name is given only now, so that the window in which a killed process leaves a file
        // behind is this link and the rename below, not the whole write.
        int code = EEXIST;
        for (int attempt = 0; code == EEXIST && attempt < NAME_ATTEMPTS; ++attempt) {
            std::string sibling = random_sibling_name();
            code = link_unnamed(m_fd, m_dir_fd, sibling);
            if (code == 0)
                m_sibling = std::move(sibling);
        }
        if (code != 0) {
            discard();
            return system_error(code);
        }
    }
    // A delayed write error (a full disk on a network file system) can show up only at close.
    if (::close(std::exchange(m_fd, -1)) != 0) {
        const int code = errno;
        discard();
        return system_error(code);
    }
    if (::renameat(m_dir_fd, m_sibling.c_str(), m_dir_fd, m_target.c_str()) != 0) {
        const int code = errno;
        discard();
        return system_error(code);
    }
    m_sibling.clear();
    // Said only once the file is in place, and said once, however much was not carried over.
    if (!m_not_kept.empty())
        std::fprintf(stderr, "quorvel: %s was replaced without %s; it grants no one more than before\n",
                     m_target.c_str(), m_not_kept.c_str());
    // The target holds the new body now, and the caller must hear so: a failure from here on only
    // means the new name might not survive a power loss.
    if (const int code = flush_folder(m_dir_fd); code != 0) {
        const std::string text = Error::from_errno(code).text();
        std::fprintf(stderr, "quorvel: %s was replaced, but its folder could not be flushed: %s\n",
                     m_target.c_str(), text.c_str());
    }
    return {};
}

Result<void> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                             const ReplaceOptions& options) {
    auto pending = PendingFile::create_at(dir_fd, name, options);
    if (!pending)
        return tl::unexpected(std::move(pending.error()));
    if (auto written = pending->write_all(bytes); !written)
        return written;
    return pending->commit();
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const ReplaceOptions& options) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // Open for reading where that is allowed, so that the folder is flushed through this same
    // descriptor; a folder that may be written but not read is held by path only.
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd && errno == EACCES)
        folder_fd = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd)
        return system_error(errno);
    return replace_file_at(folder_fd.get(), target.filename().native(), bytes, options);
}

} // namespace quorvel
