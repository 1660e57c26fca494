#pragma once

// Opening paths beneath a folder that is held open by descriptor, so that no symbolic link and no
// rename made meanwhile can lead outside it: openat2 with RESOLVE_BENEATH where the kernel has it,
// else a walk of the names one by one, each opened without following a link.

#include "base/file_kind.h"
#include "base/unique_fd.h"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <tl/expected.hpp>

namespace quorvel::files {

// A value or the system's error number, for callers that word the failure themselves.
template <class T> using SystemResult = tl::expected<T, int>;

// Which folder a path named when it was looked at, so that it can be told apart from a folder put
// at the same name afterwards.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// Whether the last name of a path is followed when it is a symbolic link.
enum class FollowLast { Yes, No };

// Opens `relative` beneath the folder `folder_fd` with openat(2)'s `flags` and `mode` (O_CLOEXEC is
// always added). `relative` holds names separated by slashes; "" and "." name the folder itself.
// Links, and "..", are followed only while they stay beneath the folder: an absolute link, or a
// link or ".." that climbs above it, fails with EXDEV, and more than 40 links in a row with
// ELOOP. With FollowLast::No a link in the last place is opened itself (with O_PATH) or refused
// with ELOOP, as O_NOFOLLOW does.
[[nodiscard]] SystemResult<UniqueFd> open_beneath(int folder_fd, std::string_view relative, int flags,
                                                  mode_t mode = 0, FollowLast follow = FollowLast::Yes);

// The folder that holds the last name of `relative`, opened beneath `folder_fd` with `flags`
// (O_DIRECTORY is added), and that last name, to act on with the *at(2) calls. With
// FollowLast::Yes a link in the last place is followed, beneath the folder, to the name it points
// at, so that replacing the name replaces the file the link leads to; with FollowLast::No the
// name is the link's own. A path whose last name is the folder itself ("", "." or "..") fails
// with EISDIR.
struct FolderAndName {
    UniqueFd folder;
    std::string name;
};
[[nodiscard]] SystemResult<FolderAndName> open_parent_beneath(int folder_fd, std::string_view relative,
                                                              int flags, FollowLast follow);

// Opens the folder at the absolute, normalised path `absolute` with O_PATH, reached from "/" with
// no symbolic link anywhere on the way: a link in any place fails with ELOOP, a name that is no
// folder with ENOTDIR. A granted folder is reached this way whenever it is needed, so that it is
// always the folder its path names now, never one moved elsewhere or behind a link.
[[nodiscard]] SystemResult<UniqueFd> open_folder_without_links(const std::string& absolute);

// Opens the absolute, normalised path `absolute` with openat(2)'s `flags` and `mode` (O_CLOEXEC is
// added) only when no symbolic link lies anywhere on it: a link fails with ELOOP. Fails with
// ENOSYS where the kernel cannot resolve a path so (and while the walk of names is forced).
[[nodiscard]] SystemResult<UniqueFd> open_without_links(const std::string& absolute, int flags,
                                                        mode_t mode = 0);

// A regular file, open, and what fstat(2) said of it when it was opened.
struct RegularFile {
    UniqueFd fd;
    struct stat info {};
};

// Opens `relative` beneath `folder_fd` (a link in the last place followed, beneath the folder)
// with openat(2)'s access `flags` and `mode`, only when it is a regular file: reads, appends and
// opens for writing all come through here. An existing file is looked at through an O_PATH
// descriptor first and opened through that descriptor, so a named pipe, a socket or a device is
// never opened itself: such an open could wait for a peer forever or act on the device. A missing
// file is made, where `flags` hold O_CREAT, exclusively, so that what is opened is the new regular
// file whatever appears at the name meanwhile. A folder fails with EISDIR, any other kind of file
// with NOT_REGULAR_FILE (base/file_kind.h).
[[nodiscard]] SystemResult<RegularFile> open_regular_beneath(int folder_fd, std::string_view relative,
                                                             int flags, mode_t mode = 0);

// Takes the open file `fd` when it is a regular file (the check of `open_regular_beneath`, for a
// file opened otherwise without waiting).
[[nodiscard]] SystemResult<RegularFile> regular_file(UniqueFd fd);

// Makes every later call walk the names itself, as on a kernel without openat2, so that tests
// cover that path too. Process-wide.
void force_name_walk(bool on);

} // namespace quorvel::files
