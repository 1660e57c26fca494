#pragma once

#include "base/executor.h"
#include "base/result.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <variant>
#include <vector>

namespace quorvel::shell {

// What a later launch hands to the running instance.
struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const Launch&) const = default;
};

// The outcome of `SingleInstanceGuard::acquire` for a later launch: the running instance has
// taken the launch over, and this process ends with status 0.
struct HandedOver {};

// One running instance per user and application.
//
// The running instance listens on a Unix-domain socket in a per-user folder and holds an
// flock()ed lock file beside it for the life of the process. A later launch finds the lock taken,
// connects, sends its arguments and working directory in one frame and waits for a one-byte
// acknowledgement. The kernel drops the lock when a process dies, so a socket file left behind by
// a crashed run is recognised as stale and replaced.
class SingleInstanceGuard {
  public:
    // How long a later launch waits for the running instance, first to answer the connection
    // (the winner of a simultaneous start may not have bound its socket yet) and then to
    // acknowledge the hand-over (the running instance may still be starting up).
    static constexpr std::chrono::milliseconds DEFAULT_ANSWER_TIMEOUT{5000};
    // How long the listener gives one connection to deliver its frame.
    static constexpr std::chrono::milliseconds FRAME_TIMEOUT{2000};

    // $XDG_RUNTIME_DIR/<app_id>/instance.sock, else <app_data_dir>/instance.sock. A relative or
    // empty XDG_RUNTIME_DIR counts as unset, as the XDG base-directory rules ask.
    static std::filesystem::path socket_path(std::string_view app_id,
                                             const std::filesystem::path& app_data_dir);

    // Becomes the running instance, or hands `launch` over to the running one. The socket's
    // folder is created (mode 0700) when missing. Fails when the running instance does not
    // answer within `answer_timeout`, or belongs to another user.
    [[nodiscard]] static Result<std::variant<std::unique_ptr<SingleInstanceGuard>, HandedOver>>
    acquire(const std::filesystem::path& socket_path, const Launch& launch,
            std::chrono::milliseconds answer_timeout = DEFAULT_ANSWER_TIMEOUT);

    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    // Stops the listener, removes the socket file and releases the lock.
    ~SingleInstanceGuard();

    // Each later launch reaches `on_launch` on a worker thread of `executor`. Launches that
    // arrive before this call wait in the socket's backlog. Call once; `executor` must outlive
    // the guard.
    void listen(quorvel::Executor& executor, std::function<void(Launch)> on_launch);

    const std::filesystem::path& path() const { return m_socket_path; }

  private:
    SingleInstanceGuard(std::filesystem::path socket_path, int listen_fd, int lock_fd, int wake_fd, dev_t dev,
                        ino_t ino);
    void serve(quorvel::Executor& executor, const std::function<void(Launch)>& on_launch);

    std::filesystem::path m_socket_path;
    int m_listen_fd = -1;
    int m_lock_fd = -1;
    int m_wake_fd = -1;
    dev_t m_socket_dev = 0;
    ino_t m_socket_ino = 0;
    std::thread m_listener;
};

// The hand-over frame. All integers are unsigned 32-bit little-endian:
//   body length, then the body: argument count, each argument as length + bytes, then the
//   working directory as length + bytes.
// Texts hold no NUL byte (none can come from a real command line); the working directory is empty
// or absolute. The whole frame is at most MAX_FRAME bytes.
inline constexpr std::size_t MAX_FRAME = 1 << 20;
[[nodiscard]] Result<std::string> encode_launch(const Launch& launch);
// Decodes one body (the bytes after the length); anything malformed is an error.
[[nodiscard]] Result<Launch> decode_launch(std::string_view body);

} // namespace quorvel::shell
