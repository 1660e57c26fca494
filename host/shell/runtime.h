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
// `spawn` runs command tasks and the page's own files on a fixed set of worker threads, one per
// processor, started when the runtime is created. `spawn_blocking` runs work that waits on the
// user or the network (a dialog's answer, an image download, a name look-up) on a pool that grows
// on demand to 64 threads, so a long wait never ties up a worker. `spawn_file_work` runs work that
// touches the file system on a pool of its own that grows on demand to 256 threads: a file system
// that stops answering keeps each call into it waiting, and those calls then hold threads of this
// pool alone, never a worker, nor the threads the dialogs and downloads wait on. Its limit is
// well above what a page keeps in flight, so that files elsewhere are still served while calls
// into a dead share wait; calls beyond it queue. All three may be called from any thread,
// including from inside a task.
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
    void spawn_file_work(std::function<void()> task) override;

    // How many worker threads `spawn` uses, and how many threads `spawn_blocking` and
    // `spawn_file_work` may grow to.
    unsigned worker_count() const { return m_worker_count; }
    static constexpr unsigned MAX_BLOCKING_THREADS = 64;
    static constexpr unsigned MAX_FILE_WORK_THREADS = 256;

  private:
    ThreadPoolExecutor(GThreadPool* workers, GThreadPool* blocking, GThreadPool* file_work,
                       unsigned worker_count);
    void push(GThreadPool* pool, std::function<void()> task);

    // Set when the runtime is destroyed; from then on queued tasks are dropped. Each queued job
    // holds a reference, because a pool can outlive the runtime that fed it.
    std::shared_ptr<std::atomic<bool>> m_closed = std::make_shared<std::atomic<bool>>(false);
    GThreadPool* m_workers = nullptr;
    GThreadPool* m_blocking = nullptr;
    GThreadPool* m_file_work = nullptr;
    unsigned m_worker_count = 0;
};

} // namespace quorvel::shell
