#include "shell/runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace quorvel::shell {
namespace {

// A countdown whose wait gives up, so that a task that never runs fails the test instead of
// hanging it.
class Countdown {
  public:
    explicit Countdown(int count) : m_count(count) {}
    void count_down() {
        std::lock_guard lock(m_mutex);
        if (--m_count <= 0)
            m_changed.notify_all();
    }
    [[nodiscard]] bool wait(std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_count <= 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count;
};

// Counts down when destroyed: tells the test that a task's captures have been released.
struct SignalOnDestroy {
    std::shared_ptr<Countdown> countdown;
    ~SignalOnDestroy() {
        if (countdown)
            countdown->count_down();
    }
};

enum class Pool { Workers, Blocking, FileWork };

// File work goes to the file system of `place`, one of the mounts of `MOUNTS`.
void spawn_on(ThreadPoolExecutor& executor, Pool pool, std::function<void()> task,
              const char* place = "/a/x") {
    switch (pool) {
    case Pool::Workers:
        return executor.spawn(std::move(task));
    case Pool::Blocking:
        return executor.spawn_blocking(std::move(task));
    case Pool::FileWork:
        return executor.spawn_file_work({.paths = {place}}, std::move(task));
    }
}

// The mount table the tests' runtimes read: the root and four file systems below it, so that the
// tests do not depend on how the machine that runs them is mounted.
constexpr const char* MOUNTS = "21 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
                               "22 21 0:22 / /a rw - nfs server:/a rw\n"
                               "23 21 0:23 / /b rw - nfs server:/b rw\n"
                               "24 21 0:24 / /c rw - fuse.share share rw\n"
                               "25 21 0:25 / /d rw - tmpfs tmpfs rw\n";

// The table as a file of this test process, gone when the process ends.
const char* mount_table_file() {
    struct File {
        std::string path = testing::TempDir() + "quorvel-runtime-mountinfo-" + std::to_string(::getpid());
        File() {
            FILE* out = std::fopen(path.c_str(), "w");
            std::fputs(MOUNTS, out);
            std::fclose(out);
        }
        ~File() { std::remove(path.c_str()); }
    };
    static const File file;
    return file.path.c_str();
}

std::unique_ptr<ThreadPoolExecutor> make_executor() {
    auto created = ThreadPoolExecutor::create(mount_table_file());
    if (!created) {
        ADD_FAILURE() << created.error().text();
        return nullptr;
    }
    return std::move(*created);
}

TEST(ThreadPoolExecutor, RunsEveryTaskOffTheCallingThread) {
    auto executor = make_executor();
    ASSERT_TRUE(executor);
    constexpr int TASKS = 1000;
    Countdown done(TASKS);
    std::atomic<int> on_caller{0};
    auto caller = std::this_thread::get_id();
    for (int i = 0; i < TASKS; ++i) {
        auto task = [&] {
            if (std::this_thread::get_id() == caller)
                ++on_caller;
            done.count_down();
        };
        spawn_on(*executor, static_cast<Pool>(i % 3), task);
    }
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(on_caller.load(), 0);
}

TEST(ThreadPoolExecutor, RunsOneWorkerPerProcessor) {
    auto executor = make_executor();
    ASSERT_TRUE(executor);
    const int workers = static_cast<int>(executor->worker_count());
    EXPECT_EQ(workers, g_get_num_processors());

    // Every worker can be busy at once: each task waits until all of them have started.
    auto all_started = std::make_shared<Countdown>(workers);
    Countdown done(workers);
    std::atomic<int> met{0};
    for (int i = 0; i < workers; ++i)
        executor->spawn([&, all_started] {
            all_started->count_down();
            if (all_started->wait())
                ++met;
            done.count_down();
        });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(met.load(), workers);

    // And no more than that run at once.
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    Countdown finished(workers * 4);
    for (int i = 0; i < workers * 4; ++i)
        executor->spawn([&] {
            int now = ++active;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(2ms);
            --active;
            finished.count_down();
        });
    ASSERT_TRUE(finished.wait());
    EXPECT_LE(most.load(), workers);
}

TEST(ThreadPoolExecutor, BlockingTasksLeaveTheWorkersFree) {
    auto executor = make_executor();
    ASSERT_TRUE(executor);
    // More waiters than workers: if blocking tasks ran on the workers, the task that releases
    // them could never start.
    const int waiters = static_cast<int>(executor->worker_count()) + 2;
    auto gate = std::make_shared<Countdown>(1);
    Countdown released(waiters);
    for (int i = 0; i < waiters; ++i)
        executor->spawn_blocking([&, gate] {
            if (gate->wait())
                released.count_down();
        });
    executor->spawn([gate] { gate->count_down(); });
    EXPECT_TRUE(released.wait());
}

TEST(ThreadPoolExecutor, BlockingPoolGrowsToItsLimit) {
    auto executor = make_executor();
    ASSERT_TRUE(executor);
    constexpr int LIMIT = static_cast<int>(ThreadPoolExecutor::MAX_BLOCKING_THREADS);
    auto all_waiting = std::make_shared<Countdown>(LIMIT);
    Countdown met(LIMIT);
    for (int i = 0; i < LIMIT; ++i)
        executor->spawn_blocking([&, all_waiting] {
            all_waiting->count_down();
            if (all_waiting->wait())
                met.count_down();
        });
    EXPECT_TRUE(met.wait());
}

// Work that waits on a file system that stopped answering holds threads of the file pool alone:
// with that pool full, and with the other two full, the rest of the runtime still runs. Each pool
// is filled to its limit, so each is seen to grow to it.
TEST(ThreadPoolExecutor, FileWorkAndTheOtherPoolsNeverWaitForEachOther) {
    auto executor = make_executor();
    ASSERT_TRUE(executor);
    const int workers = static_cast<int>(executor->worker_count());
    struct Fill {
        Pool pool;
        int count;
        const char* place = "/a/x";
    };
    struct Case {
        const char* name;
        std::vector<Fill> waiting;
        std::vector<Pool> still_run;
    };
    // The file pool fills up only with the work of four file systems, each holding its share.
    constexpr int SHARE = static_cast<int>(ThreadPoolExecutor::FILE_SYSTEM_SHARE);
    static_assert(ThreadPoolExecutor::MAX_FILE_WORK_THREADS == 4 * ThreadPoolExecutor::FILE_SYSTEM_SHARE);
    const Case cases[] = {
        {"file pool full",
         {{Pool::FileWork, SHARE, "/a/x"},
          {Pool::FileWork, SHARE, "/b/x"},
          {Pool::FileWork, SHARE, "/c/x"},
          {Pool::FileWork, SHARE, "/d/x"}},
         {Pool::Workers, Pool::Blocking}},
        {"workers and blocking pool full",
         {{Pool::Workers, workers},
          {Pool::Blocking, static_cast<int>(ThreadPoolExecutor::MAX_BLOCKING_THREADS)}},
         {Pool::FileWork}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        int total = 0;
        for (const Fill& fill : row.waiting)
            total += fill.count;
        auto gate = std::make_shared<Countdown>(1);
        auto all_waiting = std::make_shared<Countdown>(total);
        auto released = std::make_shared<Countdown>(total);
        for (const Fill& fill : row.waiting)
            for (int i = 0; i < fill.count; ++i)
                spawn_on(
                    *executor, fill.pool,
                    [gate, all_waiting, released] {
                        all_waiting->count_down();
                        (void)gate->wait(30s);
                        released->count_down();
                    },
                    fill.place);
        const bool filled = all_waiting->wait();
        auto ran = std::make_shared<Countdown>(static_cast<int>(row.still_run.size()));
        for (Pool pool : row.still_run)
            spawn_on(*executor, pool, [ran] { ran->count_down(); });
        const bool others_ran = ran->wait();
        gate->count_down();
        ASSERT_TRUE(released->wait());
        EXPECT_TRUE(filled) << "the pools did not grow to their limits";
        EXPECT_TRUE(others_ran);
    }
}

// Hundreds of calls wait in a share that stopped answering (/c): they hold no more than the share's
// part of the file pool, and the rest of them queue, while the work on other file systems, and on
// two at once, runs. Once the share answers again, every queued call runs.
TEST(ThreadPoolExecutor, WorkOnOneFileSystemHoldsAtMostItsShare) {
    auto executor = make_executor();
    ASSERT_TRUE(executor);
    constexpr int SHARE = static_cast<int>(ThreadPoolExecutor::FILE_SYSTEM_SHARE);
    constexpr int WAITING = 300;
    auto gate = std::make_shared<Countdown>(1);
    auto share_full = std::make_shared<Countdown>(SHARE);
    auto all_done = std::make_shared<Countdown>(WAITING);
    auto running = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < WAITING; ++i)
        executor->spawn_file_work({.paths = {"/c/obraz-" + std::to_string(i) + ".png"}},
                                  [gate, share_full, all_done, running, most] {
                                      const int now = ++*running;
                                      for (int seen = most->load();
                                           now > seen && !most->compare_exchange_weak(seen, now);) {
                                      }
                                      share_full->count_down();
                                      (void)gate->wait(30s);
                                      --*running;
                                      all_done->count_down();
                                  });
    const bool filled = share_full->wait();

    auto others = std::make_shared<Countdown>(3);
    for (FileWork where : {FileWork{.paths = {"/a/notatka.txt"}}, FileWork{.paths = {"/"}},
                           FileWork{.paths = {"/a/x", "/b/y"}}})
        executor->spawn_file_work(std::move(where), [others] { others->count_down(); });
    const bool others_ran = others->wait();
    const int in_the_share = running->load();

    gate->count_down();
    const bool every_one_ran = all_done->wait();
    EXPECT_TRUE(filled);
    EXPECT_TRUE(others_ran) << "work on other file systems waited behind the full one";
    EXPECT_EQ(in_the_share, SHARE);
    EXPECT_EQ(most->load(), SHARE);
    EXPECT_TRUE(every_one_ran);
}

// With a file system's share taken, the work after a dialog's answer goes first when a thread is
// free, and work that names two file systems waits until both have room.
TEST(ThreadPoolExecutor, WorkGoesInTurnOnEveryFileSystemItNames) {
    auto executor = make_executor();
    ASSERT_TRUE(executor);
    constexpr int SHARE = static_cast<int>(ThreadPoolExecutor::FILE_SYSTEM_SHARE);
    struct Row {
        const char* name;
        FileWork late;   // given after the queued work
        FileWork queued; // given before it, in the same queue
    };
    const Row rows[] = {
        {"ahead of the queue", {.paths = {"/b/zapis.zip"}, .ahead = true}, {.paths = {"/b/odczyt.txt"}}},
        {"waits for both", {.paths = {"/a/x", "/b/y"}}, {.paths = {"/a/odczyt.txt"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // /b's share is taken by work that waits, each on a gate of its own.
        std::vector<std::shared_ptr<Countdown>> gates;
        auto share_full = std::make_shared<Countdown>(SHARE);
        for (int i = 0; i < SHARE; ++i) {
            gates.push_back(std::make_shared<Countdown>(1));
            executor->spawn_file_work({.paths = {"/b/x"}}, [gate = gates.back(), share_full] {
                share_full->count_down();
                (void)gate->wait(30s);
            });
        }
        ASSERT_TRUE(share_full->wait());

        auto queued_ran = std::make_shared<std::atomic<int>>(0);
        auto queued_done = std::make_shared<Countdown>(3);
        for (int i = 0; i < 3; ++i)
            executor->spawn_file_work(row.queued, [queued_ran, queued_done] {
                ++*queued_ran;
                queued_done->count_down();
            });
        auto late_started = std::make_shared<Countdown>(1);
        auto late_gate = std::make_shared<Countdown>(1);
        auto late_done = std::make_shared<Countdown>(1);
        executor->spawn_file_work(row.late, [late_started, late_gate, late_done] {
            late_started->count_down();
            (void)late_gate->wait(30s);
            late_done->count_down();
        });
        // Work on /a alone is not held up by /b: it runs now, and the late work still waits.
        const bool a_ran = row.late.ahead || queued_done->wait();
        const bool late_waited = !late_started->wait(100ms);

        // One thread of /b is free: the late work takes it, before anything queued for /b.
        gates.front()->count_down();
        const bool late_ran = late_started->wait();
        const int queued_before = row.late.ahead ? queued_ran->load() : 0;
        late_gate->count_down();
        for (auto& gate : gates)
            gate->count_down();
        EXPECT_TRUE(late_done->wait());
        EXPECT_TRUE(queued_done->wait());
        EXPECT_TRUE(a_ran);
        EXPECT_TRUE(late_waited);
        EXPECT_TRUE(late_ran);
        EXPECT_EQ(queued_before, 0);
    }
}

TEST(ThreadPoolExecutor, ThrowingTaskIsReportedOnOneLineAndTheRuntimeGoesOn) {
    struct Case {
        const char* name;
        Pool pool;
        std::function<void()> task;
        const char* line;
    };
    const Case cases[] = {
        {"worker, std::exception", Pool::Workers, [] { throw std::runtime_error("disk on fire"); },
         "quorvel: a background task failed: disk on fire\n"},
        {"worker, other type", Pool::Workers, [] { throw 42; },
         "quorvel: a background task failed: an exception of unknown type\n"},
        {"blocking, std::exception", Pool::Blocking, [] { throw std::logic_error("bad state"); },
         "quorvel: a background task failed: bad state\n"},
        {"blocking, other type", Pool::Blocking, [] { throw "text"; },
         "quorvel: a background task failed: an exception of unknown type\n"},
        {"file work, std::exception", Pool::FileWork, [] { throw std::runtime_error("share gone"); },
         "quorvel: a background task failed: share gone\n"},
        {"file work, other type", Pool::FileWork, [] { throw 7; },
         "quorvel: a background task failed: an exception of unknown type\n"},
    };
    auto executor = make_executor();
    ASSERT_TRUE(executor);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The task's captures are released after the report is written, so their destruction
        // tells when the line is out.
        auto released = std::make_shared<Countdown>(1);
        auto task = [signal = SignalOnDestroy{released}, body = row.task] { body(); };
        testing::internal::CaptureStderr();
        spawn_on(*executor, row.pool, std::move(task));
        bool reported = released->wait();
        std::string written = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reported);
        EXPECT_EQ(written, row.line);

        Countdown after(1);
        spawn_on(*executor, row.pool, [&] { after.count_down(); });
        EXPECT_TRUE(after.wait());
    }
}

TEST(ThreadPoolExecutor, DestructionNeitherWaitsNorRunsQueuedTasks) {
    auto executor = make_executor();
    ASSERT_TRUE(executor);
    const int workers = static_cast<int>(executor->worker_count());
    auto gate = std::make_shared<Countdown>(1);
    auto busy = std::make_shared<Countdown>(workers + 1);
    // Every worker and one blocking thread wait on the gate while the runtime goes away.
    for (int i = 0; i < workers; ++i)
        executor->spawn([gate, busy] {
            busy->count_down();
            (void)gate->wait();
        });
    executor->spawn_blocking([gate, busy] {
        busy->count_down();
        (void)gate->wait();
    });
    ASSERT_TRUE(busy->wait());
    // And one file system's share of the file pool, so that file work queues in front of it.
    constexpr int SHARE = static_cast<int>(ThreadPoolExecutor::FILE_SYSTEM_SHARE);
    auto sharing = std::make_shared<Countdown>(SHARE);
    for (int i = 0; i < SHARE; ++i)
        executor->spawn_file_work({.paths = {"/a/x"}}, [gate, sharing] {
            sharing->count_down();
            (void)gate->wait();
        });
    ASSERT_TRUE(sharing->wait());

    constexpr int QUEUED = 10;
    std::atomic<int> ran{0};
    auto released = std::make_shared<Countdown>(2 * QUEUED);
    for (int i = 0; i < QUEUED; ++i) {
        executor->spawn([&ran, signal = SignalOnDestroy{released}] { ++ran; });
        executor->spawn_file_work({.paths = {"/a/y"}}, [&ran, signal = SignalOnDestroy{released}] { ++ran; });
    }

    executor.reset(); // must return although tasks are still running
    gate->count_down();
    ASSERT_TRUE(released->wait()) << "queued tasks were never released";
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPoolExecutor, CanBeDestroyedFromItsOwnWorker) {
    std::shared_ptr<ThreadPoolExecutor> executor = make_executor();
    ASSERT_TRUE(executor);
    auto done = std::make_shared<Countdown>(1);
    ThreadPoolExecutor* raw = executor.get();
    raw->spawn([executor = std::move(executor), done]() mutable {
        executor.reset();
        done->count_down();
    });
    EXPECT_TRUE(done->wait());
}

} // namespace
} // namespace quorvel::shell
