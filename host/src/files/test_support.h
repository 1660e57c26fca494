#pragma once

// Temporary folders and fakes of the platform interfaces for the tests of this folder.

#include "base/executor.h"
#include "files/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stdio.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::files::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it afterwards.
// Its path is canonical, so tests can compare answers with it directly.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-files-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        m_path = fs::canonical(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const fs::path& relative) const { return m_path / relative; }

    fs::path make_dir(const fs::path& relative) const {
        fs::create_directories(m_path / relative);
        return m_path / relative;
    }
    fs::path make_file(const fs::path& relative, std::string_view content = "x") const {
        fs::create_directories((m_path / relative).parent_path());
        std::ofstream(m_path / relative, std::ios::binary) << content;
        return m_path / relative;
    }

  private:
    fs::path m_path;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Dialogs that answer as a test tells them. By default they answer at once, from inside the call,
// as a dialog shown and closed in no time would.
class FakeDialogs final : public Dialogs {
  public:
    enum class Mode { AnswerAtOnce, Hold, CannotShow, Throw };

    void pick_folder(std::string title, DialogCallback callback) override {
        std::lock_guard lock(m_mutex);
        folder_titles.push_back(std::move(title));
        deliver(std::move(callback));
    }
    void save_file(SaveDialogSettings settings, DialogCallback callback) override {
        std::lock_guard lock(m_mutex);
        save_settings.push_back(std::move(settings));
        deliver(std::move(callback));
    }

    // Answers every held dialog, oldest first.
    void answer_held(const DialogAnswer& answer) {
        std::vector<DialogCallback> held;
        {
            std::lock_guard lock(m_mutex);
            held.swap(m_held);
        }
        for (auto& callback : held)
            callback(answer);
    }
    size_t shown() const {
        std::lock_guard lock(m_mutex);
        return folder_titles.size() + save_settings.size();
    }

    Mode mode = Mode::AnswerAtOnce;
    DialogAnswer answer; // none: cancelled
    std::vector<std::string> folder_titles;
    std::vector<SaveDialogSettings> save_settings;

  private:
    void deliver(DialogCallback callback) {
        switch (mode) {
        case Mode::AnswerAtOnce:
            callback(answer);
            break;
        case Mode::Hold:
            m_held.push_back(std::move(callback));
            break;
        case Mode::CannotShow:
            break; // the callback, and with it the channel's sending end, is destroyed unsent
        case Mode::Throw:
            throw std::runtime_error("the dialog plugin failed");
        }
    }
    mutable std::mutex m_mutex;
    std::vector<DialogCallback> m_held;
};

class FakeOpener final : public Opener {
  public:
    Result<void> reveal(const fs::path& path) override {
        revealed.push_back(path);
        if (failure)
            return fail(*failure);
        return {};
    }
    Result<void> open_url(const std::string& href) override {
        opened.push_back(href);
        if (failure)
            return fail(*failure);
        return {};
    }

    std::optional<std::string> failure;
    std::vector<fs::path> revealed;
    std::vector<std::string> opened;
};

// Runs every task on a thread of its own and records which pool it was given to. `drain` waits
// for all tasks, including the ones they spawn.
class ThreadExecutor final : public Executor {
  public:
    ~ThreadExecutor() override { drain(); }

    void spawn(std::function<void()> task) override { start(std::move(task), Pool::Workers); }
    void spawn_blocking(std::function<void()> task) override {
        if (refuse_blocking)
            throw std::runtime_error("blocking pool is shut down");
        start(std::move(task), Pool::Blocking);
    }
    void spawn_file_work(FileWork where, std::function<void()> task) override {
        {
            std::lock_guard lock(m_mutex);
            file_work.push_back(std::move(where));
        }
        start(std::move(task), Pool::FileWork);
    }

    void drain() {
        for (;;) {
            std::vector<std::thread> running;
            {
                std::lock_guard lock(m_mutex);
                running.swap(m_threads);
            }
            if (running.empty())
                return;
            for (auto& thread : running)
                thread.join();
        }
    }

    // True on a thread that runs a task of the file pool.
    static bool on_file_pool() { return t_pool == Pool::FileWork; }

    // Where each piece of file work was said to act, in the order it came; read after `drain`.
    std::vector<FileWork> file_work;
    std::atomic<int> blocking_tasks = 0;
    std::atomic<int> worker_tasks = 0;
    std::atomic<int> file_tasks = 0;
    bool refuse_blocking = false;

  private:
    enum class Pool { None, Workers, Blocking, FileWork };
    void start(std::function<void()> task, Pool pool) {
        (pool == Pool::Blocking ? blocking_tasks : pool == Pool::FileWork ? file_tasks : worker_tasks)++;
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back([task = std::move(task), pool] {
            t_pool = pool;
            task();
        });
    }
    static inline thread_local Pool t_pool = Pool::None;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// Collects the one answer of a task command.
template <class Answer> class AnswerBox {
  public:
    std::function<void(Answer)> callback() {
        return [this](Answer answer) {
            std::lock_guard lock(m_mutex);
            m_answers.push_back(std::move(answer));
            m_ready.notify_all();
        };
    }
    // Waits at most a few seconds, so a lost answer fails the test instead of hanging it.
    std::optional<Answer> wait() {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, std::chrono::seconds(10), [&] { return !m_answers.empty(); }))
            return std::nullopt;
        return m_answers.front();
    }
    size_t count() {
        std::lock_guard lock(m_mutex);
        return m_answers.size();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<Answer> m_answers;
};

// Special files for the tests of reads that must refuse them without waiting: a named pipe with
// no writer (opening it for reading waits for one) and a bound Unix socket.
inline fs::path make_fifo(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
    return path;
}
inline fs::path make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.native().size(), sizeof address.sun_path) << path;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd); // the socket file stays
    return path;
}

// A device node (the null device's numbers) at `path`, where the tests run as root and may make
// one; nothing elsewhere. Opening it for writing would write into the device itself.
inline std::optional<fs::path> make_device(const fs::path& path) {
    if (::geteuid() != 0 || ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
        return std::nullopt;
    return path;
}

// What a node is, for a test that it stays as it was: its kind, inode and device numbers.
inline std::string node_identity(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return "<missing>";
    return std::to_string(info.st_mode & S_IFMT) + " " + std::to_string(info.st_ino) + " " +
           std::to_string(info.st_rdev);
}

// Runs `work` on a thread of its own and gives its result, or nothing when it has not finished
// after a generous time: a guard against a hang, never a measure of speed. A call still waiting
// on one of `fifos` is then released by opening the pipe's other ends, so that a test of a call
// that must not wait fails instead of hanging. The ends stay open until the call has finished, so
// that what it then writes finds a reader rather than ending the process with SIGPIPE.
template <class Work>
auto finished_within_limit(Work work, const std::vector<fs::path>& fifos) -> std::optional<decltype(work())> {
    auto task = std::async(std::launch::async, std::move(work));
    if (task.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        return task.get();
    std::vector<std::pair<fs::path, int>> held; // each pipe with the mode of an end open on it
    while (task.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        for (const fs::path& fifo : fifos) {
            for (int mode : {O_WRONLY, O_RDONLY}) {
                const bool open_already = std::any_of(held.begin(), held.end(), [&](const auto& end) {
                    return end.first == fifo && (::fcntl(end.second, F_GETFL) & O_ACCMODE) == mode;
                });
                if (open_already)
                    continue;
                if (const int fd = ::open(fifo.c_str(), mode | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                    held.emplace_back(fifo, fd);
            }
        }
    }
    for (const auto& end : held)
        ::close(end.second);
    return std::nullopt;
}

// Exchanges two names (a folder and a link, say) in one step, over and over on a thread of its
// own, until it is stopped or destroyed: the hostile condition of the race tests. Construction
// returns once the first exchange is done (or has failed), so that every round of a test runs
// while the swapping goes on, however the threads are scheduled.
class NameSwapper {
  public:
    NameSwapper(fs::path first, fs::path second)
        : m_first(std::move(first)), m_second(std::move(second)), m_thread([this] { run(); }) {
        while (m_swaps == 0 && m_error == 0)
            std::this_thread::yield();
    }
    ~NameSwapper() { stop(); }
    NameSwapper(const NameSwapper&) = delete;
    NameSwapper& operator=(const NameSwapper&) = delete;

    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // The error number of an exchange that failed (the swapping then stopped), or 0.
    int error() const { return m_error; }

  private:
    void run() {
        while (!m_stop) {
            if (::renameat2(AT_FDCWD, m_first.c_str(), AT_FDCWD, m_second.c_str(), RENAME_EXCHANGE) != 0) {
                m_error = errno;
                return;
            }
            ++m_swaps;
        }
    }

    fs::path m_first;
    fs::path m_second;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_swaps = 0;
    std::atomic<int> m_error = 0;
    std::thread m_thread;
};

} // namespace quorvel::files::testing
