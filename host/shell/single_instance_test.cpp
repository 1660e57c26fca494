/*
 * Tests the single-instance guard and its hand-over frame at two levels. Pure cases check
 * `socket_places`, `valid_startup_token`, `Launch::of_process`, `encode_launch` and
 * `decode_launch`. Process cases pit the guard against itself: `Running` makes this test process
 * the running instance, which records each delivered launch in `Received`. `Probe` spawns the
 * probe executable as a second host and reads its standard output line by line. The byte builders
 * `u32`, `text`, `body` and `framed` produce frames by hand, so `sends_acknowledged` can push
 * wrong ones straight at the listener. Each `SingleInstance` test works in a fresh `TempFolder`.
 */
#include "shell/runtime.h"
#include "shell/single_instance.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace quorvel::shell {

// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of `SocketPlace`. It makes a failed comparison of place lists readable.
void PrintTo(const SingleInstanceGuard::SocketPlace& place, std::ostream* out) {
    *out << place.socket << (place.follow_link ? " followed" : " not followed")
         << (place.create_parents ? ", parents made" : "");
}

namespace {

using Clock = std::chrono::steady_clock;

// Writes the value least significant byte first, as the frame requires. For example, 258 (0x102)
// becomes the bytes 02 01 00 00.
std::string u32(std::uint32_t value) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    return out;
}

// One length-prefixed text as the frame carries it. For example, "/" becomes 01 00 00 00 followed
// by '/'.
std::string text(std::string_view bytes) {
    return u32(static_cast<std::uint32_t>(bytes.size())) + std::string(bytes);
}

// A body as encode_launch lays it out, built by hand so that tests can also build wrong ones.
std::string body(const std::vector<std::string>& args, std::string_view cwd, std::string_view startup_id = "",
                 std::string_view activation_token = "") {
    // Omitted tokens still take their four zero length bytes. So `body({}, "/")` is 4 + 5 + 4 + 4
    // = 17 bytes.
    std::string out = u32(static_cast<std::uint32_t>(args.size()));
    for (const auto& arg : args)
        out += text(arg);
    return out + text(cwd) + text(startup_id) + text(activation_token);
}

// Prepends the body's own length, which turns a body into a whole frame.
std::string framed(const std::string& bytes) {
    return u32(static_cast<std::uint32_t>(bytes.size())) + bytes;
}

// Sets or removes one environment variable for the life of a test, and puts the old value back.
class ScopedEnv {
  public:
    // The old value is copied into a string before `setenv` or `unsetenv` runs, since either may
    // invalidate the pointer `getenv` returned. A null `value` removes the variable.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restores in reverse: a variable that was unset before is unset again rather than left empty.
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    // Copying would restore the same variable twice, so it is not allowed.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Kept as a pointer, not a copy, so the name must outlive the object. Every caller here passes
    // a string literal.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Gives each test its own folder under the system's temporary folder and removes it afterwards.
class TempFolder : public testing::Test {
  protected:
    void SetUp() override {
        // `mkdtemp` replaces the trailing XXXXXX in place, which is why the pattern is a mutable
        // string.
        std::string pattern = (fs::temp_directory_path() / "instance-test-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        // Canonical, so that paths built from `m_root` match what a probe reports from `getcwd`,
        // which resolves links.
        m_root = fs::canonical(pattern);
    }
    void TearDown() override {
        // The non-throwing overload keeps a half-removed tree from failing the teardown.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    fs::path m_root;
};

// Launches that reached the callback, and whether each ran on a worker of the runtime.
class Received {
  public:
    // Both vectors grow together under the mutex, so index i of `on_worker()` describes index i of
    // `launches()`.
    void add(Launch launch, bool on_worker) {
        std::lock_guard lock(m_mutex);
        m_launches.push_back(std::move(launch));
        m_on_worker.push_back(on_worker);
        m_changed.notify_all();
    }
    // The predicate form returns at once when enough launches already arrived and survives
    // spurious wake-ups. It returns false when the timeout ends first.
    [[nodiscard]] bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_launches.size() >= count; });
    }
    // Returns a copy taken under the lock, so callers can compare it while the listener keeps
    // adding.
    std::vector<Launch> launches() {
        std::lock_guard lock(m_mutex);
        return m_launches;
    }
    std::vector<bool> on_worker() {
        std::lock_guard lock(m_mutex);
        return m_on_worker;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Launch> m_launches;
    std::vector<bool> m_on_worker;
};

// Set to true only for the duration of a task passed to `MarkingExecutor::spawn`. The callback
// reads it to record where it ran.
thread_local bool t_in_worker_task = false;

// Marks the threads on which the runtime's worker tasks run.
class MarkingExecutor final : public Executor {
  public:
    explicit MarkingExecutor(std::unique_ptr<ThreadPoolExecutor> inner) : m_inner(std::move(inner)) {}
    // Only `spawn` marks its tasks. A launch delivered through `spawn_blocking` or
    // `spawn_file_work`, or on the listener's own thread, records false.
    void spawn(std::function<void()> task) override {
        m_inner->spawn([task = std::move(task)] {
            t_in_worker_task = true;
            task();
            t_in_worker_task = false;
        });
    }
    // Forwarded unmarked, so a launch delivered through this method records false.
    void spawn_blocking(std::function<void()> task) override { m_inner->spawn_blocking(std::move(task)); }
    void spawn_file_work(FileWork where, std::function<void()> task) override {
        m_inner->spawn_file_work(std::move(where), std::move(task));
    }

  private:
    // Owns the pool, so destroying this executor destroys the pool too.
    std::unique_ptr<ThreadPoolExecutor> m_inner;
};

// This test process as the running instance.
struct Running {
    // Declared before `executor`, so by the language's reverse order of destruction the guard
    // would otherwise outlive its executor.
    std::unique_ptr<SingleInstanceGuard> guard;
    std::unique_ptr<MarkingExecutor> executor;
    // Shared with the callback, which holds its own reference, so the record outlives whichever of
    // the two goes first.
    std::shared_ptr<Received> received = std::make_shared<Received>();

    // Expects to become the running instance. The launch passed in would only matter if another
    // instance were already running there. A failure is reported without aborting, and callers
    // then stop on `ASSERT_TRUE`.
    static std::optional<Running> start(const fs::path& socket) {
        auto acquired = SingleInstanceGuard::acquire(socket, Launch{{"first"}, "/"});
        if (!acquired) {
            ADD_FAILURE() << acquired.error().text();
            return std::nullopt;
        }
        if (!std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*acquired)) {
            ADD_FAILURE() << "handed over instead of becoming the running instance";
            return std::nullopt;
        }
        Running running;
        running.guard = std::move(std::get<0>(*acquired));
        // The callback's executor, wrapped so that each delivered launch can be checked to arrive
        // on a worker task.
        running.executor = std::make_unique<MarkingExecutor>(std::move(*ThreadPoolExecutor::create()));
        // The callback captures the shared record, not `running`, because `running` is moved out
        // when it is returned.
        running.guard->listen(*running.executor, [received = running.received](Launch launch) {
            received->add(std::move(launch), t_in_worker_task);
        });
        return running;
    }
    // Without this, the members would go in reverse order and the executor would be destroyed
    // while the listener could still hand it work.
    ~Running() {
        guard.reset(); // stop the listener before its executor goes
    }
    // Needed because declaring the move constructor removes the implicit default constructor.
    Running() = default;
    // Lets `start` return the object inside `std::optional`. A moved-from `Running` holds a null
    // guard, so its destructor does nothing harmful.
    Running(Running&&) = default;
};

// Filled with designated initialisers, so any member left out keeps its default.
struct ProbeOptions {
    // Hold the probe until go(), so that several can be released together.
    bool wait_for_go = false;
    // The launcher's tokens in the probe's environment; unset unless given, so that a test run
    // from a desktop session does not pass its own on.
    std::optional<std::string> startup_id{};
    // A probe inherits this process's environment, so an unset option must actively remove the
    // variable.
    std::optional<std::string> activation_token{};
    // More variables to set (or, without a value, to remove) in the probe's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    // Keep the probe's standard error for `errors()` instead of passing it through.
    bool capture_errors = false;
};

// A second host process: the probe executable, with pipes to its standard input and output.
class Probe {
  public:
    // `argv[0]` is the probe executable from QUORVEL_INSTANCE_PROBE. The other pointers point into
    // `args`, which stays alive until the spawn has copied them.
    Probe(const std::vector<std::string>& args, const fs::path& cwd, const ProbeOptions& options = {}) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(QUORVEL_INSTANCE_PROBE));
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // `g_get_environ` returns a copy of this process's environment, which is edited and freed
        // here without touching the test's own environment.
        gchar** env = g_get_environ();
        // Always set explicitly, so a PROBE_WAIT inherited from the shell cannot make a probe wait
        // for a `go()` that never comes.
        env = g_environ_setenv(env, "PROBE_WAIT", options.wait_for_go ? "1" : "0", TRUE);
        auto put = [&env](const char* name, const std::optional<std::string>& value) {
            env = value ? g_environ_setenv(env, name, value->c_str(), TRUE) : g_environ_unsetenv(env, name);
        };
        put("DESKTOP_STARTUP_ID", options.startup_id);
        put("XDG_ACTIVATION_TOKEN", options.activation_token);
        for (const auto& [name, value] : options.env)
            put(name.c_str(), value);
        GError* error = nullptr;
        // DO_NOT_REAP_CHILD leaves the exit status for `waitpid` in `exit_status`. Without
        // `capture_errors`, the probe's standard error goes straight to the test's own.
        m_started = g_spawn_async_with_pipes(cwd.c_str(), argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD,
                                             nullptr, nullptr, &m_pid, &m_stdin, &m_stdout,
                                             options.capture_errors ? &m_stderr : nullptr, &error);
        // The spawn has copied the environment by now, so the list can be freed whether or not it
        // started.
        g_strfreev(env);
        if (!m_started) {
            ADD_FAILURE() << "cannot start the probe: " << error->message;
            g_clear_error(&error);
        }
    }
    // A probe that has not been reaped is killed and waited for, so no probe outlives its test or
    // holds a socket for the next one.
    ~Probe() {
        if (m_started && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_stdin >= 0)
            ::close(m_stdin);
        if (m_stdout >= 0)
            ::close(m_stdout);
        if (m_stderr >= 0)
            ::close(m_stderr);
    }

    // The line that a probe started with PROBE_WAIT=1 blocks on before it acquires. The write's
    // result is deliberately ignored.
    void go() { [[maybe_unused]] auto written = ::write(m_stdin, "go\n", 3); }
    // End of input is how a running probe is told to exit with status 0. The descriptor is marked
    // closed so the destructor does not close it twice.
    void close_input() {
        ::close(m_stdin);
        m_stdin = -1;
    }
    // SIGKILL gives the probe's guard no chance to remove its socket file. Tests use this to leave
    // a stale socket behind.
    void kill() { ::kill(m_pid, SIGKILL); }

    // The next line of output, or nothing when none comes in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 60s) {
        // One deadline for the whole call, so several partial reads cannot stretch it past
        // `timeout`.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // Lines already buffered are returned before anything new is read. Bytes after the
            // newline stay for the next call.
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string out = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return out;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd entry{m_stdout, POLLIN, 0};
            // A timeout, a poll error, or no time left all give nothing.
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0)
                return std::nullopt;
            char chunk[512];
            auto got = ::read(m_stdout, chunk, sizeof chunk);
            // A read of 0 means the probe closed its output, normally because it exited.
            if (got <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The lines the probe has written to its standard error so far, with `capture_errors`.
    // Whatever it wrote before a line that `line()` has returned is there already.
    std::vector<std::string> errors() {
        // Takes only what the probe has already written: poll with a zero timeout never waits.
        std::string text;
        char chunk[512];
        pollfd entry{m_stderr, POLLIN, 0};
        while (::poll(&entry, 1, 0) > 0) {
            auto got = ::read(m_stderr, chunk, sizeof chunk);
            if (got <= 0)
                break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        // Accumulated across calls, so each call returns every complete line so far, not just new
        // ones. A trailing partial line waits until its newline arrives.
        m_errors += text;
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = m_errors.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(m_errors.substr(start, end - start));
        return lines;
    }

    // The raw wait status, or nothing when the probe has not ended in time.
    std::optional<int> exit_status(std::chrono::milliseconds timeout = 60s) {
        // Polls `waitpid` every 5 ms without blocking, so a probe that hangs costs the test at
        // most `timeout`.
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // Marks the pid as reaped so the destructor will not signal a pid the system may
                // already have reused.
                m_reaped = true;
                return status;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

  private:
    bool m_started = false;
    bool m_reaped = false;
    GPid m_pid = 0;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::string m_buffer;
    std::string m_errors;
};

// Releases two probes that wait for it at the same moment. Gives the first line of `a`, and the
// first lines of both as a set (in which a probe that said nothing stands as "(nothing)").
std::pair<std::string, std::set<std::string>> release_together(Probe& a, Probe& b) {
    // Both probes are released before either is read, so they acquire at nearly the same moment.
    a.go();
    b.go();
    std::string said_a = a.line().value_or("(nothing)");
    std::string said_b = b.line().value_or("(nothing)");
    // The set merges equal answers. Two "unguarded" lines make a one-element set, and two
    // "primary" lines would fail the expected two-element set.
    return {said_a, {said_a, said_b}};
}

// A folder path of more than 300 bytes in nested folders, far beyond a socket address's 108.
fs::path long_folder(const fs::path& root) {
    // Each level adds "level-N-" and 50 'h' plus a separator, 59 bytes, so six levels add 354
    // bytes to `root`.
    fs::path folder = root;
    for (int level = 0; level < 6; ++level)
        folder /= "level-" + std::to_string(level) + "-" + std::string(50, 'h');
    return folder;
}

// A probe that has not ended in time, or that died by a signal, counts as not having exited with
// zero.
bool exited_with_zero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Connects to the socket, sends `bytes`, and tells whether the listener acknowledged them.
// Nothing acknowledged means the connection was closed without the acknowledgement byte.
bool sends_acknowledged(const fs::path& socket, const std::string& bytes) {
    // Connects under the plain path, unlike the guard itself. This only works while `socket` fits
    // in `sun_path`.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // POLLIN also fires when the listener closes the connection. The 5000 ms wait is longer than
    // FRAME_TIMEOUT's 2000.
    pollfd entry{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 5000), 1) << "the listener neither answered nor closed";
    char ack = 0;
    // Non-blocking, since poll has already said something is there. A closed connection reads 0
    // bytes and counts as not acknowledged.
    bool acknowledged = ::recv(fd, &ack, 1, MSG_DONTWAIT) == 1;
    ::close(fd);
    return acknowledged;
}

// The three kinds of place differ in their flags: only the data folder follows a link and creates
// missing parents, and the runtime and temporary places do neither.
TEST(SingleInstanceGuard, SocketPlacesRunFromTheRuntimeFolderToTheTemporaryFolder) {
    using Place = SingleInstanceGuard::SocketPlace;
    const std::string uid = std::to_string(::geteuid());
    const Place runtime{"/run/user/1000/app.quorvel/instance.sock", false, false};
    const Place data{"/home/u/.local/share/app.quorvel/instance.sock", true, true};
    // The temporary place is named after the effective user id, the same way the guard names it.
    const Place temp{"/tmp/app.quorvel-" + uid + "/instance.sock", false, false};
    struct Case {
        const char* name;
        const char* runtime_dir; // nullptr: unset
        const char* temp_dir;    // nullptr: unset
        const char* data_dir;
        std::vector<Place> expected;
    };
    // Each row sets both variables and passes a data folder. A null `runtime_dir` or `temp_dir`
    // unsets the variable, and an empty `data_dir` means none was found.
    const Case cases[] = {
        {"all three", "/run/user/1000", nullptr, "/home/u/.local/share/app.quorvel", {runtime, data, temp}},
        {"trailing slashes",
         "/run/user/1000/",
         "/tmp/",
         "/home/u/.local/share/app.quorvel",
         {runtime, data, temp}},
        {"no runtime folder", nullptr, nullptr, "/home/u/.local/share/app.quorvel", {data, temp}},
        {"empty variables", "", "", "/home/u/.local/share/app.quorvel", {data, temp}},
        {"relative variables", "run/user/1000", "tmp", "/home/u/.local/share/app.quorvel", {data, temp}},
        {"TMPDIR",
         nullptr,
         "/var/tmp",
         "/home/u/.local/share/app.quorvel",
         {data, {"/var/tmp/app.quorvel-" + uid + "/instance.sock", false, false}}},
        {"no data folder", "/run/user/1000", nullptr, "", {runtime, temp}},
        {"relative data folder", nullptr, nullptr, "share/app.quorvel", {temp}},
    };
    // The two ScopedEnv objects belong to the loop body, so each row's variables are restored
    // before the next row starts.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ScopedEnv runtime_dir("XDG_RUNTIME_DIR", row.runtime_dir);
        ScopedEnv temp_dir("TMPDIR", row.temp_dir);
        auto places = SingleInstanceGuard::socket_places("app.quorvel", row.data_dir);
        for (auto& place : places)
            place.socket = place.socket.lexically_normal();
        EXPECT_EQ(places, row.expected);
    }
}

TEST(LaunchFrame, RoundTripsEveryLaunch) {
    // Covers an empty working directory (allowed), an empty argument, non-UTF-8 bytes, a
    // 70000-byte argument, each token alone, and both tokens exactly at MAX_STARTUP_TOKEN.
    const Launch cases[] = {
        {{}, ""},
        {{}, "/"},
        {{"--open", "a b", "zażółć gęślą jaźń", ""}, "/home/u/Pulpit/sprawy"},
        {{"\xff\xfe not UTF-8", std::string(70000, 'x')}, "/tmp"},
        {{}, "/", "gnome-shell/Quorvel/2426-2-host_TIME4242", ""},
        {{}, "/", "", "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d"},
        {{"x"}, "/srv", std::string(MAX_STARTUP_TOKEN, '~'), std::string(MAX_STARTUP_TOKEN, '!')},
    };
    for (const auto& launch : cases) {
        auto frame = encode_launch(launch);
        ASSERT_TRUE(frame) << frame.error().text();
        ASSERT_GE(frame->size(), 4u);
        // The first four bytes must be the length of what follows, and the body after them must
        // decode on its own.
        EXPECT_EQ(frame->substr(0, 4), u32(static_cast<std::uint32_t>(frame->size() - 4)));
        auto decoded = decode_launch(std::string_view(*frame).substr(4));
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, launch);
    }
}

TEST(LaunchFrame, RefusesWhatCannotBeSent) {
    struct Case {
        const char* name;
        Launch launch;
        const char* error;
    };
    // The "too large" frame: a 4-byte count, 4 + 1048576 bytes of argument, 4 + 1 of folder and 4
    // + 4 of empty tokens make a 1048597-byte body. Its 4-byte length brings the frame to 1048601
    // bytes.
    const Case cases[] = {
        {"NUL in an argument", {{std::string("a\0b", 3)}, "/"}, "a launch argument holds a NUL byte"},
        {"NUL in the folder", {{}, std::string("/a\0", 3)}, "the working directory holds a NUL byte"},
        {"relative folder", {{}, "home/u"}, "the working directory is not absolute"},
        {"blank in the startup id", {{}, "/", "host_TIME1 2", ""}, "the startup id is not a valid token"},
        {"activation token too long",
         {{}, "/", "", std::string(MAX_STARTUP_TOKEN + 1, 't')},
         "the activation token is not a valid token"},
        {"too large",
         {{std::string(MAX_FRAME, 'x')}, "/"},
         "the launch is too large to hand over (1048601 bytes, at most 1048576)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto frame = encode_launch(row.launch);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().text(), row.error);
    }
}

TEST(LaunchFrame, RejectsMalformedBodies) {
    struct Case {
        const char* name;
        std::string body;
        const char* error;
    };
    // A huge count or length fails as truncated against the bytes actually present. A body of
    // MAX_FRAME bytes is too large because its frame would be MAX_FRAME + 4. A body may end after
    // the folder or after both tokens, but ending after one token is truncated.
    const Case cases[] = {
        {"empty", "", "the frame is truncated"},
        {"count cut short", std::string("\x01\x00", 2), "the frame is truncated"},
        {"count beyond the body", u32(0xFFFFFFFF) + text("/"), "the frame is truncated"},
        {"argument longer than the body", u32(1) + u32(100) + "abc", "the frame is truncated"},
        {"folder missing", u32(1) + text("a"), "the frame is truncated"},
        {"folder longer than the body", u32(0) + u32(5) + "/a", "the frame is truncated"},
        {"NUL in an argument", body({std::string("a\0", 2)}, "/"), "a text in the frame holds a NUL byte"},
        {"NUL in the folder", body({}, std::string("/\0", 2)), "a text in the frame holds a NUL byte"},
        {"relative folder", body({"a"}, "tmp"), "the working directory is not absolute"},
        {"one token of two", u32(1) + text("a") + text("/") + text("id"), "the frame is truncated"},
        {"token longer than the body", u32(0) + text("/") + u32(9) + "id" + text(""),
         "the frame is truncated"},
        {"bytes after the end", body({"a"}, "/") + "x", "the frame has bytes after its end"},
        {"larger than a frame", std::string(MAX_FRAME, '\0'), "the frame is too large"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto decoded = decode_launch(row.body);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text(), row.error);
    }
}

// For each token: whether it passes, whether a launch carrying it can be sent, and what the
// running instance makes of a frame that carries it all the same.
TEST(LaunchFrame, TokensAreVisibleAsciiWithinTheLimitAndBadOnesAreDropped) {
    struct Case {
        const char* name;
        std::string token;
        bool valid;
    };
    const Case cases[] = {
        {"X11 startup id", "gnome-shell/Quorvel/2426-2-host_TIME4242", true},
        {"one byte", "x", true},
        {"at the limit", std::string(MAX_STARTUP_TOKEN, 'k'), true},
        {"empty", "", false},
        {"over the limit", std::string(MAX_STARTUP_TOKEN + 1, 'k'), false},
        {"blank", "id_TIME1 2", false},
        {"line feed", "id\n_TIME1", false},
        {"NUL", std::string("id\0x", 4), false},
        {"DEL", "id\x7f", false},
        {"not ASCII", "zażółć", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(valid_startup_token(row.token), row.valid);
        // Encoding accepts a valid token or an empty one (none). Any other invalid token is
        // refused.
        EXPECT_EQ(encode_launch(Launch{{}, "/", row.token, ""}).has_value(), row.valid || row.token.empty());
        // Decoding the same token in both slots never fails: an invalid token becomes empty and
        // the rest of the launch is kept.
        auto decoded = decode_launch(body({"a"}, "/home/u", row.token, row.token));
        ASSERT_TRUE(decoded) << decoded.error().text();
        // An empty token is invalid to `valid_startup_token` yet stands for "none", so it decodes
        // to empty either way.
        std::string kept = row.valid ? row.token : "";
        EXPECT_EQ(*decoded, (Launch{{"a"}, "/home/u", kept, kept}));
    }
    // An older launcher ends the body after the working directory.
    auto older = decode_launch(u32(1) + text("a") + text("/home/u"));
    ASSERT_TRUE(older) << older.error().text();
    EXPECT_EQ(*older, (Launch{{"a"}, "/home/u"}));
}

TEST(LaunchOfProcess, TakesTheLaunchersValidTokensFromTheEnvironmentAndUnsetsNothing) {
    const std::string too_long(MAX_STARTUP_TOKEN + 1, 't');
    struct Case {
        const char* name;
        const char* startup_id; // nullptr: unset
        const char* activation_token;
        const char* expected_startup_id;
        const char* expected_activation_token;
    };
    // An empty variable gives an empty token, and a token that fails the check is dropped without
    // affecting the other one.
    const Case cases[] = {
        {"neither", nullptr, nullptr, "", ""},
        {"both", "launcher-42_TIME4242", "f00d-cafe", "launcher-42_TIME4242", "f00d-cafe"},
        {"empty", "", "", "", ""},
        {"malformed id", "launcher 42_TIME4242", "f00d-cafe", "", "f00d-cafe"},
        {"oversized token", "launcher-42_TIME4242", too_long.c_str(), "launcher-42_TIME4242", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ScopedEnv startup_id("DESKTOP_STARTUP_ID", row.startup_id);
        ScopedEnv activation_token("XDG_ACTIVATION_TOKEN", row.activation_token);
        EXPECT_EQ(Launch::of_process({"--x"}, "/w"),
                  (Launch{{"--x"}, "/w", row.expected_startup_id, row.expected_activation_token}));
        // Reading the tokens must leave both variables exactly as set or unset as before.
        EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID") != nullptr, row.startup_id != nullptr);
        EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN") != nullptr, row.activation_token != nullptr);
    }
}

using SingleInstance = TempFolder;

TEST_F(SingleInstance, FirstLaunchMakesAPrivateFolderAndCleansUpAfterItself) {
    // Neither `data` nor `app.quorvel` exists yet, so the guard has to create both levels.
    fs::path socket = m_root / "data" / "app.quorvel" / "instance.sock";
    {
        auto running = Running::start(socket);
        ASSERT_TRUE(running);
        struct stat info {};
        ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
        // The folder must be 0700, the socket 0600, and the lock file must sit beside the socket.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(socket.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_TRUE(fs::exists(socket.parent_path() / "instance.lock"));
    }
    // The guard's destructor at the end of the scope removed the socket file.
    EXPECT_FALSE(fs::exists(socket));
    // With the first instance gone, the next launch runs.
    EXPECT_TRUE(Running::start(socket));
}

TEST_F(SingleInstance, LaterLaunchHandsItsArgumentsAndFolderToTheRunningInstance) {
    fs::path socket = m_root / "instance.sock";
    auto running = Running::start(socket);
    ASSERT_TRUE(running);
    fs::path folder = m_root / "folder with spaces";
    fs::create_directory(folder);

    // The empty argument and the non-ASCII name check that each argument arrives byte for byte and
    // none is dropped.
    const std::vector<std::string> args = {"--open", "raport końcowy.pdf", ""};
    std::vector<std::string> probe_args = {socket.string()};
    probe_args.insert(probe_args.end(), args.begin(), args.end());
    // The probe runs in `folder`, so its working directory becomes the launch's `cwd`.
    Probe later(probe_args, folder);
    EXPECT_EQ(later.line(), "handed-over");
    EXPECT_TRUE(exited_with_zero(later.exit_status()));

    ASSERT_TRUE(running->received->wait_for_count(1));
    EXPECT_EQ(running->received->launches(), (std::vector<Launch>{{args, folder.string()}}));
    // The callback ran on a task spawned through `MarkingExecutor::spawn`.
    EXPECT_EQ(running->received->on_worker(), std::vector<bool>{true});
}

TEST_F(SingleInstance, SimultaneousFirstLaunchesElectExactlyOne) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every other round in a folder whose path is too long for a socket address.
        fs::path base = round % 2 == 0 ? m_root : long_folder(m_root);
        // Each round uses its own folder, so nothing left by an earlier round can decide the
        // election.
        fs::path socket = base / ("round" + std::to_string(round)) / "instance.sock";
        Probe a({socket.string(), "from-a"}, m_root, {.wait_for_go = true});
        Probe b({socket.string(), "from-b"}, m_root, {.wait_for_go = true});
        auto [said_a, said] = release_together(a, b);
        // Exactly one probe may win. Two primaries, two hand-overs or a silent probe all fail
        // here.
        ASSERT_EQ(said, (std::set<std::string>{"primary", "handed-over"}));
        Probe& winner = said_a == "primary" ? a : b;
        Probe& loser = said_a == "primary" ? b : a;
        EXPECT_TRUE(exited_with_zero(loser.exit_status()));
        // The winner must receive the loser's argument, run in `m_root`.
        EXPECT_EQ(winner.line(), "launch " + m_root.string() + (&loser == &a ? "|from-a" : "|from-b"));
        winner.close_input();
        EXPECT_TRUE(exited_with_zero(winner.exit_status()));
    }
}

TEST_F(SingleInstance, StaleSocketOfAKilledInstanceIsRecovered) {
    fs::path socket = m_root / "instance.sock";
    {
        // Becomes primary in a child process, so that a kill can simulate a crash this process
        // survives.
        Probe crashed({socket.string()}, m_root);
        ASSERT_EQ(crashed.line(), "primary");
        crashed.kill();
        ASSERT_TRUE(crashed.exit_status());
    }
    // Without the leftover socket file, the test would not exercise recovery at all.
    ASSERT_TRUE(fs::exists(socket)) << "the killed instance should have left its socket behind";

    // The lock died with the probe, so this start must replace the stale socket rather than hand
    // over to it.
    auto running = Running::start(socket);
    ASSERT_TRUE(running);
    Probe later({socket.string(), "after-crash"}, m_root);
    EXPECT_EQ(later.line(), "handed-over");
    ASSERT_TRUE(running->received->wait_for_count(1));
    EXPECT_EQ(running->received->launches(), (std::vector<Launch>{{{"after-crash"}, m_root.string()}}));
}

TEST_F(SingleInstance, MalformedFramesAreDroppedAndTheListenerGoesOn) {
    fs::path socket = m_root / "instance.sock";
    auto running = Running::start(socket);
    ASSERT_TRUE(running);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case must be closed without an acknowledgement. "length beyond the limit" announces a
    // MAX_FRAME-byte body, which would make a frame of MAX_FRAME + 4 bytes. "body shorter than its
    // length" relies on the end of stream from `sends_acknowledged`.
    const Case cases[] = {
        {"nothing at all", ""},
        {"half a length", std::string("\x08\x00", 2)},
        {"length beyond the limit", u32(MAX_FRAME) + body({}, "/")},
        {"length of 4 GiB", u32(0xFFFFFFFF)},
        {"body shorter than its length", u32(100) + body({"a"}, "/")},
        {"count beyond the body", framed(u32(0x7FFFFFFF) + text("/"))},
        {"NUL in an argument", framed(body({std::string("x\0y", 3)}, "/"))},
        {"relative folder", framed(body({"a"}, "etc"))},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(sends_acknowledged(socket, row.bytes));
    }

    // A connection that never sends holds the listener up only for a bounded time.
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // `acquire` waits up to DEFAULT_ANSWER_TIMEOUT, 5000 ms, which is longer than the
    // FRAME_TIMEOUT of 2000 ms the listener gives the silent connection.
    auto handed = SingleInstanceGuard::acquire(socket, Launch{{"good"}, "/srv"});
    ::close(silent);
    ASSERT_TRUE(handed) << handed.error().text();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*handed));
    ASSERT_TRUE(running->received->wait_for_count(1));
    // Only "good" arrives: none of the malformed frames reached the callback.
    EXPECT_EQ(running->received->launches(), (std::vector<Launch>{{{"good"}, "/srv"}}));
}

TEST_F(SingleInstance, RefusesAConnectionFromAnotherUser) {
    // Only root can run a probe under another user id.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    fs::path socket = m_root / "open" / "instance.sock";
    auto running = Running::start(socket);
    ASSERT_TRUE(running);
    // Open the way on purpose, so that only the peer check stands between the two users.
    fs::permissions(m_root, fs::perms::all);
    fs::permissions(socket.parent_path(), fs::perms::all);
    fs::permissions(socket, fs::perms::all);

    Probe other({"--send-as", "65534", socket.string()}, "/");
    EXPECT_EQ(other.line(), "no-ack");
    // Waits briefly, because the refused frame must never reach the callback, however long one
    // waits.
    EXPECT_FALSE(running->received->wait_for_count(1, 200ms));
}

TEST_F(SingleInstance, LiveInstanceWhoseLockFileWasRemovedKeepsItsSocket) {
    fs::path socket = m_root / "instance.sock";
    auto running = Running::start(socket);
    ASSERT_TRUE(running);
    // A cleaner has removed the lock file: the next launch can lock a fresh one, yet must still
    // hand over instead of replacing the live socket.
    fs::remove(m_root / "instance.lock");

    // The acquire runs in this same process. The fresh lock file is a different file, so its lock
    // is free, and the guard must still find the live socket and hand over to it.
    auto later = SingleInstanceGuard::acquire(socket, Launch{{"second"}, "/"});
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
    ASSERT_TRUE(running->received->wait_for_count(1));
    EXPECT_EQ(running->received->launches(), (std::vector<Launch>{{{"second"}, "/"}}));
}

TEST_F(SingleInstance, StartsOnAnyHomePathWithoutARuntimeFolder) {
    // Unset so that the data folder, with its long path, is the first place.
    ScopedEnv no_runtime_dir("XDG_RUNTIME_DIR", nullptr);
    fs::path home = long_folder(m_root);
    fs::path socket =
        SingleInstanceGuard::socket_places("pl.quorvel.desktop", home / ".local/share/pl.quorvel.desktop")
            .front()
            .socket;
    // Confirms the path really is too long for a socket address, so the test covers that case.
    ASSERT_GT(socket.native().size(), 300u);

    // Both sides in processes of their own, then a crash that leaves the socket behind.
    {
        Probe first({socket.string()}, m_root);
        ASSERT_EQ(first.line(), "primary");
        Probe later({socket.string(), "second"}, m_root);
        EXPECT_EQ(later.line(), "handed-over");
        EXPECT_TRUE(exited_with_zero(later.exit_status()));
        // The first probe heard the second one, and its kill then leaves the socket behind.
        EXPECT_EQ(first.line(), "launch " + m_root.string() + "|second");
        first.kill();
        ASSERT_TRUE(first.exit_status());
    }
    ASSERT_TRUE(fs::exists(socket)) << "the killed instance should have left its socket behind";

    {
        // Recovers the long-path stale socket in-process and recreates it with mode 0600.
        auto running = Running::start(socket);
        ASSERT_TRUE(running);
        struct stat info {};
        ASSERT_EQ(::stat(socket.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Runs in `home`, which exists by now because the socket's folder lies inside it.
        Probe later({socket.string(), "third"}, home);
        EXPECT_EQ(later.line(), "handed-over");
        ASSERT_TRUE(running->received->wait_for_count(1));
        EXPECT_EQ(running->received->launches(), (std::vector<Launch>{{{"third"}, home.string()}}));
    }
    // Destroying the running instance at the end of the scope removed the socket again.
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(SingleInstance, SocketFolderMustBeThisUsersOwnAndClosedToOthers) {
    fs::path elsewhere = m_root / "elsewhere";
    fs::create_directory(elsewhere);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* error; // nullptr: the guard starts, and the folder ends up private
        bool needs_root = false;
    };
    // A link or a file is refused with the given message followed by the folder's path. A folder
    // open to everyone is narrowed to 0700 and the guard starts. A folder chowned to another user
    // can only be prepared as root.
    const Case cases[] = {
        {"a link to another folder",
         [&](const fs::path& folder) { fs::create_directory_symlink(elsewhere, folder); },
         "the instance folder is a link or not a folder: "},
        {"a file", [](const fs::path& folder) { std::ofstream(folder) << "x"; },
         "the instance folder is a link or not a folder: "},
        {"open to everyone",
         [](const fs::path& folder) {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::all);
         },
         nullptr},
        {"another user's",
         [](const fs::path& folder) {
             fs::create_directory(folder);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         "the instance folder belongs to another user: ", true},
    };
    // Counts only the rows that run, so each gets a fresh parent folder.
    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && ::geteuid() != 0)
            continue;
        fs::path folder = m_root / std::to_string(index++) / "app";
        fs::create_directory(folder.parent_path());
        row.prepare(folder);
        // In the success row, the guard returned here is destroyed with `acquired` at the end of
        // the iteration.
        auto acquired = SingleInstanceGuard::acquire(folder / "instance.sock", Launch{});
        if (row.error) {
            ASSERT_FALSE(acquired);
            EXPECT_EQ(acquired.error().text(), row.error + folder.string());
        } else {
            ASSERT_TRUE(acquired) << acquired.error().text();
            EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        }
    }
    // No row created anything in the link's target.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SingleInstance, FolderSwappedForALinkNeverLeadsTheGuardElsewhere) {
    fs::path folder = m_root / "app";
    fs::path away = m_root / "away";
    fs::path elsewhere = m_root / "elsewhere";
    fs::create_directory(elsewhere);
    std::atomic<bool> stop = false;
    // Puts a link to `elsewhere` in the folder's place and takes it out again, as someone who may
    // write in the parent folder could.
    std::thread hostile([&] {
        // Both loops stop after two seconds or their round count, whichever comes first.
        auto until = Clock::now() + 2s;
        for (int round = 0; round < 100000 && !stop && Clock::now() < until; ++round) {
            // When the folder is absent (the guard has not made it yet, or it was just removed),
            // there is nothing to swap, and this round is skipped.
            if (::rename(folder.c_str(), away.c_str()) != 0)
                continue;
            if (::symlink(elsewhere.c_str(), folder.c_str()) == 0) {
                std::this_thread::yield();
                ::unlink(folder.c_str());
            }
            // The guard may have made a fresh folder meanwhile; then the moved one goes.
            if (::rename(away.c_str(), folder.c_str()) != 0) {
                std::error_code ignored;
                fs::remove_all(away, ignored);
            }
        }
    });
    auto until = Clock::now() + 2s;
    for (int round = 0; round < 2000 && Clock::now() < until; ++round) {
        // Refusals are expected while the link is in place; only the target must stay untouched.
        auto acquired = SingleInstanceGuard::acquire(folder / "instance.sock", Launch{}, 20ms);
        // Checked after every round, so the round that leaked into the target is named.
        if (!fs::is_empty(elsewhere)) {
            ADD_FAILURE() << "round " << round << " created files in the link's target";
            break;
        }
    }
    stop = true;
    hostile.join();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // With the swapping over and no guard left from the rounds, this acquire must become the
    // running instance.
    auto acquired = SingleInstanceGuard::acquire(folder / "instance.sock", Launch{});
    ASSERT_TRUE(acquired) << acquired.error().text();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*acquired));
}

// A user the system has no account for, whom a test run as root lets its probes become; this
// process's own user otherwise.
uid_t probe_user() {
    // Without root, the probes cannot change user, so they run as this process's user.
    if (::geteuid() != 0)
        return ::geteuid();
    // Searches upward from 4242 for the first user id with no account, so the probes meet folders
    // as a user who owns nothing else on the system.
    uid_t uid = 4242;
    while (::getpwuid(uid))
        ++uid;
    return uid;
}

// The places of the socket as one user meets them: the runtime folder (su without '-' leaves
// one the user cannot write), the data folder (a link to another disk, or someone else's), and
// the system's temporary folder (where anyone may create the name first). Two launches started
// together must meet at the first usable place, or both run unguarded when there is none; every
// place they pass over gets one line on standard error.
TEST_F(SingleInstance, LaunchesMeetAtTheFirstUsablePlace) {
    const uid_t user = probe_user();
    const bool other_users = ::geteuid() == 0;
    // mkdtemp made the root 0700, which a probe running as another user could not enter.
    ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
    // `lchown` changes the link itself, not its target, so a link counts as the user's own.
    auto own = [&](const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), user, user), 0); };
    // A folder of another user: root's, which only a test run as root can leave to its probes.
    auto foreign_folder = [&](const fs::path& path) {
        fs::create_directory(path);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    };

    // What su without '-' leaves in XDG_RUNTIME_DIR: root's own runtime folder.
    auto root_only = [](const fs::path& path) {
        // The user cannot create the app folder inside it, so the guard meets EACCES there.
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        fs::permissions(path, fs::perms::owner_all);
    };

    enum Where { RUNTIME, DATA, TEMP, NOWHERE };
    struct Paths {
        fs::path runtime, data, temp, elsewhere;
        // For RUNTIME, this is the app folder inside the runtime folder. For DATA and TEMP, the
        // path itself is the instance folder. NOWHERE is never passed in.
        fs::path folder(Where where) const {
            return where == RUNTIME ? runtime / "app.quorvel" : where == DATA ? data : temp;
        }
    };
    struct Case {
        const char* name;
        bool needs_other_user;
        bool runtime_set;
        std::function<void(const Paths&)> prepare;
        Where expected;
        // Each place passed over, and why.
        std::vector<std::pair<Where, std::string>> refusals;
    };
    // Built the same way as the guard's message, so the comparison does not depend on the wording
    // of the system's error text.
    const auto permission_denied = Error::from_errno(EACCES).text();
    // In the rows that leave XDG_RUNTIME_DIR unset, the data folder comes first. The temporary
    // place never follows a link, so a link there is refused even when it leads to the user's own
    // folder.
    const Case cases[] = {
        {"all usable", false, true, [](const Paths&) {}, RUNTIME, {}},
        {"runtime folder the user cannot write",
         true,
         true,
         [&](const Paths& paths) { root_only(paths.runtime); },
         DATA,
         {{RUNTIME, "cannot create the folder {runtime}/app.quorvel: " + permission_denied}}},
        {"data folder is a link to a folder of the user's own",
         false,
         false,
         [&](const Paths& paths) {
             fs::create_directory_symlink(paths.elsewhere, paths.data);
             own(paths.data);
         },
         DATA,
         {}},
        {"data folder is a link to a folder of another user",
         true,
         false,
         [&](const Paths& paths) {
             foreign_folder(paths.data.parent_path() / "foreign");
             fs::create_directory_symlink(paths.data.parent_path() / "foreign", paths.data);
             own(paths.data);
         },
         TEMP,
         {{DATA, "the instance folder belongs to another user: {data}"}}},
        {"data folder of another user",
         true,
         false,
         [&](const Paths& paths) { foreign_folder(paths.data); },
         TEMP,
         {{DATA, "the instance folder belongs to another user: {data}"}}},
        {"runtime folder not writable, data folder a file",
         true,
         true,
         [&](const Paths& paths) {
             root_only(paths.runtime);
             std::ofstream(paths.data) << "x";
         },
         TEMP,
         {{RUNTIME, "cannot create the folder {runtime}/app.quorvel: " + permission_denied},
          {DATA, "the instance folder is a link or not a folder: {data}"}}},
        {"temporary folder taken by another user first",
         true,
         false,
         [&](const Paths& paths) {
             foreign_folder(paths.data);
             foreign_folder(paths.temp);
             fs::permissions(paths.temp, fs::perms::all);
         },
         NOWHERE,
         {{DATA, "the instance folder belongs to another user: {data}"},
          {TEMP, "the instance folder belongs to another user: {temp}"}}},
        {"temporary folder is a link to a folder of the user's own",
         false,
         false,
         [&](const Paths& paths) {
             std::ofstream(paths.data) << "x";
             fs::create_directory_symlink(paths.elsewhere, paths.temp);
             own(paths.temp);
         },
         NOWHERE,
         {{DATA, "the instance folder is a link or not a folder: {data}"},
          {TEMP, "the instance folder is a link or not a folder: {temp}"}}},
    };
    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.needs_other_user && !other_users)
            continue;
        // The layout of a home: the runtime folder, ~/.local/share and a temporary folder open
        // to all, as /tmp is.
        fs::path base = m_root / std::to_string(index++);
        // `temp` starts as the temporary root. The next line extends it to the per-user name that
        // `socket_places` derives from TMPDIR.
        Paths paths{base / "run", base / "share" / "app.quorvel", base / "tmp", base / "elsewhere"};
        paths.temp /= "app.quorvel-" + std::to_string(user);
        // These three folders are private and belong to the probe user, as in a real home.
        for (const auto& folder : {paths.runtime, paths.data.parent_path(), paths.elsewhere}) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all);
            own(folder);
        }
        fs::create_directory(paths.temp.parent_path());
        // World-writable with the sticky bit, as /tmp is, so that anyone could create the per-user
        // name first.
        fs::permissions(paths.temp.parent_path(), fs::perms::all | fs::perms::sticky_bit);
        row.prepare(paths);
        // Replaces the first placeholder of each kind with the real path, since the case table is
        // written before the paths exist.
        auto placed = [&](std::string text) {
            for (auto [name, path] : {std::pair{"{runtime}", paths.runtime}, std::pair{"{data}", paths.data},
                                      std::pair{"{temp}", paths.temp}})
                if (auto at = text.find(name); at != std::string::npos)
                    text.replace(at, std::strlen(name), path.native());
            return text;
        };

        ProbeOptions options{.wait_for_go = true, .capture_errors = true};
        // PROBE_UID makes the probes run as `user`, which does nothing when that is already their
        // user. TMPDIR points at the prepared temporary root, and XDG_RUNTIME_DIR is set or
        // removed by the row.
        options.env = {
            {"PROBE_UID", std::to_string(user)},
            {"TMPDIR", paths.temp.parent_path().native()},
            {"XDG_RUNTIME_DIR", row.runtime_set ? std::optional(paths.runtime.native()) : std::nullopt}};
        Probe a({"--places", "app.quorvel", paths.data.native(), "from-a"}, base, options);
        Probe b({"--places", "app.quorvel", paths.data.native(), "from-b"}, base, options);
        auto [said_a, said] = release_together(a, b);
        if (row.expected == NOWHERE) {
            // Both probes said "unguarded", which the set collapses to one element.
            EXPECT_EQ(said, (std::set<std::string>{"unguarded"}));
            EXPECT_TRUE(exited_with_zero(a.exit_status()));
            EXPECT_TRUE(exited_with_zero(b.exit_status()));
        } else {
            fs::path socket = paths.folder(row.expected) / "instance.sock";
            ASSERT_EQ(said, (std::set<std::string>{"primary " + socket.native(), "handed-over"}));
            // Whichever probe did not hand over is the primary.
            Probe& winner = said_a == "handed-over" ? b : a;
            Probe& loser = said_a == "handed-over" ? a : b;
            EXPECT_TRUE(exited_with_zero(loser.exit_status()));
            EXPECT_EQ(winner.line(), "launch " + base.native() + (&loser == &a ? "|from-a" : "|from-b"));
            struct stat info {};
            ASSERT_EQ(::stat(socket.c_str(), &info), 0);
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            // The socket belongs to the probe user, not to the test process.
            EXPECT_EQ(info.st_uid, user);
            winner.close_input();
            EXPECT_TRUE(exited_with_zero(winner.exit_status()));
        }

        // Each launch says why it passed over each place, and where it went on to.
        std::vector<Where> order = {DATA, TEMP};
        if (row.runtime_set)
            order.insert(order.begin(), RUNTIME);
        std::vector<std::string> expected_errors;
        for (const auto& [where, why] : row.refusals) {
            auto next = std::find(order.begin(), order.end(), where) + 1;
            expected_errors.push_back(
                "quorvel: cannot use the instance folder " + paths.folder(where).native() + " (" +
                placed(why) + "); " +
                (next == order.end() ? std::string("running without the single-instance guard, so a later "
                                                   "launch opens a window of its own")
                                     : "trying " + paths.folder(*next).native() + " instead"));
        }
        // Both probes try the same places in the same environment, so both must report the same
        // refusals. The lines they wrote before their output lines are already captured.
        EXPECT_EQ(a.errors(), expected_errors);
        EXPECT_EQ(b.errors(), expected_errors);
    }
}

TEST_F(SingleInstance, LaterLaunchHandsOverTheLaunchersTokens) {
    fs::path socket = m_root / "instance.sock";
    auto running = Running::start(socket);
    ASSERT_TRUE(running);
    // Both tokens pass `valid_startup_token`, so both must arrive unchanged.
    const std::string x11_id = "gnome-shell/Quorvel/2426-2-host_TIME4242";
    const std::string wayland_token = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d";
    std::vector<Launch> expected;

    // From the environment of a real second process: a token that the launcher got wrong stays
    // behind, and the launch goes through without it.
    struct FromEnvironment {
        const char* name;
        ProbeOptions options;
        std::string startup_id;
        std::string activation_token;
    };
    const FromEnvironment launchers[] = {
        {"X11 click", {.startup_id = x11_id}, x11_id, ""},
        {"Wayland activation", {.activation_token = wayland_token}, "", wayland_token},
        {"malformed id, oversized token",
         {.startup_id = "host_TIME1 2", .activation_token = std::string(5000, 't')},
         "",
         ""},
    };
    for (const auto& row : launchers) {
        SCOPED_TRACE(row.name);
        Probe later({socket.string(), row.name}, m_root, row.options);
        EXPECT_EQ(later.line(), "handed-over");
        EXPECT_TRUE(exited_with_zero(later.exit_status()));
        expected.push_back(Launch{{row.name}, m_root.string(), row.startup_id, row.activation_token});
        // Waiting after each launch keeps the arrival order equal to `expected`.
        ASSERT_TRUE(running->received->wait_for_count(expected.size()));
    }

    // Frames that carry bad tokens all the same: each launch is taken, without its token.
    const std::pair<const char*, std::string> bad_tokens[] = {
        {"blank", "host_TIME1 2"},
        {"NUL", std::string("host\0_TIME1", 11)},
        {"oversized", std::string(64 * 1024, 't')},
    };
    for (const auto& [name, token] : bad_tokens) {
        SCOPED_TRACE(name);
        // The frame is acknowledged, the bad startup id is dropped, and the valid activation token
        // beside it is kept.
        EXPECT_TRUE(sends_acknowledged(socket, framed(body({name}, "/", token, wayland_token))));
        expected.push_back(Launch{{name}, "/", "", wayland_token});
        ASSERT_TRUE(running->received->wait_for_count(expected.size()));
    }
    // Checks the contents and the order of all six launches in one comparison.
    EXPECT_EQ(running->received->launches(), expected);
}

TEST_F(SingleInstance, RunningInstanceThatNeverAnswersIsAnError) {
    fs::path socket = m_root / "instance.sock";
    // The running instance holds the lock and has bound its socket but has not called listen():
    // the backlog takes the connection, and no acknowledgement ever comes.
    auto acquired = SingleInstanceGuard::acquire(socket, Launch{});
    // The guard is kept alive in `acquired` without `listen`, so its lock and socket stay in place
    // for the whole test.
    ASSERT_TRUE(acquired && std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*acquired));

    // The lock is held by the earlier guard's own open file, so this second acquire in the same
    // process finds it taken and connects. It then gives up after 300 ms.
    auto later = SingleInstanceGuard::acquire(socket, Launch{{"x"}, "/"}, 300ms);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "the running instance did not take over the launch in time");
}

} // namespace
} // namespace quorvel::shell
