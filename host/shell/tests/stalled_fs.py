#!/usr/bin/python3
"""A file system that stopped answering, as a network share whose server went away does: it
lists its names and tells their kinds and sizes, but never answers the opening of a file or
folder, nor the look-up of any name inside its folders whose names begin with "zawieszony" (the
kernel looks up one name at a time in a folder of this file system, so each such look-up that is
meant to reach it needs a folder of its own). A file whose name begins with "bez-konca" went
away halfway: it opens and reads, but its last close never returns (the kernel asks the file
system to flush it then). Each call that will never be answered is written to standard output
as "waiting <call> <path>" when it arrives; "mounted" comes first, once the kernel has mounted
it.

Runs in the foreground until it is ended; end it before the programs that wait on it (the kernel
then fails their calls), then unmount the dead mount point lazily.

usage: stalled_fs.py <mount point>   (Debian's python3, with python3-fusepy)
"""
import errno
import stat
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations

WAITING = "zawieszony"
FOLDER = "katalog-"
UNCLOSABLE = "bez-konca"
CONTENT = b"bez konca\n"


class StalledShare(Operations):
    def __init__(self):
        self._lock = threading.Lock()

    def _say(self, line):
        with self._lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def _wait_for_ever(self, call, path):
        self._say(f"waiting {call} {path}")
        threading.Event().wait()

    def init(self, path):
        self._say("mounted")

    def getattr(self, path, fh=None):
        parts = path.strip("/").split("/") if path != "/" else []
        if len(parts) > 1 and parts[0].startswith(WAITING):
            self._wait_for_ever("lookup", path)
        if len(parts) > 1:
            raise FuseOSError(errno.ENOENT)
        if not parts or parts[0].startswith(WAITING) or parts[0].startswith(FOLDER):
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if parts[0].startswith(UNCLOSABLE):
            return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": len(CONTENT)}
        return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": 64}

    def readdir(self, path, fh):
        return [".", "..", WAITING, FOLDER + "0", "odczyt-0.txt"]

    def opendir(self, path):
        if path == "/":
            return 0
        self._wait_for_ever("opendir", path)

    def open(self, path, flags):
        if path.lstrip("/").startswith(UNCLOSABLE):
            return 0
        self._wait_for_ever("open", path)

    def read(self, path, size, offset, fh):
        return CONTENT[offset:offset + size]

    def flush(self, path, fh):
        self._wait_for_ever("flush", path)

    def create(self, path, mode, fi=None):
        self._wait_for_ever("create", path)


if __name__ == "__main__":
    FUSE(StalledShare(), sys.argv[1], foreground=True)
