#include "base/in_place_write.h"

#include "base/file_kind.h"
#include "base/save_steps.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

tl::unexpected<Error> system_error(int code) {
    return tl::unexpected(Error::from_errno(code));
}

// The copy's name says whose old body it holds, where the name leaves room for that.
std::string copy_name_for(std::string_view name) {
    const std::string tag = save_steps::random_tag();
    std::string named = "." + std::string(name) + "." + tag + ".old";
    return named.size() <= NAME_MAX ? named : "." + tag + ".old";
}

struct Copied {
    int error = 0;
    off_t length = 0;
};

// Copies `from` from its start to its end onto the start of `to`, in the kernel where it can,
// without moving either descriptor's offset.
Copied copy_body(int from, int to) {
    Copied copied;
    loff_t in = 0;
    loff_t out = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n == 0) {
            copied.length = in;
            return copied;
        }
        if (errno == EINTR)
            continue;
        // File systems that cannot copy in the kernel, and a file copied onto itself.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            break;
        copied.error = errno;
        return copied;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            copied.error = errno;
            return copied;
        }
        if (n == 0) {
            copied.length = in;
            return copied;
        }
        in += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t put = ::pwrite(to, buffer.data() + done, size_t(n - done), out);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                copied.error = errno;
                return copied;
            }
            done += put;
            out += put;
        }
    }
}

// Waits until no other in-place write holds the file (an open file description lock, which this
// process's own threads honour as other processes do), so that overlapping writes neither mix
// their bodies nor copy one another's half-written one. A file system that keeps no locks is
// written without.
void wait_for_other_writers(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &whole) != 0 && errno == EINTR) {
    }
}

} // namespace

Result<InPlaceWrite> InPlaceWrite::begin(int dir_fd, std::string_view name) {
    std::string target(name);
    // Looked at through a descriptor that cannot open it, then opened through that descriptor, so
    // that a named pipe, a socket or a device put at the name meanwhile is never opened itself.
    UniqueFd held(::openat(dir_fd, target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held)
        return system_error(errno);
    struct stat info {};
    if (::fstat(held.get(), &info) != 0)
        return system_error(errno);
    if (S_ISLNK(info.st_mode))
        return system_error(ELOOP);
    if (const int refusal = regular_file_refusal(info.st_mode))
        return system_error(refusal);
    const std::string own = "/proc/self/fd/" + std::to_string(held.get());
    UniqueFd file(::open(own.c_str(), O_RDWR | O_CLOEXEC));
    if (!file)
        return system_error(errno);
    held.reset();
    wait_for_other_writers(file.get());

    UniqueFd copy;
    std::string copy_name;
    for (int attempt = 0; !copy && attempt < save_steps::NAME_ATTEMPTS; ++attempt) {
        copy_name = copy_name_for(target);
        // Readable by the writer alone, who could read the file anyway.
        copy = UniqueFd(
            ::openat(dir_fd, copy_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy && errno != EEXIST)
            return system_error(errno);
    }
    if (!copy)
        return system_error(EEXIST);
    InPlaceWrite write(dir_fd, std::move(target), std::move(file), std::move(copy), std::move(copy_name));
    int code = copy_body(write.m_file.get(), write.m_copy.get()).error;
    if (code == 0)
        code = save_steps::flush(write.m_copy.get());
    if (code != 0) {
        // Nothing of the file was touched: only the copy goes.
        write.m_file.reset();
        write.remove_copy();
        return system_error(code);
    }
    // The copy's name is what a crash leaves the user; where the folder cannot be flushed, it
    // survives anything but a power loss.
    (void)save_steps::flush_folder(dir_fd);
    return write;
}

InPlaceWrite::InPlaceWrite(InPlaceWrite&& other) noexcept
    : m_dir_fd(other.m_dir_fd), m_name(std::move(other.m_name)), m_file(std::move(other.m_file)),
      m_copy(std::move(other.m_copy)), m_copy_name(std::exchange(other.m_copy_name, {})) {}

InPlaceWrite& InPlaceWrite::operator=(InPlaceWrite&& other) noexcept {
    if (this != &other) {
        undo();
        m_dir_fd = other.m_dir_fd;
        m_name = std::move(other.m_name);
        m_file = std::move(other.m_file);
        m_copy = std::move(other.m_copy);
        m_copy_name = std::exchange(other.m_copy_name, {});
    }
    return *this;
}

InPlaceWrite::~InPlaceWrite() {
    undo();
}

Result<void> InPlaceWrite::finish() {
    if (!m_file)
        return system_error(EBADF);
    const off_t length = ::lseek(m_file.get(), 0, SEEK_CUR);
    int code = length < 0 ? errno : 0;
    if (code == 0 && ::ftruncate(m_file.get(), length) != 0)
        code = errno;
    if (code == 0)
        code = save_steps::flush(m_file.get());
    if (code != 0) {
        undo();
        return system_error(code);
    }
    // Flushed, the file holds its new body whatever happens next; closing it lets the next writer
    // in.
    m_file.reset();
    remove_copy();
    return {};
}

void InPlaceWrite::undo() {
    if (!m_file)
        return;
    const Copied copied = copy_body(m_copy.get(), m_file.get());
    int code = copied.error;
    if (code == 0 && ::ftruncate(m_file.get(), copied.length) != 0)
        code = errno;
    if (code == 0)
        code = save_steps::flush(m_file.get());
    m_file.reset();
    if (code != 0) {
        const std::string text = Error::from_errno(code).text();
        std::fprintf(stderr, "quorvel: %s could not be put back as it was (%s); its old content is in %s\n",
                     m_name.c_str(), text.c_str(), m_copy_name.c_str());
        m_copy.reset();
        m_copy_name.clear();
        return;
    }
    remove_copy();
}

void InPlaceWrite::remove_copy() {
    m_copy.reset();
    if (m_copy_name.empty())
        return;
    // By name, but only the exclusive name made for this write in a folder held open.
    if (::unlinkat(m_dir_fd, m_copy_name.c_str(), 0) != 0 && errno != ENOENT) {
        const std::string text = Error::from_errno(errno).text();
        std::fprintf(stderr, "quorvel: the copy %s of the old content of %s could not be removed: %s\n",
                     m_copy_name.c_str(), m_name.c_str(), text.c_str());
    }
    m_copy_name.clear();
}

} // namespace quorvel
