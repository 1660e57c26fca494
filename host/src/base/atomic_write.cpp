#include "base/atomic_write.h"

#include "base/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <utility>

namespace quorvel {

namespace {

tl::unexpected<Error> system_error(int code) {
    return tl::unexpected(Error::from_errno(code));
}

// ".qv-" + eight hexadecimal digits + ".tmp": 16 bytes, whatever the target's name.
std::string random_sibling_name() {
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        // Uniqueness comes from O_EXCL, not from the randomness: a weak value costs only a retry.
        static std::atomic<uint32_t> counter{0};
        value = static_cast<uint32_t>(::getpid()) * 2654435761u + counter.fetch_add(1);
    }
    std::string name = ".qv-";
    for (int shift = 28; shift >= 0; shift -= 4)
        name += "0123456789abcdef"[(value >> shift) & 0xF];
    name += ".tmp";
    return name;
}

// A file system that keeps nothing on stable storage (or cannot flush a folder) answers EINVAL;
// there is then nothing more to make durable.
int flush(int fd) {
    if (::fsync(fd) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

int flush_folder(int dir_fd) {
    // Opened anew because the caller's descriptor may be AT_FDCWD or an O_PATH one, and fsync
    // refuses those.
    const int folder = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno;
    const int code = flush(folder);
    ::close(folder);
    return code;
}

bool is_one_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

Result<PendingFile> PendingFile::create_at(int dir_fd, mode_t mode) {
    // A clash with another writer's sibling (or with a file someone planted) only means another
    // name; a handful of tries cannot all meet one with 2^32 names to choose from.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = random_sibling_name();
        const int fd =
            ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            return PendingFile(dir_fd, fd, std::move(name));
        if (errno != EEXIST)
            return system_error(errno);
    }
    return system_error(EEXIST);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : m_dir_fd(other.m_dir_fd), m_fd(std::exchange(other.m_fd, -1)), m_name(std::move(other.m_name)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_dir_fd = other.m_dir_fd;
        m_fd = std::exchange(other.m_fd, -1);
        m_name = std::move(other.m_name);
    }
    return *this;
}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() {
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    // By name, but only our own exclusive name in a folder we hold open; a failure leaves a hidden
    // file and nothing worse, and there is nobody left to tell.
    ::unlinkat(m_dir_fd, m_name.c_str(), 0);
}

Result<void> PendingFile::write_all(std::string_view bytes) {
    if (const int code = quorvel::write_all(m_fd, bytes); code != 0)
        return system_error(code);
    return {};
}

Result<void> PendingFile::commit(std::string_view name) {
    if (!is_one_component(name)) {
        discard();
        return system_error(EINVAL);
    }
    if (const int code = flush(m_fd); code != 0) {
        discard();
        return system_error(code);
    }
    // A delayed write error (a full disk on a network file system) can show up only at close.
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlinkat(m_dir_fd, m_name.c_str(), 0);
        return system_error(code);
    }
    const std::string target(name);
    if (::renameat(m_dir_fd, m_name.c_str(), m_dir_fd, target.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(m_dir_fd, m_name.c_str(), 0);
        return system_error(code);
    }
    if (const int code = flush_folder(m_dir_fd); code != 0)
        return system_error(code);
    return {};
}

Result<void> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes, mode_t mode) {
    auto pending = PendingFile::create_at(dir_fd, mode);
    if (!pending)
        return tl::unexpected(std::move(pending.error()));
    if (auto written = pending->write_all(bytes); !written)
        return written;
    return pending->commit(name);
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd)
        return system_error(errno);
    return replace_file_at(folder_fd.get(), target.filename().native(), bytes, mode);
}

} // namespace quorvel
