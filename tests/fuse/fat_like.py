#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A FUSE file system of regular files in memory that, like FAT through FUSE, refuses to
set a file to the length it already has (EPERM) and cannot make nameless files.

    fat_like.py MOUNTPOINT [BYTES_PER_SECOND [OWNER]]

With a rate other than 0, every write takes as long as it would on a device of that
speed, as on a slow USB stick. Every file shows OWNER (default 0) as its owner and group,
as FAT mounted with uid= and gid= does. Runs in the foreground until unmounted.
"""
import errno
import stat
import sys
import time

import fusepy


class FatLike(fusepy.Operations):
    def __init__(self, rate, owner):
        self.files = {}
        self.now = time.time()
        self.rate = rate
        self.owner = owner

    def _file(self, path):
        if path not in self.files:
            raise fusepy.FuseOSError(errno.ENOENT)
        return self.files[path]

    def getattr(self, path, fh=None):
        times = {"st_atime": self.now, "st_mtime": self.now, "st_ctime": self.now,
                 "st_uid": self.owner, "st_gid": self.owner}
        if path == "/":
            return dict(times, st_mode=stat.S_IFDIR | 0o777, st_nlink=2)
        return dict(times, st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=len(self._file(path)))

    def readdir(self, path, fh):
        return [".", ".."] + [name[1:] for name in self.files]

    def create(self, path, mode, fi=None):
        self.files[path] = bytearray()
        return 0

    def open(self, path, flags):
        self._file(path)
        return 0

    def read(self, path, size, offset, fh):
        return bytes(self._file(path)[offset:offset + size])

    def write(self, path, data, offset, fh):
        if self.rate:
            time.sleep(len(data) / self.rate)
        content = self._file(path)
        end = offset + len(data)
        if end > len(content):
            content.extend(bytes(end - len(content)))
        content[offset:end] = data
        return len(data)

    def truncate(self, path, length, fh=None):
        content = self._file(path)
        if length == len(content):
            raise fusepy.FuseOSError(errno.EPERM)
        del content[length:]
        content.extend(bytes(length - len(content)))

    def unlink(self, path):
        self._file(path)
        del self.files[path]

    def rename(self, old, new):
        self.files[new] = self._file(old)
        del self.files[old]

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        return 0

    def fsyncdir(self, path, datasync, fh):
        return 0


def main():
    rate = float(sys.argv[2]) if len(sys.argv) > 2 else 0
    owner = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    fusepy.FUSE(FatLike(rate, owner), sys.argv[1], foreground=True, nothreads=True,
                big_writes=True)


if __name__ == "__main__":
    main()
