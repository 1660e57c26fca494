#!/usr/bin/python3
"""A file system that answers look-ups slowly, as a network share far away does: every name in its
root is a folder, found only after a pause, and each such folder holds a note "notatka.txt" (the
text "notatka") and a picture "obraz.png" (the picture given on the command line). The kernel is
told to keep no look-up, so each one reaches the file system and waits its pause. "mounted" is
written to standard output once the kernel has mounted it.

Runs in the foreground until it is ended.

usage: slow_fs.py <picture> <pause in seconds> <mount point>   (Debian's python3, with python3-fusepy)
"""
import errno
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

NOTE = b"notatka"


class SlowShare(Operations):
    def __init__(self, picture, pause):
        with open(picture, "rb") as file:
            self._files = {"notatka.txt": NOTE, "obraz.png": file.read()}
        self._pause = pause

    def init(self, path):
        sys.stdout.write("mounted\n")
        sys.stdout.flush()

    def _content(self, path):
        parts = path.strip("/").split("/")
        if len(parts) != 2 or parts[1] not in self._files:
            raise FuseOSError(errno.ENOENT)
        return self._files[parts[1]]

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path.count("/") == 1:
            time.sleep(self._pause)
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": len(self._content(path))}

    def readdir(self, path, fh):
        return [".", ".."] + (list(self._files) if path != "/" else [])

    def open(self, path, flags):
        self._content(path)
        return 0

    def read(self, path, size, offset, fh):
        return self._content(path)[offset:offset + size]


if __name__ == "__main__":
    FUSE(SlowShare(sys.argv[1], float(sys.argv[2])), sys.argv[3], foreground=True, entry_timeout=0,
         attr_timeout=0)
