#pragma once

// Writing a new body into a file itself, for a file that a new file renamed over it could not stand
// in for: another user's file, which the process cannot give the new file back to, or a file with
// more than one name, of which a rename would change only the one. Written in place, the file keeps
// its inode and with it its owner, group, permission bits, access list, attributes and every name.
// The old body is first copied to a hidden file beside it and flushed, so that a failure at any
// later step puts it back, and a crash leaves it there for the user.

#include "base/result.h"
#include "base/unique_fd.h"

#include <string>
#include <string_view>

namespace quorvel {

class InPlaceWrite {
  public:
    // Opens the regular file `name` in the folder `dir_fd` (AT_FDCWD, an ordinary or an O_PATH
    // descriptor; it must stay open until the write is finished or undone) for reading and writing,
    // never opening anything else: a link at the name fails with ELOOP, a folder with EISDIR and
    // any other kind of file with NOT_REGULAR_FILE (base/file_kind.h). Waits until no other in-place
    // write of the file is under way, then copies the file's body to a new hidden file beside it
    // (".<name>.qv-XXXXXXXX.old", or ".qv-XXXXXXXX.old" where the name is too long for that) and
    // flushes the copy. Any failure so far (a file the process may not read and write, a folder
    // it may not write, no room for the copy) gives the system's error with the file untouched and
    // no copy left behind.
    [[nodiscard]] static Result<InPlaceWrite> begin(int dir_fd, std::string_view name);

    InPlaceWrite(InPlaceWrite&& other) noexcept;
    InPlaceWrite& operator=(InPlaceWrite&& other) noexcept;
    InPlaceWrite(const InPlaceWrite&) = delete;
    InPlaceWrite& operator=(const InPlaceWrite&) = delete;
    // A write neither finished nor undone is undone.
    ~InPlaceWrite();

    // The file, open for writing at its start. The new body is what is written through this
    // descriptor's own offset (write(2), never pwrite(2)), from the start up to where it ends.
    int fd() const { return m_file.get(); }

    // Cuts the file to the new body's length and flushes it to stable storage; then the copy is
    // removed. A failure up to the flush puts the old body back (`undo`) and gives the error. Once
    // the flush is done the file holds the new body and the write has succeeded: a copy that cannot
    // be removed then is reported on the standard error stream and stays.
    [[nodiscard]] Result<void> finish();

    // Puts the old body back from the copy, flushed, and removes the copy. Where that fails, the
    // copy stays beside the file with the old body, and the standard error stream says so.
    void undo();

  private:
    InPlaceWrite(int dir_fd, std::string name, UniqueFd file, UniqueFd copy, std::string copy_name)
        : m_dir_fd(dir_fd), m_name(std::move(name)), m_file(std::move(file)), m_copy(std::move(copy)),
          m_copy_name(std::move(copy_name)) {}
    void remove_copy();

    int m_dir_fd = -1;
    std::string m_name;
    // Open while the write is under way; its lock keeps other in-place writers waiting.
    UniqueFd m_file;
    UniqueFd m_copy;
    // Empty once there is no copy to remove.
    std::string m_copy_name;
};

} // namespace quorvel
