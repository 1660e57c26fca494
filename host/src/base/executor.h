#pragma once

#include <functional>

namespace quorvel {

// The async runtime as the host's logic sees it: three places to run work, chosen by what the
// work may wait on, so that one kind of waiting never starves another. All may be called from any
// thread; the work runs detached.
//
// - `spawn`: the workers, for command tasks and the page's own files. They only compute; nothing
//   that runs there waits on a file system, a dialog or the network.
// - `spawn_blocking`: work that waits on the user or the network (a dialog's answer, an image
//   download, a name look-up).
// - `spawn_file_work`: work that touches the file system (the file-access plugin's operations,
//   the asset scheme's reads of granted files, the folder and file commands). A file system can
//   stop answering (a network share gone away) and leave every call into it waiting for good;
//   kept apart, such calls can take neither the workers nor the dialogs and downloads with them.
class Executor {
  public:
    virtual ~Executor() = default;
    virtual void spawn(std::function<void()> task) = 0;
    virtual void spawn_blocking(std::function<void()> task) = 0;
    virtual void spawn_file_work(std::function<void()> task) = 0;
};

} // namespace quorvel
