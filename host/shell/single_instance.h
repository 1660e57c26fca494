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
    // The launcher's proof that the user asked for this launch, which the running instance gives
    // to its window so that a desktop with focus-stealing prevention lets it come to the front:
    // the X11 startup-notification id from DESKTOP_STARTUP_ID (its "_TIME<n>" part is the time of
    // the click) and the Wayland activation token from XDG_ACTIVATION_TOKEN. Each is empty when
    // the launcher gave none, and otherwise passes `valid_startup_token`. The braces keep the
    // older two-member initialisations free of missing-initializer warnings.
    std::string startup_id{};
    std::string activation_token{};

    // This process's launch: `args` and `cwd` as given, and both tokens read from the
    // environment. A token that `valid_startup_token` refuses is left out, so that a broken
    // launcher costs only the raise, never the hand-over. Nothing is removed from the
    // environment. Call it before the toolkit opens the display, which may consume both
    // variables.
    [[nodiscard]] static Launch of_process(std::vector<std::string> args, std::string cwd);

    bool operator==(const Launch&) const = default;
};

// The longest startup id or activation token a launch carries. Real ones are far shorter; the
// limit only keeps a broken or hostile environment from growing the frame.
inline constexpr std::size_t MAX_STARTUP_TOKEN = 1024;

// Whether `token` can be handed over as a startup id or activation token: 1 to
// MAX_STARTUP_TOKEN bytes, each visible ASCII (0x21 to 0x7E). That is the form launchers give
// (names, numbers, '/', '-', "_TIME<n>"), and it keeps blanks, control characters, non-ASCII
// bytes and NUL bytes out of window properties and window-manager messages.
[[nodiscard]] bool valid_startup_token(std::string_view token);

// The outcome of `SingleInstanceGuard::acquire` for a later launch: the running instance has
// taken the launch over, and this process ends with status 0.
struct HandedOver {};

// One running instance per user and application.
//
// The running instance listens on a Unix-domain socket in a per-user folder and holds an
// flock()ed lock file beside it for the life of the process. A later launch finds the lock taken,
// connects, sends its launch in one frame and waits for a one-byte acknowledgement. The kernel
// drops the lock when a process dies, so a socket file left behind by a crashed run is recognised
// as stale and replaced.
//
// Both sides open the folder once (following a link at its last step only in the data folder)
// and go on only when what they opened is a folder of this user that nobody else may write in.
// Every later step works through that descriptor: the lock and the socket file are reached
// relative to it, and the socket is bound and connected under the name
// "/proc/self/fd/<n>/instance.sock", which the kernel resolves to the same folder. The address
// therefore has the same short length for any folder path, however long the home folder, and a
// folder swapped for a link after the check cannot redirect the socket.
//
// A folder that fails these checks never stops the start: the host tries the next of its places
// (`socket_places`), and runs without a guard when none will do.
class SingleInstanceGuard {
  public:
    // How long a later launch waits for the running instance, first to answer the connection
    // (the winner of a simultaneous start may not have bound its socket yet) and then to
    // acknowledge the hand-over (the running instance may still be starting up).
    static constexpr std::chrono::milliseconds DEFAULT_ANSWER_TIMEOUT{5000};
    // How long the listener gives one connection to deliver its frame.
    static constexpr std::chrono::milliseconds FRAME_TIMEOUT{2000};

    using Outcome = std::variant<std::unique_ptr<SingleInstanceGuard>, HandedOver>;

    // One place where the socket may live.
    struct SocketPlace {
        std::filesystem::path socket;
        // Whether a link in the folder's own place is followed. Users move the data folder to
        // another disk with a link, and what has to be private is the folder it leads to; every
        // other place must be a real folder.
        bool follow_link = false;
        // Whether missing folders above the socket's folder are created. The runtime folder and
        // the temporary folder belong to the system and are used only as they are.
        bool create_parents = true;

        bool operator==(const SocketPlace&) const = default;
    };

    // The places to try, in order: $XDG_RUNTIME_DIR/<app_id>, then `app_data_dir` (followed
    // when it is a link), then <$TMPDIR or /tmp>/<app_id>-<uid>. A relative or empty
    // XDG_RUNTIME_DIR or TMPDIR counts as unset, as the XDG base-directory rules ask; an empty or
    // relative `app_data_dir` (none could be found) is left out. Two launches in the same
    // environment get the same list, and so meet at the first place that is usable for both.
    static std::vector<SocketPlace> socket_places(std::string_view app_id,
                                                  const std::filesystem::path& app_data_dir);

    // Becomes the running instance at the first usable place of `places`, or hands `launch` over
    // to the instance running there. A place whose folder cannot be made private to this user,
    // or whose socket cannot be set up, is skipped with one line on standard error that says why
    // and what is tried next. When no place is usable the outcome is a null guard: this process
    // runs without one, and says so on standard error. Fails only over the instance found at the
    // first usable place: when it cannot be reached, does not answer within `answer_timeout`, or
    // belongs to another user.
    [[nodiscard]] static Result<Outcome>
    acquire_first(const std::vector<SocketPlace>& places, const Launch& launch,
                  std::chrono::milliseconds answer_timeout = DEFAULT_ANSWER_TIMEOUT);

    // Becomes the running instance, or hands `launch` over to the running one, at one place that
    // must be a real folder. The socket's folder is created (mode 0700) when missing, and
    // narrowed to 0700 when group or others may write in it. Fails when the folder is a link or
    // belongs to another user, when /proc is not mounted, when the running instance does not
    // answer within `answer_timeout`, or when it belongs to another user.
    [[nodiscard]] static Result<Outcome>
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
    // Why one place gave no outcome. `next_place` tells a problem of the place itself, after which
    // another place may still do, from one of the instance running there.
    struct Refusal {
        Error error;
        bool next_place = false;
    };
    static tl::expected<Outcome, Refusal> acquire_at(const SocketPlace& place, const Launch& launch,
                                                     std::chrono::milliseconds answer_timeout);

    SingleInstanceGuard(std::filesystem::path socket_path, int folder_fd, int listen_fd, int lock_fd,
                        int wake_fd, dev_t dev, ino_t ino);
    void serve(quorvel::Executor& executor, const std::function<void(Launch)>& on_launch);

    std::filesystem::path m_socket_path;
    int m_folder_fd = -1;
    int m_listen_fd = -1;
    int m_lock_fd = -1;
    int m_wake_fd = -1;
    dev_t m_socket_dev = 0;
    ino_t m_socket_ino = 0;
    std::thread m_listener;
};

// The hand-over frame. All integers are unsigned 32-bit little-endian:
//   body length, then the body: argument count, each argument as length + bytes, the working
//   directory as length + bytes, then the startup id and the activation token, each as
//   length + bytes (length 0 for none).
// Texts hold no NUL byte (none can come from a real command line); the working directory is empty
// or absolute; each token is empty or passes `valid_startup_token`. The whole frame is at most
// MAX_FRAME bytes. `encode_launch` refuses a launch that breaks these rules.
inline constexpr std::size_t MAX_FRAME = 1 << 20;
[[nodiscard]] Result<std::string> encode_launch(const Launch& launch);
// Decodes one body (the bytes after the length); a malformed body is an error. A token that
// fails `valid_startup_token` is dropped rather than failing the launch, which still deserves
// its raise; a body that ends after the working directory, as an older launcher sends it,
// decodes with no tokens.
[[nodiscard]] Result<Launch> decode_launch(std::string_view body);

} // namespace quorvel::shell
