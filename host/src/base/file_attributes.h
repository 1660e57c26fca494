#pragma once

// What describes a file besides its bytes, carried over to the new file that replaces it: its
// permission bits, its owner and group, its POSIX access list and its "user." extended attributes
// (where file managers keep tags and comments). Whatever of it cannot be carried over, the new
// file grants no one more than the replaced one did.

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quorvel {

class FileAttributes {
  public:
    // Reads what describes the regular file `name` in the folder `dir_fd` (AT_FDCWD, an ordinary or
    // an O_PATH descriptor), of which fstatat(2) gave `info`. The file is not opened.
    static FileAttributes of(int dir_fd, const std::string& name, const struct stat& info);

    // The permission bits to make the new file with (before the file-creation mask): those that
    // grant no one more than the replaced file did even if nothing else can be carried over.
    mode_t creation_bits() const;

    // Gives the new file `fd` (the process's own, made with `creation_bits`) as much as it may of
    // the replaced file's description: the owner where the process may give a file away, else the
    // group where the process belongs to it; then the access list, narrowed where the owner or the
    // group changed; then the bits, the set-user-ID and set-group-ID bits only where the owner
    // came over; then the user attributes. Gives what could not be carried over, in words for the
    // log, or an empty text.
    std::string give_to(int fd) const;

  private:
    // One entry of an access list, as the kernel stores it.
    struct Entry {
        uint16_t tag = 0;
        uint16_t perm = 0;
        uint32_t id = 0;
    };
    // What came over to the new file.
    struct Kept {
        bool owner = false;
        bool group = false;
        bool list = false;
        // A folder's default access list given to the new file could not be removed.
        bool foreign_list = false;
    };

    // The permission bits (without the set-ID and sticky bits) the new file may have when `kept`
    // says what came over; the access list's own when it came over.
    mode_t allowed_bits(const Kept& kept) const;
    // The access list to give the new file, narrowed for an owner or a group that changed.
    std::vector<Entry> narrowed_list(const Kept& kept) const;

    struct stat m_info {};
    // Whether the extended attributes could be read at all. When not, an access list may have
    // narrowed what the bits say, so the new file grants nothing beyond its owner.
    bool m_read = true;
    std::string m_read_error;
    bool m_has_list = false;
    std::vector<Entry> m_list;
    std::vector<std::pair<std::string, std::string>> m_user;
    // User attributes that are there but could not be read (they need read access to the file).
    std::vector<std::string> m_unread;
};

} // namespace quorvel
