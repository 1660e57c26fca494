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
// pool alone, never a worker, nor the threads the dialogs and downloads wait on.
//
// Nor do they hold more than a quarter of the file pool: the work on one file system (one mount,
// found for each path of the work by the longest mount point that prefixes it in the mount table,
// never by a look at the path itself) runs on at most 64 threads at once, and the rest of it waits
// in a queue of that file system's own, in the order it came, until one of them is free. So one
// share that stopped answering, with a page's hundreds of thumbnails waiting in it, leaves three
// quarters of the pool to every other file system. Work that names paths on two file systems
// counts against both. Work marked `ahead` goes before the queue of its file system. All three
// may be called from any thread, including from inside a task.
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
    // `mount_table` is the mountinfo file that tells which file system a path lies on; the
    // process's own unless a test gives one of its own. Without a readable table all file work
    // counts as work on one file system.
    [[nodiscard]] static Result<std::unique_ptr<ThreadPoolExecutor>>
    create(const char* mount_table = "/proc/self/mountinfo");

    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;
    ~ThreadPoolExecutor() override;

    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> task) override;
    void spawn_file_work(FileWork where, std::function<void()> task) override;

    // How many worker threads `spawn` uses, how many threads `spawn_blocking` and
    // `spawn_file_work` may grow to, and how many of the latter the work on one file system may
    // hold at once.
    unsigned worker_count() const { return m_worker_count; }
    static constexpr unsigned MAX_BLOCKING_THREADS = 64;
    static constexpr unsigned MAX_FILE_WORK_THREADS = 256;
    static constexpr unsigned FILE_SYSTEM_SHARE = MAX_FILE_WORK_THREADS / 4;

  private:
    class FileQueues;
    using Closed = std::shared_ptr<std::atomic<bool>>;

    ThreadPoolExecutor(Closed closed, GThreadPool* workers, GThreadPool* blocking,
                       std::shared_ptr<FileQueues> file_work, unsigned worker_count);

    // Set when the runtime is destroyed; from then on queued tasks are dropped. Each queued job
    // holds a reference, because a pool can outlive the runtime that fed it.
    Closed m_closed;
    GThreadPool* m_workers = nullptr;
    GThreadPool* m_blocking = nullptr;
    std::shared_ptr<FileQueues> m_file_work;
    unsigned m_worker_count = 0;
};

} // namespace quorvel::shell
