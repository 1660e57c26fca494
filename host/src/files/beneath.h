#pragma once

// Opening paths beneath a folder that is held open by descriptor, so that no symbolic link and no
// rename made meanwhile can lead outside it: openat2 with RESOLVE_BENEATH where the kernel has it,
// else a walk of the names one by one, each opened without following a link.

#include "base/unique_fd.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <tl/expected.hpp>

namespace quorvel::files {

// A value or the system's error number, for callers that word the failure themselves.
template <class T> using SystemResult = tl::expected<T, int>;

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

// Makes every later call walk the names itself, as on a kernel without openat2, so that tests
// cover that path too. Process-wide.
void force_name_walk(bool on);

} // namespace quorvel::files
