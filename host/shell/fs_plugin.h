#pragma once

// The host side of the shell's file-access plugin: the twelve granted "fs.*" operations. Every
// path is located below a granted folder of the file-access scope (`files::FsScope`) and then
// resolved beneath that folder's descriptor; the operation acts on descriptors opened there, so no
// link, and no folder swapped for a link meanwhile, can lead it outside the granted folders.
//
// Requests (JSON object payloads unless noted; every path is an absolute path string):
//   fs.exists          {path}                              -> true / false
//   fs.read_file       {path}                              -> raw bytes
//   fs.read_text_file  {path}                              -> JSON string (UTF-8, invalid bytes as U+FFFD)
//   fs.read_dir        {path}                              -> [{name, isDirectory, isFile, isSymlink}]
//   fs.write_file      raw body; headers x-fs-path, x-fs-options ({append, create}), percent-encoded
//   fs.write_text_file {path, data, options?: {append, create}}
//   fs.mkdir           {path, options?: {recursive}}
//   fs.copy_file       {fromPath, toPath}
//   fs.remove          {path, options?: {recursive}}
//   fs.rename          {oldPath, newPath}
//   fs.open            {path, options?: {read, write, append, truncate, create, createNew}} -> handle id
//   fs.write           raw body; header x-fs-rid                                            -> bytes written
// Writes without append, and copies, replace the file through a temporary sibling and one rename,
// flushed to the disk before the rename and the folder after it; another user's file and a file
// with more than one name are written in place instead, so that they stay their owner's and keep
// every name (base/atomic_write.h). Writes with append act in place, take back what they added when
// they fail, and with create off fail on a missing file and create nothing. Removal never follows a
// link. Every call that reads or writes a file takes only a regular file ("not a regular file" for a
// named pipe, a socket or a device, which is never opened), and a path that ends in a slash names a
// folder: a link to a folder is then not removed or renamed ("Not a directory").

#include "app/application.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel::files {
class FsScope;
}

namespace quorvel::shell {

// An open file descriptor, closed with its last owner.
class OpenFile {
  public:
    // Takes ownership of `fd` and notes where the file lies, as the system names it.
    explicit OpenFile(int fd);
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
    int fd() const { return m_fd; }
    // The file's path when it was opened, for telling which file system the work on it waits on.
    const std::filesystem::path& place() const { return m_place; }

  private:
    int m_fd;
    std::filesystem::path m_place;
};

// The files opened by "fs.open", by handle id. One table per process. A write in progress keeps
// its file open even when the handle is closed meanwhile, so the descriptor number can never be
// reused under it for another file.
class FsHandles {
  public:
    FsHandles() = default;
    FsHandles(const FsHandles&) = delete;
    FsHandles& operator=(const FsHandles&) = delete;

    // Most handles the page may hold open at once.
    static constexpr size_t LIMIT = 256;

    // Takes ownership of `fd`; closes it when the table is full.
    [[nodiscard]] Result<uint32_t> add(int fd);
    // Null when the id is unknown.
    std::shared_ptr<OpenFile> find(uint32_t id) const;
    // Releases the handle; false when the id is unknown.
    bool close(uint32_t id);
    // Releases the handle and gives the file to the caller, who closes it by dropping it; null
    // when the id is unknown.
    std::shared_ptr<OpenFile> take(uint32_t id);

    static FsHandles& process();

  private:
    mutable std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<OpenFile>> m_open;
    uint32_t m_next = 1;
};

// Runs one "fs.*" call to its end on the calling thread and gives the answer to send.
app::Answer run_fs_operation(files::FsScope& scope, FsHandles& handles, const app::CommandCall& call);

// The shell's handler for an admitted "fs.*" call, and for "resources.close" (the plugin's open
// files are the only resource handles the shell gives out), called on the main thread as the
// calls arrive. The work runs as file work at the paths the call names (for a handle, the path
// its file was opened at), where a call into a file system that stopped answering waits without
// holding a worker, or more than that file system's share of the file pool; closing a handle, too,
// since a file system may wait on the last close of a file. The answer goes to the call's
// responder. A call whose path no granted folder allows yet waits until the grants of its folder
// that the page asked for before it are decided (`files::PendingGrants`), so that a read sent right
// after an "allow_folder" for its folder is not refused; a call that a granted folder allows never
// waits.
void handle_fs_operation(app::Application& app, app::CommandCall call);

} // namespace quorvel::shell
