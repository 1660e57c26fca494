#pragma once

#include <functional>

namespace quorvel {

// The async runtime as the host's logic sees it: worker threads for command tasks, and a
// separate pool for work that blocks (dialog waits, name look-ups), so that a long wait never
// ties up a worker. Both may be called from any thread; the work runs detached.
class Executor {
  public:
    virtual ~Executor() = default;
    virtual void spawn(std::function<void()> task) = 0;
    virtual void spawn_blocking(std::function<void()> task) = 0;
};

} // namespace quorvel
