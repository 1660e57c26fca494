#pragma once

// The one rule for what may stand at a name that is read, written, appended to or replaced: a
// regular file. A named pipe would hold the caller until a peer came, a socket cannot be opened,
// and a device would be read or written itself; a replacement would turn any of them into a file.
// Reads, writes and replacements all ask this rule, and all refuse in the same words.

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>

namespace quorvel {

// The refusal of a named pipe, a socket or a device. It is no system error number;
// `Error::from_errno` words it "not a regular file".
inline constexpr int NOT_REGULAR_FILE = -1;

// 0 for a regular file, EISDIR for a folder, NOT_REGULAR_FILE for any other kind of file.
inline int regular_file_refusal(mode_t mode) {
    if (S_ISREG(mode))
        return 0;
    return S_ISDIR(mode) ? EISDIR : NOT_REGULAR_FILE;
}

} // namespace quorvel
