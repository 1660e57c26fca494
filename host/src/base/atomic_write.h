#pragma once

// Durable replacement of a file: the new bytes go to a temporary file of the target's own folder,
// which is flushed and then renamed over the target in one step, so the target always holds a
// whole body. Every path of the host that replaces a whole file goes through here, so that the
// rules for an existing file are the same everywhere: what describes it (its permission bits,
// owner, group, access list and user attributes, base/file_attributes.h) is kept, never more
// open than it was; a file the user may not write is not replaced; nor is anything but a regular
// file (base/file_kind.h).

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorvel {

// What replacing does when the target's name is a symbolic link.
enum class LastLink {
    // The link gives way to the new file; what it led to is left as it was. For a name the user
    // chose as it is, such as the target of a save dialog or the host's own record.
    Replace,
    // The caller has already followed links to the file they lead to (the file-access plugin does
    // so beneath its granted folder) and promises that a link stays a link. A link found at the
    // name now was put there since, and the replacement is refused with ELOOP.
    Refuse,
};

struct ReplaceOptions {
    LastLink last_link = LastLink::Replace;
    // Whether a target that does not exist yet is made; if not, its absence fails with ENOENT.
    bool create = true;
    // The permission bits of a new target, before the process's file-creation mask. A replaced
    // file keeps its own bits instead.
    mode_t new_file_mode = 0666;
};

// The body of a file that replaces `name` in one folder when committed. Where the file system
// allows it, the body is written into an unnamed file that gets a name of its own only just before
// the rename, so a process killed while writing leaves nothing behind in the folder. Elsewhere it
// is a hidden sibling with a short random name (".qv-XXXXXXXX.tmp"), created exclusively and never
// through a link, which destroying the pending file removes again. Either way, overlapping writers
// of one target never share a file, nothing planted under a guessable name is followed, and a
// target name of any legal length (up to 255 bytes) can be written.
class PendingFile {
  public:
    // Checks the target `name` in the folder `dir_fd` (AT_FDCWD, an ordinary or an O_PATH
    // descriptor; it must stay open until `commit` returns, and one open for reading lets the
    // folder be flushed without opening it again) and makes the file for its new body.
    // A name that is not one component fails with EINVAL, a folder at the name with EISDIR, a
    // named pipe, a socket or a device with NOT_REGULAR_FILE, and an existing file that the
    // process could not open for writing with that open's error (EACCES for a read-only file),
    // as `options` and `LastLink` say. The new file takes what describes an existing file as far
    // as the process may give it (`FileAttributes::give_to`).
    [[nodiscard]] static Result<PendingFile> create_at(int dir_fd, std::string_view name,
                                                       const ReplaceOptions& options);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // The open, writable new file, for callers that stream or copy into it themselves.
    int fd() const { return m_fd; }

    // Writes all of `bytes` at the current offset.
    [[nodiscard]] Result<void> write_all(std::string_view bytes);

    // Flushes the bytes to stable storage and renames the new file over the target in one step.
    // On failure the new file is removed and the target is as it was. Once the rename is done the
    // target holds the new body, so the folder's flush after it (which makes the new name survive
    // a power loss too) is best effort: its failure is reported on the standard error stream and
    // the commit still succeeds. Whatever of a replaced file's description could not be carried
    // over is reported there too, in one line, once the new file is in place.
    [[nodiscard]] Result<void> commit();

  private:
    PendingFile(int dir_fd, std::string target, int fd, std::string sibling)
        : m_dir_fd(dir_fd), m_target(std::move(target)), m_fd(fd), m_sibling(std::move(sibling)) {}
    void discard();

    int m_dir_fd = -1;
    std::string m_target;
    int m_fd = -1;
    // The hidden sibling's name; empty while the file has no name.
    std::string m_sibling;
    // What of the replaced file's description the new file lacks, in words for the log.
    std::string m_not_kept;
};

// Replaces `name` in the folder `dir_fd` with `bytes` through a `PendingFile`. Fails with the
// system's error (Error::from_errno) of the step that failed; no new file stays behind.
[[nodiscard]] Result<void> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                                           const ReplaceOptions& options);

// The same for a path: its parent folder (the working folder for a bare name) is opened by name
// and the last component replaced beneath it.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        const ReplaceOptions& options);

} // namespace quorvel
