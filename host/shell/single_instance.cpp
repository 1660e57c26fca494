#include "shell/single_instance.h"

#include "base/unique_fd.h"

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

// Creates the socket's folder (mode 0700) when missing and opens it. What is opened must be a
// folder of this user: a folder of someone else's could have its socket replaced under us. Unless
// the place follows links, a link in the folder's place is refused too, since it could lead the
// socket and the lock anywhere; where it is followed, the checks below apply to the folder it
// led to, read from the opened descriptor and not from the path. A folder of ours that group or
// others may write in is narrowed instead of refused, since a data folder may have been made
// with a looser mode.
Result<UniqueFd> open_private_folder(const SingleInstanceGuard::SocketPlace& place) {
    auto folder = place.socket.parent_path();
    std::error_code error;
    if (place.create_parents && folder.has_parent_path())
        std::filesystem::create_directories(folder.parent_path(), error);
    if (error)
        return fail_os("cannot create the folder " + folder.parent_path().native(), error.value());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail_os("cannot create the folder " + folder.native(), errno);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (place.follow_link ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(folder.c_str(), flags));
    if (!fd) {
        if (errno == ENOTDIR || (errno == ELOOP && !place.follow_link))
            return fail("the instance folder is a link or not a folder: " + folder.native());
        return fail_os("cannot open the folder " + folder.native(), errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail_os("cannot inspect the folder " + folder.native(), errno);
    if (!S_ISDIR(info.st_mode))
        return fail("the instance folder is a link or not a folder: " + folder.native());
    if (info.st_uid != ::geteuid())
        return fail("the instance folder belongs to another user: " + folder.native());
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return fail_os("cannot make the folder private: " + folder.native(), errno);
    return fd;
}

// The socket's address as the name of an entry in the opened folder, "/proc/self/fd/<n>/" plus
// the socket's name: short enough for `sun_path` whatever the folder's own path, and bound to
// the folder that was checked rather than to whatever its path names later. Checked against the
// folder itself, so that a missing /proc is a clear error and not a socket that seems stale.
Result<sockaddr_un> socket_address(int folder_fd) {
    std::string folder_name = "/proc/self/fd/" + std::to_string(folder_fd);
    struct stat via_proc {};
    struct stat opened {};
    if (::stat(folder_name.c_str(), &via_proc) != 0 || ::fstat(folder_fd, &opened) != 0 ||
        via_proc.st_dev != opened.st_dev || via_proc.st_ino != opened.st_ino)
        return fail("cannot reach the instance folder through /proc/self/fd: is /proc mounted?");
    std::string name = folder_name + "/" + SOCKET_NAME;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof address.sun_path > sizeof "/proc/self/fd/2147483647/instance.sock");
    std::memcpy(address.sun_path, name.data(), name.size());
    return address;
}

// Removes the socket file from the folder; quiet, for paths that are already failing.
void remove_socket(int folder_fd) {
    ::unlinkat(folder_fd, SOCKET_NAME, 0);
}

enum class Contact { Stale, Busy, HandedOver };

// One attempt to reach a running instance and hand `launch` over.
//   Stale: nothing listens on the socket (no file, or a file left by a dead process).
//   Busy: something may be there but did not take the launch yet; look again later.
Result<Contact> try_hand_over(const sockaddr_un& address, const Launch& launch, Clock::time_point deadline) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

std::vector<SingleInstanceGuard::SocketPlace>
SingleInstanceGuard::socket_places(std::string_view app_id, const std::filesystem::path& app_data_dir) {
    std::vector<SocketPlace> places;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir && runtime_dir[0] == '/')
        places.push_back(
            {std::filesystem::path(runtime_dir) / std::string(app_id) / SOCKET_NAME, false, false});
    if (app_data_dir.is_absolute())
        places.push_back({app_data_dir / SOCKET_NAME, true, true});
    // Anyone may create entries in the temporary folder, so the name only says whose folder it
    // should be; whether it is, the folder's owner tells.
    const char* temp_dir = std::getenv("TMPDIR");
    std::filesystem::path temp = temp_dir && temp_dir[0] == '/' ? temp_dir : "/tmp";
    places.push_back(
        {temp / (std::string(app_id) + "-" + std::to_string(::geteuid())) / SOCKET_NAME, false, false});
    return places;
}

Result<SingleInstanceGuard::Outcome>
SingleInstanceGuard::acquire_first(const std::vector<SocketPlace>& places, const Launch& launch,
                                   std::chrono::milliseconds answer_timeout) {
    for (std::size_t i = 0; i < places.size(); ++i) {
        auto acquired = acquire_at(places[i], launch, answer_timeout);
        if (acquired)
            return std::move(*acquired);
        if (!acquired.error().next_place)
            return tl::unexpected(std::move(acquired.error().error));
        // A later launch walks the same places and is refused at the same ones, so the two still
        // meet at whichever place is usable first.
        std::string next = i + 1 < places.size()
                               ? "trying " + places[i + 1].socket.parent_path().native() + " instead"
                               : "running without the single-instance guard, so a later launch "
                                 "opens a window of its own";
        std::fprintf(stderr, "quorvel: cannot use the instance folder %s (%s); %s\n",
                     places[i].socket.parent_path().c_str(), acquired.error().error.text().c_str(),
                     next.c_str());
    }
    return Outcome(std::unique_ptr<SingleInstanceGuard>());
}

Result<SingleInstanceGuard::Outcome> SingleInstanceGuard::acquire(const std::filesystem::path& socket_path,
                                                                  const Launch& launch,
                                                                  std::chrono::milliseconds answer_timeout) {
    auto acquired = acquire_at({socket_path}, launch, answer_timeout);
    if (!acquired)
        return tl::unexpected(std::move(acquired.error().error));
    return std::move(*acquired);
}

tl::expected<SingleInstanceGuard::Outcome, SingleInstanceGuard::Refusal>
SingleInstanceGuard::acquire_at(const SocketPlace& place, const Launch& launch,
                                std::chrono::milliseconds answer_timeout) {
    // A problem of the place: the next place may do.
    auto unusable = [](Error error) { return tl::unexpected(Refusal{std::move(error), true}); };
    auto unusable_os = [&](const std::string& what, int code) { return unusable(os_error(what, code)); };
    // A problem of the instance running here: no other place would find it.
    auto instance_failed = [](Error error) { return tl::unexpected(Refusal{std::move(error), false}); };

    const auto& socket_path = place.socket;
    auto folder = socket_path.parent_path();
    auto folder_fd = open_private_folder(place);
    if (!folder_fd)
        return unusable(std::move(folder_fd.error()));
    auto address = socket_address(folder_fd->get());
    if (!address)
        return unusable(std::move(address.error()));

    auto lock_path = folder / LOCK_NAME;
    UniqueFd lock(::openat(folder_fd->get(), LOCK_NAME, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return unusable_os("cannot open the instance lock " + lock_path.native(), errno);

    auto deadline = Clock::now() + answer_timeout;
    for (;;) {
        bool owner = ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
        if (!owner && errno != EWOULDBLOCK && errno != EINTR)
            return unusable_os("cannot lock " + lock_path.native(), errno);

        // Even the lock's new owner asks first: a live instance whose lock file was removed
        // still answers, and must not lose its socket to us.
        auto contact = try_hand_over(*address, launch, deadline);
        if (!contact)
            return instance_failed(std::move(contact.error()));
        if (*contact == Contact::HandedOver)
            return Outcome(HandedOver{});
        if (owner && *contact == Contact::Stale)
            break;
        if (owner)
            ::flock(lock.get(), LOCK_UN);
        if (Clock::now() >= deadline)
            return instance_failed(Error("the running instance did not take over the launch in time"));
        std::this_thread::sleep_for(RETRY_PAUSE);
    }

    // The lock is ours, so any socket file left here belongs to a process that has died. From
    // here on every failure is the place's (a file system without sockets, say): the lock goes
    // with it, and a later launch is refused here just the same.
    int folder_at = folder_fd->get();
    if (::unlinkat(folder_at, SOCKET_NAME, 0) != 0 && errno != ENOENT)
        return unusable_os("cannot remove the stale instance socket " + socket_path.native(), errno);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        return unusable_os("cannot create a socket", errno);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return unusable_os("cannot bind the instance socket " + socket_path.native(), errno);
    // Nobody can connect before listen(), so tightening the mode here leaves no window open.
    if (::fchmodat(folder_at, SOCKET_NAME, 0600, 0) != 0 || ::listen(listener.get(), BACKLOG) != 0) {
        int code = errno;
        remove_socket(folder_at);
        return unusable_os("cannot listen on the instance socket " + socket_path.native(), code);
    }
    struct stat bound {};
    if (::fstatat(folder_at, SOCKET_NAME, &bound, AT_SYMLINK_NOFOLLOW) != 0) {
        int code = errno;
        remove_socket(folder_at);
        return unusable_os("cannot inspect the instance socket " + socket_path.native(), code);
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        int code = errno;
        remove_socket(folder_at);
        return unusable_os("cannot create an event descriptor", code);
    }
    return Outcome(std::unique_ptr<SingleInstanceGuard>(
        new SingleInstanceGuard(socket_path, folder_fd->release(), listener.release(), lock.release(),
                                wake.release(), bound.st_dev, bound.st_ino)));
}

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path socket_path, int folder_fd, int listen_fd,
                                         int lock_fd, int wake_fd, dev_t dev, ino_t ino)
    : m_socket_path(std::move(socket_path)), m_folder_fd(folder_fd), m_listen_fd(listen_fd),
      m_lock_fd(lock_fd), m_wake_fd(wake_fd), m_socket_dev(dev), m_socket_ino(ino) {}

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
    if (::fstatat(m_folder_fd, SOCKET_NAME, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        current.st_dev == m_socket_dev && current.st_ino == m_socket_ino)
        remove_socket(m_folder_fd);
    ::close(m_wake_fd);
    ::close(m_lock_fd);
    ::close(m_folder_fd);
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
        UniqueFd connection(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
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

Launch Launch::of_process(std::vector<std::string> args, std::string cwd) {
    auto token = [](const char* name) {
        const char* value = std::getenv(name);
        return value && valid_startup_token(value) ? std::string(value) : std::string();
    };
    return Launch{std::move(args), std::move(cwd), token("DESKTOP_STARTUP_ID"),
                  token("XDG_ACTIVATION_TOKEN")};
}

bool valid_startup_token(std::string_view token) {
    if (token.empty() || token.size() > MAX_STARTUP_TOKEN)
        return false;
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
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
    if (!launch.startup_id.empty() && !valid_startup_token(launch.startup_id))
        return fail("the startup id is not a valid token");
    if (!launch.activation_token.empty() && !valid_startup_token(launch.activation_token))
        return fail("the activation token is not a valid token");

    // Sized in 64 bits so that no count of arguments can wrap the sum.
    std::uint64_t size =
        4 + 4 + 4 + launch.cwd.size() + 4 + launch.startup_id.size() + 4 + launch.activation_token.size();
    for (const auto& arg : launch.args)
        size += 4 + arg.size();
    if (size > MAX_FRAME)
        return fail("the launch is too large to hand over (" + std::to_string(size) + " bytes, at most " +
                    std::to_string(MAX_FRAME) + ")");

    std::string frame;
    frame.reserve(static_cast<std::size_t>(size));
    put_u32(frame, static_cast<std::uint32_t>(size - 4));
    put_u32(frame, static_cast<std::uint32_t>(launch.args.size()));
    auto put_text = [&](const std::string& text) {
        put_u32(frame, static_cast<std::uint32_t>(text.size()));
        frame += text;
    };
    for (const auto& arg : launch.args)
        put_text(arg);
    put_text(launch.cwd);
    put_text(launch.startup_id);
    put_text(launch.activation_token);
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
    auto read_bytes = [&]() -> Result<std::string_view> {
        auto length = read_u32();
        if (!length || body.size() - at < *length)
            return fail("the frame is truncated");
        auto bytes = body.substr(at, *length);
        at += *length;
        return bytes;
    };
    auto read_text = [&]() -> Result<std::string> {
        auto bytes = read_bytes();
        if (!bytes)
            return tl::unexpected(std::move(bytes.error()));
        if (bytes->find('\0') != std::string_view::npos)
            return fail("a text in the frame holds a NUL byte");
        return std::string(*bytes);
    };
    // A token the launcher should not have sent costs the window its raise, not the launch.
    auto read_token = [&](std::string& out) -> Result<void> {
        auto bytes = read_bytes();
        if (!bytes)
            return tl::unexpected(std::move(bytes.error()));
        if (valid_startup_token(*bytes))
            out = std::string(*bytes);
        return {};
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
    if (at == body.size())
        return launch;
    if (auto read = read_token(launch.startup_id); !read)
        return tl::unexpected(std::move(read.error()));
    if (auto read = read_token(launch.activation_token); !read)
        return tl::unexpected(std::move(read.error()));
    if (at != body.size())
        return fail("the frame has bytes after its end");
    return launch;
}

} // namespace quorvel::shell
