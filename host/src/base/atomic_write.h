#pragma once

// Durable replacement of a file: the new bytes go to a temporary sibling of the file's own, which
// is flushed and then renamed over the target in one step, so the target always holds a whole body.

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorvel {

// A temporary file in one folder that becomes `name` there when committed. Each one has a short
// random name of its own (".qv-XXXXXXXX.tmp"), created exclusively and never through a link, so
// overlapping writers of one target never share it, nothing planted under a guessable name is
// followed, and a target name of any legal length (up to 255 bytes) can be written. Until it is
// committed, destroying it removes the sibling again.
class PendingFile {
  public:
    // Creates the sibling in the folder `dir_fd` (AT_FDCWD, an ordinary or an O_PATH descriptor;
    // it must stay open until `commit` returns) with permission bits `mode` before the process's
    // file-creation mask. Fails with the system's error.
    [[nodiscard]] static Result<PendingFile> create_at(int dir_fd, mode_t mode = 0666);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // The open, writable sibling, for callers that stream or copy into it themselves.
    int fd() const { return m_fd; }
    const std::string& sibling_name() const { return m_name; }

    // Writes all of `bytes` at the current offset.
    [[nodiscard]] Result<void> write_all(std::string_view bytes);

    // Flushes the bytes to stable storage, renames the sibling over `name` (one component of the
    // same folder, replacing a file or link there in one step), then flushes the folder so that the
    // new name survives a power loss as well. On failure the sibling is removed and the target is
    // as it was, unless only the folder's flush failed, when the new file is already in place.
    [[nodiscard]] Result<void> commit(std::string_view name);

  private:
    PendingFile(int dir_fd, int fd, std::string name) : m_dir_fd(dir_fd), m_fd(fd), m_name(std::move(name)) {}
    void discard();

    int m_dir_fd = -1;
    int m_fd = -1;
    std::string m_name;
};

// Replaces `name` in the folder `dir_fd` with `bytes` through a `PendingFile`. Fails with the
// system's error (Error::from_errno) of the step that failed; the sibling never stays behind.
[[nodiscard]] Result<void> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                                           mode_t mode = 0666);

// The same for a path: its parent folder (the working folder for a bare name) is opened by name
// and the last component replaced beneath it.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        mode_t mode = 0666);

} // namespace quorvel
