#include "shell/runtime.h"

#include "shell/mount_table.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <glib.h>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::shell {

namespace {

struct Job {
    std::function<void()> task;
    std::shared_ptr<std::atomic<bool>> closed;
};

void write_line(const std::string& line) {
    // One call, so lines from several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void report_task_failure(const char* what) {
    write_line(std::string("quorvel: a background task failed: ") + what + "\n");
}

// The pool's entry point: a GLib callback, so nothing may leave it by exception.
void run_job(gpointer data, gpointer) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    try {
        if (!job->closed->load(std::memory_order_acquire))
            job->task();
    } catch (const std::exception& error) {
        report_task_failure(error.what());
    } catch (...) {
        report_task_failure("an exception of unknown type");
    }
    // The task's captures (which may close a channel or run any destructor) are released here,
    // inside the same guard as the task itself.
    try {
        job.reset();
    } catch (...) {
        report_task_failure("a task's destructor threw");
    }
}

void push(GThreadPool* pool, std::function<void()> task, const std::shared_ptr<std::atomic<bool>>& closed) {
    auto* job = new Job{std::move(task), closed};
    GError* error = nullptr;
    // A failure here means no new thread could be started; the job is queued all the same and
    // runs when a thread of the pool is free.
    if (!g_thread_pool_push(pool, job, &error)) {
        write_line(std::string("quorvel: cannot start a thread for a task: ") +
                   (error ? error->message : "unknown error") + "\n");
        g_clear_error(&error);
    }
}

unsigned processor_count() {
    int count = g_get_num_processors();
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

// A pool that runs jobs on up to `max_threads` threads, or why it cannot be made (`what` names
// the step that failed).
Result<GThreadPool*> new_pool(unsigned max_threads, bool exclusive, const char* what) {
    GError* error = nullptr;
    GThreadPool* pool =
        g_thread_pool_new(run_job, nullptr, static_cast<gint>(max_threads), exclusive ? TRUE : FALSE, &error);
    if (!pool) {
        std::string text = std::string("cannot ") + what + ": " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return fail(std::move(text));
    }
    return pool;
}

} // namespace

// The file pool and, in front of it, a queue for each file system: work goes to the pool only
// while each file system it names holds fewer than its share of threads and the pool has a thread
// to spare, and otherwise waits in the queue of a file system it names that is full.
class ThreadPoolExecutor::FileQueues : public std::enable_shared_from_this<FileQueues> {
  public:
    FileQueues(GThreadPool* pool, std::unique_ptr<MountTable> mounts, Closed closed)
        : m_pool(pool), m_mounts(std::move(mounts)), m_closed(std::move(closed)) {}

    void submit(const FileWork& where, std::function<void()> task) {
        auto job = std::make_unique<Job>();
        for (const auto& path : where.paths) {
            const int mount = mount_of(path.native());
            if (std::find(job->mounts.begin(), job->mounts.end(), mount) == job->mounts.end())
                job->mounts.push_back(mount);
        }
        if (job->mounts.empty())
            job->mounts.push_back(mount_of("/"));
        job->task = std::move(task);
        // Declared before the lock, so that what they hold is released after it.
        std::vector<std::unique_ptr<Job>> starting;
        std::unique_ptr<Job> refused;
        {
            std::lock_guard lock(m_mutex);
            if (m_shut) {
                refused = std::move(job);
            } else {
                auto& queue = m_queues[home_of(*job)].waiting;
                if (where.ahead)
                    queue.push_front(std::move(job));
                else
                    queue.push_back(std::move(job));
                take_turns(starting);
            }
        }
        start(starting);
    }

    // The runtime is going: queued work is dropped unrun, and nothing more starts.
    void shut() {
        std::vector<std::unique_ptr<Job>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_shut = true;
            for (auto& [mount, queue] : m_queues)
                for (auto& job : queue.waiting)
                    dropped.push_back(std::move(job));
            m_queues.clear();
        }
        g_thread_pool_free(m_pool, FALSE, FALSE);
    }

  private:
    struct Job {
        std::vector<int> mounts; // distinct
        std::function<void()> task;
    };
    struct Queue {
        unsigned running = 0;
        std::deque<std::unique_ptr<Job>> waiting;
    };
    static constexpr int NONE = std::numeric_limits<int>::min();

    int mount_of(std::string_view path) const { return m_mounts ? m_mounts->mount_of(path) : 0; }

    // A file system the job names whose share is taken, or NONE.
    int full_mount(const Job& job) const {
        for (const int mount : job.mounts) {
            auto found = m_queues.find(mount);
            if (found != m_queues.end() && found->second.running >= FILE_SYSTEM_SHARE)
                return mount;
        }
        return NONE;
    }

    int home_of(const Job& job) const {
        const int full = full_mount(job);
        return full != NONE ? full : job.mounts.front();
    }

    // Moves to `starting` every job whose turn has come, taking its threads: each queue in its
    // own order, as long as the pool has threads to spare. A job at the head of one queue whose
    // other file system is full moves to the head of that one's queue, where it waits no longer
    // than it would have here, and the queue it leaves goes on. Under the lock.
    void take_turns(std::vector<std::unique_ptr<Job>>& starting) {
        for (auto& [mount, queue] : m_queues) {
            while (!queue.waiting.empty() && m_running < MAX_FILE_WORK_THREADS) {
                const int full = full_mount(*queue.waiting.front());
                if (full == mount)
                    break;
                std::unique_ptr<Job> job = std::move(queue.waiting.front());
                queue.waiting.pop_front();
                if (full != NONE) {
                    m_queues[full].waiting.push_front(std::move(job));
                    continue;
                }
                for (const int named : job->mounts)
                    ++m_queues[named].running;
                ++m_running;
                starting.push_back(std::move(job));
            }
        }
    }

    void start(std::vector<std::unique_ptr<Job>>& starting) {
        for (auto& job : starting) {
            auto run = [self = shared_from_this(), mounts = job->mounts, task = std::move(job->task)] {
                // The threads go back when the task ends, whichever way it ends.
                struct Done {
                    FileQueues& queues;
                    const std::vector<int>& mounts;
                    ~Done() { queues.finished(mounts); }
                } done{*self, mounts};
                task();
            };
            push(m_pool, std::move(run), m_closed);
        }
    }

    void finished(const std::vector<int>& mounts) {
        std::vector<std::unique_ptr<Job>> starting;
        {
            std::lock_guard lock(m_mutex);
            if (m_shut)
                return;
            for (const int mount : mounts)
                --m_queues[mount].running;
            --m_running;
            take_turns(starting);
        }
        start(starting);
    }

    GThreadPool* const m_pool;
    const std::unique_ptr<MountTable> m_mounts;
    const Closed m_closed;
    std::mutex m_mutex; // held for the counts and queues only
    // One entry for each file system that work has named: a few, and kept, so that a call does
    // not make and drop one.
    std::map<int, Queue> m_queues;
    unsigned m_running = 0;
    bool m_shut = false;
};

Result<std::unique_ptr<ThreadPoolExecutor>> ThreadPoolExecutor::create(const char* mount_table) {
    unsigned worker_count = processor_count();
    // Exclusive: the workers start now and serve only this pool, so a failure to start them shows
    // up here rather than as tasks that never run.
    auto workers = new_pool(worker_count, true, "start the worker threads");
    if (!workers)
        return tl::unexpected(std::move(workers.error()));
    // Shared: threads are borrowed from GLib's common set when a task arrives and go back when it
    // ends, so the idle threads of a pool's limit never exist just in case.
    auto blocking = new_pool(MAX_BLOCKING_THREADS, false, "create the blocking pool");
    if (!blocking) {
        g_thread_pool_free(*workers, TRUE, FALSE);
        return tl::unexpected(std::move(blocking.error()));
    }
    auto file_work = new_pool(MAX_FILE_WORK_THREADS, false, "create the file pool");
    if (!file_work) {
        g_thread_pool_free(*blocking, TRUE, FALSE);
        g_thread_pool_free(*workers, TRUE, FALSE);
        return tl::unexpected(std::move(file_work.error()));
    }
    std::unique_ptr<MountTable> mounts;
    if (auto opened = MountTable::open(mount_table); opened)
        mounts = std::move(*opened);
    else
        write_line("quorvel: file work is not told apart by file system: " + opened.error().text() + "\n");
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto queues = std::make_shared<FileQueues>(*file_work, std::move(mounts), closed);
    return std::unique_ptr<ThreadPoolExecutor>(
        new ThreadPoolExecutor(std::move(closed), *workers, *blocking, std::move(queues), worker_count));
}

ThreadPoolExecutor::ThreadPoolExecutor(Closed closed, GThreadPool* workers, GThreadPool* blocking,
                                       std::shared_ptr<FileQueues> file_work, unsigned worker_count)
    : m_closed(std::move(closed)), m_workers(workers), m_blocking(blocking),
      m_file_work(std::move(file_work)), m_worker_count(worker_count) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    m_closed->store(true, std::memory_order_release);
    // Neither `immediate` nor `wait`: the pools hand their queued jobs to run_job, which now drops
    // them, and GLib frees each pool when its last thread is done. Nothing here waits.
    g_thread_pool_free(m_workers, FALSE, FALSE);
    g_thread_pool_free(m_blocking, FALSE, FALSE);
    m_file_work->shut();
}

void ThreadPoolExecutor::spawn(std::function<void()> task) {
    push(m_workers, std::move(task), m_closed);
}

void ThreadPoolExecutor::spawn_blocking(std::function<void()> task) {
    push(m_blocking, std::move(task), m_closed);
}

void ThreadPoolExecutor::spawn_file_work(FileWork where, std::function<void()> task) {
    m_file_work->submit(where, std::move(task));
}

} // namespace quorvel::shell
