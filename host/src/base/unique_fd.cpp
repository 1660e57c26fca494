/*
 * Owns one descriptor that can only be moved and releases it before closing, so no later reset
 * closes it again; also writes a whole buffer despite short writes.
 */
#include "base/unique_fd.h"

#include <cerrno>
#include <unistd.h>

namespace quorvel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check, reset would close the descriptor before release could hand it back.
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (m_fd >= 0)
        ::close(release());
}

int UniqueFd::close_now() {
    if (m_fd < 0)
        return 0;
    return ::close(release()) == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(put));
    }
    return 0;
}

} // namespace quorvel
