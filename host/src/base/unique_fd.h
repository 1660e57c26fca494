#pragma once

// File descriptors: an owner that closes its descriptor, and writing a whole buffer to one.

#include <cstddef>
#include <string_view>
#include <utility>

namespace quorvel {

// An owned file descriptor, closed with its owner.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();
    // Closes at once and gives the error number of close(2) (0 when it succeeded), so that a
    // write error the file system reports only then is not lost.
    int close_now();

  private:
    int m_fd = -1;
};

// Writes all of `bytes` to `fd` at its current offset, going on after interrupted and short
// writes. Gives 0, or the error number of the write that failed.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

} // namespace quorvel
