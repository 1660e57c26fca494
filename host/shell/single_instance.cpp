#include "shell/single_instance.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace quorvel::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* SOCKET_NAME = "instance.sock";
constexpr const char* LOCK_NAME = "instance.lock";
constexpr std::uint8_t ACK = 1;
constexpr int BACKLOG = 16;
// How often a later launch looks again while the lock holder has not bound its socket yet.
constexpr std::chrono::milliseconds RETRY_PAUSE{10};

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    explicit operator bool() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

Error os_error(const std::string& what, int code) {
    return Error(what + ": " + Error::from_errno(code).text());
}

tl::unexpected<Error> fail_os(const std::string& what, int code) {
    return tl::unexpected(os_error(what, code));
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

// Reads exactly `size` bytes from a non-blocking socket before the deadline. False on end of
// stream, error or timeout.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0)
            return false;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(fd, POLLIN, deadline))
            return false;
    }
    return true;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: a peer that has gone away must not raise SIGPIPE in this process.
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(fd, POLLOUT, deadline))
            return false;
    }
    return true;
}

// Accepts only a peer running as the same user as this process.
bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return false;
    return credentials.uid == ::geteuid();
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t get_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return fail("the instance socket path is too long for a Unix socket: " + text);
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

// Creates the socket's folder, readable by its owner only, with any missing ancestors.
Result<void> ensure_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.has_parent_path())
        std::filesystem::create_directories(folder.parent_path(), error);
    if (error)
        return fail_os("cannot create the folder " + folder.parent_path().native(), error.value());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail_os("cannot create the folder " + folder.native(), errno);
    return {};
}

enum class Contact { Stale, Busy, HandedOver };

// One attempt to reach a running instance and hand `launch` over.
//   Stale: nothing listens on the socket (no file, or a file left by a dead process).
//   Busy: something may be there but did not take the launch yet; look again later.
Result<Contact> try_hand_over(const sockaddr_un& address, const Launch& launch, Clock::time_point deadline) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail_os("cannot create a socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        switch (errno) {
        case ENOENT:
        case ECONNREFUSED:
            return Contact::Stale;
        case EAGAIN:
        case EINTR:
            return Contact::Busy;
        default:
            return fail_os("cannot reach the running instance", errno);
        }
    }
    // The launch's arguments go to no one but the same user.
    if (!peer_is_same_user(fd.get()))
        return fail("the instance socket belongs to another user");
    auto frame = encode_launch(launch);
    if (!frame)
        return tl::unexpected(std::move(frame.error()));
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    char ack = 0;
    if (!write_all(fd.get(), *frame, deadline) || !read_exact(fd.get(), &ack, 1, deadline) ||
        static_cast<std::uint8_t>(ack) != ACK)
        return Contact::Busy;
    return Contact::HandedOver;
}

std::optional<Launch> receive_launch(int fd) {
    if (!peer_is_same_user(fd))
        return std::nullopt;
    auto deadline = Clock::now() + SingleInstanceGuard::FRAME_TIMEOUT;
    char header[4];
    if (!read_exact(fd, header, sizeof header, deadline))
        return std::nullopt;
    std::uint32_t length = get_u32(std::string_view(header, sizeof header));
    if (length > MAX_FRAME - sizeof header)
        return std::nullopt;
    std::string body(length, '\0');
    if (!read_exact(fd, body.data(), body.size(), deadline))
        return std::nullopt;
    auto launch = decode_launch(body);
    if (!launch)
        return std::nullopt;
    return std::move(*launch);
}

} // namespace

std::filesystem::path SingleInstanceGuard::socket_path(std::string_view app_id,
                                                       const std::filesystem::path& app_data_dir) {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir && runtime_dir[0] == '/')
        return std::filesystem::path(runtime_dir) / std::string(app_id) / SOCKET_NAME;
    return app_data_dir / SOCKET_NAME;
}

Result<std::variant<std::unique_ptr<SingleInstanceGuard>, HandedOver>>
SingleInstanceGuard::acquire(const std::filesystem::path& socket_path, const Launch& launch,
                             std::chrono::milliseconds answer_timeout) {
    using Outcome = std::variant<std::unique_ptr<SingleInstanceGuard>, HandedOver>;
    auto address = socket_address(socket_path);
    if (!address)
        return tl::unexpected(std::move(address.error()));
    auto folder = socket_path.parent_path();
    if (auto made = ensure_folder(folder); !made)
        return tl::unexpected(std::move(made.error()));

    auto lock_path = folder / LOCK_NAME;
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock)
        return fail_os("cannot open the instance lock " + lock_path.native(), errno);

    auto deadline = Clock::now() + answer_timeout;
    for (;;) {
        bool owner = ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
        if (!owner && errno != EWOULDBLOCK && errno != EINTR)
            return fail_os("cannot lock " + lock_path.native(), errno);

        // Even the lock's new owner asks first: a live instance whose lock file was removed
        // still answers, and must not lose its socket to us.
        auto contact = try_hand_over(*address, launch, deadline);
        if (!contact)
            return tl::unexpected(std::move(contact.error()));
        if (*contact == Contact::HandedOver)
            return Outcome(HandedOver{});
        if (owner && *contact == Contact::Stale)
            break;
        if (owner)
            ::flock(lock.get(), LOCK_UN);
        if (Clock::now() >= deadline)
            return fail("the running instance did not take over the launch in time");
        std::this_thread::sleep_for(RETRY_PAUSE);
    }

    // The lock is ours, so any socket file left here belongs to a process that has died.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return fail_os("cannot remove the stale instance socket " + socket_path.native(), errno);
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        return fail_os("cannot create a socket", errno);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return fail_os("cannot bind the instance socket " + socket_path.native(), errno);
    // Nobody can connect before listen(), so tightening the mode here leaves no window open.
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), BACKLOG) != 0) {
        int code = errno;
        ::unlink(socket_path.c_str());
        return fail_os("cannot listen on the instance socket " + socket_path.native(), code);
    }
    struct stat bound {};
    if (::stat(socket_path.c_str(), &bound) != 0) {
        int code = errno;
        ::unlink(socket_path.c_str());
        return fail_os("cannot inspect the instance socket " + socket_path.native(), code);
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        int code = errno;
        ::unlink(socket_path.c_str());
        return fail_os("cannot create an event descriptor", code);
    }
    return Outcome(std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(
        socket_path, listener.release(), lock.release(), wake.release(), bound.st_dev, bound.st_ino)));
}

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path socket_path, int listen_fd, int lock_fd,
                                         int wake_fd, dev_t dev, ino_t ino)
    : m_socket_path(std::move(socket_path)), m_listen_fd(listen_fd), m_lock_fd(lock_fd), m_wake_fd(wake_fd),
      m_socket_dev(dev), m_socket_ino(ino) {}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (m_listener.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(m_wake_fd, &one, sizeof one);
        m_listener.join();
    }
    ::close(m_listen_fd);
    // Remove the socket file only while it is still the one bound here, and before the lock
    // goes, so the next instance never finds our file after taking the lock.
    struct stat current {};
    if (::stat(m_socket_path.c_str(), &current) == 0 && current.st_dev == m_socket_dev &&
        current.st_ino == m_socket_ino)
        ::unlink(m_socket_path.c_str());
    ::close(m_wake_fd);
    ::close(m_lock_fd);
}

void SingleInstanceGuard::listen(quorvel::Executor& executor, std::function<void(Launch)> on_launch) {
    assert(!m_listener.joinable() && "SingleInstanceGuard::listen called twice");
    m_listener =
        std::thread([this, &executor, on_launch = std::move(on_launch)] { serve(executor, on_launch); });
}

void SingleInstanceGuard::serve(quorvel::Executor& executor, const std::function<void(Launch)>& on_launch) {
    for (;;) {
        pollfd entries[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("quorvel: the instance listener stopped");
            return;
        }
        if (entries[1].revents)
            return;
        if (!entries[0].revents)
            continue;
        Fd connection(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            // Out of descriptors or memory: pause instead of spinning on a socket that stays
            // readable.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // One bad connection must not end the listener.
        try {
            auto launch = receive_launch(connection.get());
            if (!launch)
                continue;
            char ack = static_cast<char>(ACK);
            ::send(connection.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            connection.reset();
            executor.spawn(
                [on_launch, received = std::move(*launch)]() mutable { on_launch(std::move(received)); });
        } catch (const std::exception& error) {
            std::fprintf(stderr, "quorvel: a launch hand-over failed: %s\n", error.what());
        } catch (...) {
            std::fputs("quorvel: a launch hand-over failed\n", stderr);
        }
    }
}

Result<std::string> encode_launch(const Launch& launch) {
    auto check = [](const std::string& text) { return text.find('\0') == std::string::npos; };
    for (const auto& arg : launch.args)
        if (!check(arg))
            return fail("a launch argument holds a NUL byte");
    if (!check(launch.cwd))
        return fail("the working directory holds a NUL byte");
    if (!launch.cwd.empty() && launch.cwd.front() != '/')
        return fail("the working directory is not absolute");

    // Sized in 64 bits so that no count of arguments can wrap the sum.
    std::uint64_t size = 4 + 4 + 4 + launch.cwd.size();
    for (const auto& arg : launch.args)
        size += 4 + arg.size();
    if (size > MAX_FRAME)
        return fail("the launch is too large to hand over (" + std::to_string(size) + " bytes, at most " +
                    std::to_string(MAX_FRAME) + ")");

    std::string frame;
    frame.reserve(static_cast<std::size_t>(size));
    put_u32(frame, static_cast<std::uint32_t>(size - 4));
    put_u32(frame, static_cast<std::uint32_t>(launch.args.size()));
    for (const auto& arg : launch.args) {
        put_u32(frame, static_cast<std::uint32_t>(arg.size()));
        frame += arg;
    }
    put_u32(frame, static_cast<std::uint32_t>(launch.cwd.size()));
    frame += launch.cwd;
    return frame;
}

Result<Launch> decode_launch(std::string_view body) {
    if (body.size() > MAX_FRAME - 4)
        return fail("the frame is too large");
    std::size_t at = 0;
    auto read_u32 = [&]() -> std::optional<std::uint32_t> {
        if (body.size() - at < 4)
            return std::nullopt;
        auto value = get_u32(body.substr(at, 4));
        at += 4;
        return value;
    };
    auto read_text = [&]() -> Result<std::string> {
        auto length = read_u32();
        if (!length || body.size() - at < *length)
            return fail("the frame is truncated");
        std::string text(body.substr(at, *length));
        at += *length;
        if (text.find('\0') != std::string::npos)
            return fail("a text in the frame holds a NUL byte");
        return text;
    };

    auto count = read_u32();
    if (!count)
        return fail("the frame is truncated");
    // Every argument takes at least its 4-byte length, so a count beyond that is a lie; refusing
    // it here also keeps it from sizing an allocation.
    if (*count > (body.size() - at) / 4)
        return fail("the frame is truncated");
    Launch launch;
    launch.args.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = read_text();
        if (!arg)
            return tl::unexpected(std::move(arg.error()));
        launch.args.push_back(std::move(*arg));
    }
    auto cwd = read_text();
    if (!cwd)
        return tl::unexpected(std::move(cwd.error()));
    if (!cwd->empty() && cwd->front() != '/')
        return fail("the working directory is not absolute");
    launch.cwd = std::move(*cwd);
    if (at != body.size())
        return fail("the frame has bytes after its end");
    return launch;
}

} // namespace quorvel::shell
