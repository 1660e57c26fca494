#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace quorvel {

// Where a piece of file work acts: the paths it names, as the caller has them (absolute; links on
// them are not followed to find where they lead).
struct FileWork {
    // Each path counts the work against the file system it lies on.
    std::vector<std::filesystem::path> paths;
    // Ahead of the calls already waiting on those file systems: the file work that follows an
    // answer the user has just given in a dialog.
    bool ahead = false;
};

// The async runtime as the host's logic sees it: three places to run work, chosen by what the
// work may wait on, so that one kind of waiting never starves another. All may be called from any
// thread; the work runs detached.
//
// - `spawn`: the workers, for command tasks and the page's own files. They only compute; nothing
//   that runs there waits on a file system, a dialog or the network.
// - `spawn_blocking`: work that waits on the user or the network (a dialog's answer, an image
//   download, a name look-up).
// - `spawn_file_work`: work that touches the file system (the file-access plugin's operations,
//   the asset scheme's reads of granted files, the folder and file commands, the record's
//   writes). A file system can stop answering (a network share gone away) and leave every call
//   into it waiting for good; kept apart, such calls can take neither the workers nor the dialogs
//   and downloads with them. Nor can they take the other file systems' calls with them: the work
//   on one file system holds at most a share of the threads, and waits its turn beyond that.
class Executor {
  public:
    virtual ~Executor() = default;
    virtual void spawn(std::function<void()> task) = 0;
    virtual void spawn_blocking(std::function<void()> task) = 0;
    virtual void spawn_file_work(FileWork where, std::function<void()> task) = 0;
};

} // namespace quorvel
