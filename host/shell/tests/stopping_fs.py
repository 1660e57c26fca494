#!/usr/bin/python3
"""A folder of the local disk seen through FUSE, as a per-user data folder on a network share
whose server stops taking writes while the program runs: it passes every call through to the
folder until the name ".zatrzymaj" is looked up in it, and from then on it never answers a write
to a file directly in it, where the program keeps its own files (nor an open for writing, a flush
to the disk or a truncation there). Everything else goes on: a look-up, too, which a call left
waiting while it holds the folder itself (the making of a new name, say) would hold up for every
other program, and the sub-folders. Each call that will never be answered is written to standard
output as "waiting <call> <path>" when it arrives; "mounted" comes first, once the kernel has
mounted it, and "stopped" when it stops.

Runs in the foreground until it is ended; end it before the programs that wait on it (the kernel
then fails their calls), then unmount the dead mount point lazily.

usage: stopping_fs.py <folder> <mount point>   (Debian's python3, with python3-fusepy)
"""
import errno
import os
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations

STOP = "/.zatrzymaj"


class StoppingFolder(Operations):
    def __init__(self, folder):
        self._folder = folder
        self._lock = threading.Lock()
        self._stopped = False

    def _say(self, line):
        with self._lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def _path(self, path):
        return os.path.join(self._folder, path.lstrip("/"))

    def _write(self, call, path):
        """Waits for ever once stopped, for a write to a file directly in the folder."""
        if self._stopped and path.count("/") == 1:
            self._say(f"waiting {call} {path}")
            threading.Event().wait()

    def init(self, path):
        self._say("mounted")

    def getattr(self, path, fh=None):
        if path == STOP:
            self._stopped = True
            self._say("stopped")
            raise FuseOSError(errno.ENOENT)
        try:
            info = os.lstat(self._path(path))
        except OSError as error:
            raise FuseOSError(error.errno)
        return {key: getattr(info, key) for key in ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime",
                                                    "st_nlink", "st_size", "st_uid")}

    def _call(self, function, *args):
        try:
            return function(*args)
        except OSError as error:
            raise FuseOSError(error.errno)

    def readdir(self, path, fh):
        return [".", ".."] + self._call(os.listdir, self._path(path))

    def readlink(self, path):
        return self._call(os.readlink, self._path(path))

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def statfs(self, path):
        info = self._call(os.statvfs, self._path(path))
        return {key: getattr(info, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                    "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR | os.O_TRUNC):
            self._write("open", path)
        return self._call(os.open, self._path(path), flags)

    def create(self, path, mode, fi=None):
        return self._call(os.open, self._path(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return self._call(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        self._write("write", path)
        return self._call(os.pwrite, fh, data, offset)

    def truncate(self, path, length, fh=None):
        self._write("truncate", path)
        self._call(os.truncate, self._path(path), length)

    def fsync(self, path, datasync, fh):
        self._write("fsync", path)
        self._call(os.fsync, fh)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        self._call(os.close, fh)

    def rename(self, old, new):
        self._call(os.rename, self._path(old), self._path(new))

    def link(self, target, source):
        self._call(os.link, self._path(source), self._path(target))

    def symlink(self, target, source):
        self._call(os.symlink, source, self._path(target))

    def unlink(self, path):
        self._call(os.unlink, self._path(path))

    def mkdir(self, path, mode):
        self._call(os.mkdir, self._path(path), mode)

    def rmdir(self, path):
        self._call(os.rmdir, self._path(path))

    def mknod(self, path, mode, dev):
        self._call(os.mknod, self._path(path), mode, dev)

    def chmod(self, path, mode):
        self._call(os.chmod, self._path(path), mode)

    def chown(self, path, uid, gid):
        self._call(os.chown, self._path(path), uid, gid)

    def utimens(self, path, times=None):
        self._call(os.utime, self._path(path), times)


if __name__ == "__main__":
    FUSE(StoppingFolder(sys.argv[1]), sys.argv[2], foreground=True)
