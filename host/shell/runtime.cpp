#include "shell/runtime.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <glib.h>
#include <string>
#include <utility>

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

Result<std::unique_ptr<ThreadPoolExecutor>> ThreadPoolExecutor::create() {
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
    return std::unique_ptr<ThreadPoolExecutor>(
        new ThreadPoolExecutor(*workers, *blocking, *file_work, worker_count));
}

ThreadPoolExecutor::ThreadPoolExecutor(GThreadPool* workers, GThreadPool* blocking, GThreadPool* file_work,
                                       unsigned worker_count)
    : m_workers(workers), m_blocking(blocking), m_file_work(file_work), m_worker_count(worker_count) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    m_closed->store(true, std::memory_order_release);
    // Neither `immediate` nor `wait`: the pools hand their queued jobs to run_job, which now drops
    // them, and GLib frees each pool when its last thread is done. Nothing here waits.
    g_thread_pool_free(m_workers, FALSE, FALSE);
    g_thread_pool_free(m_blocking, FALSE, FALSE);
    g_thread_pool_free(m_file_work, FALSE, FALSE);
}

void ThreadPoolExecutor::spawn(std::function<void()> task) {
    push(m_workers, std::move(task));
}

void ThreadPoolExecutor::spawn_blocking(std::function<void()> task) {
    push(m_blocking, std::move(task));
}

void ThreadPoolExecutor::spawn_file_work(std::function<void()> task) {
    push(m_file_work, std::move(task));
}

void ThreadPoolExecutor::push(GThreadPool* pool, std::function<void()> task) {
    auto* job = new Job{std::move(task), m_closed};
    GError* error = nullptr;
    // A failure here means no new thread could be started; the job is queued all the same and
    // runs when a thread of the pool is free.
    if (!g_thread_pool_push(pool, job, &error)) {
        write_line(std::string("quorvel: cannot start a thread for a task: ") +
                   (error ? error->message : "unknown error") + "\n");
        g_clear_error(&error);
    }
}

} // namespace quorvel::shell
