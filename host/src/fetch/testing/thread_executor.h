#pragma once

#include "base/executor.h"

#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::fetch::testing {

// An executor for tests: each task gets a thread of its own, and every thread is joined when the
// executor goes, so no task outlives the test that started it.
class ThreadExecutor final : public Executor {
  public:
    ~ThreadExecutor() override {
        std::lock_guard lock(m_mutex);
        for (auto& thread : m_threads)
            thread.join();
    }
    void spawn(std::function<void()> task) override { start(std::move(task)); }
    void spawn_blocking(std::function<void()> task) override { start(std::move(task)); }
    void spawn_file_work(FileWork, std::function<void()> task) override { start(std::move(task)); }

  private:
    void start(std::function<void()> task) {
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back(std::move(task));
    }

    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

} // namespace quorvel::fetch::testing
