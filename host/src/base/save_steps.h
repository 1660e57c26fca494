#pragma once

// The steps that both ways of saving a file share: the name of a hidden file beside the target, and
// flushing a file and its folder to stable storage. Replacing a file (base/atomic_write.h) writes
// the new body beside it; writing in place (base/in_place_write.h) keeps a copy of the old one
// there.

#include <string>

namespace quorvel::save_steps {

// "qv-" and eight hexadecimal digits: the part of a hidden sibling's name that makes it this
// writer's own. A clash with another writer's sibling (or with a file someone planted) only means
// another name: the sibling is always made exclusively.
std::string random_tag();

// How many names a writer tries before it gives up with EEXIST; a handful of tries cannot all meet
// a taken name with 2^32 names to choose from.
inline constexpr int NAME_ATTEMPTS = 16;

// Flushes `fd` to stable storage: gives 0 or the error number. A file system that keeps nothing on
// stable storage (or cannot flush a folder) answers EINVAL; there is then nothing more to make
// durable.
int flush(int fd);

// Flushes the folder `dir_fd` (AT_FDCWD, an ordinary or an O_PATH descriptor), so that the names
// made or changed in it survive a power loss. A folder held only by path is opened anew, which a
// folder the process may not read (mode 0733) refuses.
int flush_folder(int dir_fd);

} // namespace quorvel::save_steps
