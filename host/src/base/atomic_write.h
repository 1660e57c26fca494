#pragma once

// Durable saving of a whole file. Every path of the host that saves a whole file goes through here,
// so that the rules for an existing file are the same everywhere.
//
// Most files are replaced: the new body goes to a new file of the target's own folder, which is
// flushed and then renamed over the target in one step, so that the target always holds a whole
// body. What describes the replaced file (its permission bits, owner, group, access list and user
// attributes, base/file_attributes.h) is carried over, never more open than it was.
//
// Two kinds of file are written in place instead (base/in_place_write.h), since a new file could
// not stand in for them: another user's file, where the process may not give the new file to that
// user (an ordinary user saving a file of the team's), so that the owner would lose it; and a file
// with more than one name, of which a rename would change only the one. Written in place, such a
// file keeps its inode and with it everything that describes it and every name; a copy of its old
// body beside it puts it back after any failure.
//
// Either way, a file the user may not write is left alone, and so is anything but a regular file
// (base/file_kind.h).

#include "base/in_place_write.h"
#include "base/result.h"

#include <filesystem>
#include <optional>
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

// The new body of the file `name` in one folder, which takes the file's place when committed.
//
// For a file that is replaced, or made: where the file system allows it, the body is written into
// an unnamed file that gets a name of its own only just before the rename, so a process killed
// while writing leaves nothing behind in the folder. Elsewhere it is a hidden sibling with a short
// random name (".qv-XXXXXXXX.tmp"), created exclusively and never through a link, which
// destroying the pending file removes again. Either way, overlapping writers of one target never
// share a file, nothing planted under a guessable name is followed, and a target name of any legal
// length (up to 255 bytes) can be written.
//
// For a file written in place, the body is written into the file itself (`InPlaceWrite`), which
// destroying the pending file puts back as it was.
class PendingFile {
  public:
    // Checks the target `name` in the folder `dir_fd` (AT_FDCWD, an ordinary or an O_PATH
    // descriptor; it must stay open until `commit` returns, and one open for reading lets the
    // folder be flushed without opening it again) and makes the file for its new body, or begins
    // writing in place where the file is another user's that the process may not give away, or
    // has more than one name.
    // A name that is not one component fails with EINVAL, a folder at the name with EISDIR, a
    // named pipe, a socket or a device with NOT_REGULAR_FILE, and an existing file that the
    // process could not open for writing with that open's error (EACCES for a read-only file),
    // as `options` and `LastLink` say; a file written in place must be readable too, and fails
    // as `InPlaceWrite::begin` does. A new file takes what describes a replaced one as far as the
    // process may give it (`FileAttributes::give_to`).
    [[nodiscard]] static Result<PendingFile> create_at(int dir_fd, std::string_view name,
                                                       const ReplaceOptions& options);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // The open, writable file for the new body, for callers that stream or copy into it
    // themselves, at its current offset (write(2), never pwrite(2)): the body is what is written
    // from its start.
    int fd() const { return m_in_place ? m_in_place->fd() : m_fd; }

    // Writes all of `bytes` at the current offset.
    [[nodiscard]] Result<void> write_all(std::string_view bytes);

    // Flushes the bytes to stable storage and puts them in the target's place: a new file is
    // renamed over the target in one step, a file written in place is cut to the new length. On
    // failure the target is as it was and no new file stays. Once the target holds the new body,
    // the commit succeeds: the folder's flush after a rename (which makes the new name survive a
    // power loss too) is best effort, and its failure is reported on the standard error stream.
    // Whatever of a replaced file's description could not be carried over is reported there too,
    // in one line, once the new file is in place.
    [[nodiscard]] Result<void> commit();

  private:
    PendingFile(int dir_fd, std::string target, int fd, std::string sibling)
        : m_dir_fd(dir_fd), m_target(std::move(target)), m_fd(fd), m_sibling(std::move(sibling)) {}
    PendingFile(int dir_fd, std::string target, InPlaceWrite in_place)
        : m_dir_fd(dir_fd), m_target(std::move(target)), m_in_place(std::move(in_place)) {}
    [[nodiscard]] static Result<PendingFile> in_place(int dir_fd, std::string target);
    void discard();

    int m_dir_fd = -1;
    std::string m_target;
    int m_fd = -1;
    // The hidden sibling's name; empty while the file has no name.
    std::string m_sibling;
    // What of the replaced file's description the new file lacks, in words for the log.
    std::string m_not_kept;
    // Set where the target is written in place; then there is no new file.
    std::optional<InPlaceWrite> m_in_place;
};

// Saves `bytes` as the file `name` in the folder `dir_fd` through a `PendingFile`. Fails with the
// system's error (Error::from_errno) of the step that failed; the target is as it was and no new
// file stays behind.
[[nodiscard]] Result<void> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                                           const ReplaceOptions& options);

// The same for a path: its parent folder (the working folder for a bare name) is opened by name
// and the last component saved beneath it.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        const ReplaceOptions& options);

} // namespace quorvel
