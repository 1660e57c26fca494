#pragma once

#include "base/executor.h"
#include "base/result.h"

#include <atomic>
#include <functional>
#include <memory>

typedef struct _GThreadPool GThreadPool;

namespace quorvel::shell {

// The host's async runtime, on GLib thread pools.
//
// `spawn` runs command tasks on a fixed set of worker threads, one per processor, started when
// the runtime is created. `spawn_blocking` runs work that waits (a dialog's answer, a name
// look-up) on a separate pool that grows on demand to 64 threads, so a long wait never ties up a
// worker. Both may be called from any thread, including from inside a task.
//
// A task that throws does not end the process: the exception is caught where the pool calls the
// task, one line goes to standard error, and the thread takes the next task.
//
// Destruction never waits, so it cannot deadlock at exit even when a blocking task waits forever
// or when it happens on one of the runtime's own threads. Tasks already running finish on their
// own; tasks still queued are destroyed without being run (a channel they own closes, which its
// receiver reads as cancelled). Tasks that refer to the runtime itself must not outlive it: the
// host keeps the runtime for the life of the process.
class ThreadPoolExecutor final : public quorvel::Executor {
  public:
    [[nodiscard]] static Result<std::unique_ptr<ThreadPoolExecutor>> create();

    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;
    ~ThreadPoolExecutor() override;

    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> task) override;

    // How many worker threads `spawn` uses, and how many threads `spawn_blocking` may grow to.
    unsigned worker_count() const { return m_worker_count; }
    static constexpr unsigned MAX_BLOCKING_THREADS = 64;

  private:
    ThreadPoolExecutor(GThreadPool* workers, GThreadPool* blocking, unsigned worker_count);
    void push(GThreadPool* pool, std::function<void()> task);

    // Set when the runtime is destroyed; from then on queued tasks are dropped. Each queued job
    // holds a reference, because a pool can outlive the runtime that fed it.
    std::shared_ptr<std::atomic<bool>> m_closed = std::make_shared<std::atomic<bool>>(false);
    GThreadPool* m_workers = nullptr;
    GThreadPool* m_blocking = nullptr;
    unsigned m_worker_count = 0;
};

} // namespace quorvel::shell
