#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A FUSE file system holding one file, "image", in memory: a medium that either keeps
or drops every write while answering each with success, as worn or write-protected flash
cards do. Its pages stay in the kernel's cache across opens (keep_cache), so only a read
that goes past the cache sees what the medium holds.

    store.py MOUNTPOINT keep|drop[,no-direct] INITIAL_IMAGE MEDIUM_DUMP

With "no-direct", an open for direct I/O is refused with EOPNOTSUPP, as some network
and FUSE file systems do. "image" may be removed while open: what holds it open keeps
reaching the medium.

Runs in the foreground until unmounted, then writes what the medium holds to
MEDIUM_DUMP.
"""
import errno
import os
import stat
import sys

import fusepy


class Store(fusepy.Operations):
    # Reads and writes of the removed image come with no path.
    flag_nullpath_ok = 1

    def __init__(self, keeps_writes, refuses_direct, initial, dump_path):
        self.keeps_writes = keeps_writes
        self.refuses_direct = refuses_direct
        self.medium = bytearray(initial)
        self.dump_path = dump_path
        self.removed = False

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if (path == "/image" and not self.removed) or path is None:
            return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 0 if self.removed else 1,
                    "st_size": len(self.medium)}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", ".."] + ([] if self.removed else ["image"])

    def unlink(self, path):
        if path != "/image" or self.removed:
            raise fusepy.FuseOSError(errno.ENOENT)
        self.removed = True

    def open(self, path, fi):
        if path != "/image":
            raise fusepy.FuseOSError(errno.ENOENT)
        if self.refuses_direct and fi.flags & os.O_DIRECT:
            raise fusepy.FuseOSError(errno.EOPNOTSUPP)
        fi.keep_cache = 1
        return 0

    def read(self, path, size, offset, fi):
        return bytes(self.medium[offset:offset + size])

    def write(self, path, data, offset, fi):
        if self.keeps_writes:
            end = offset + len(data)
            if end > len(self.medium):
                self.medium.extend(bytes(end - len(self.medium)))
            self.medium[offset:end] = data
        return len(data)

    def truncate(self, path, length, fh=None):
        if self.keeps_writes:
            del self.medium[length:]
            self.medium.extend(bytes(length - len(self.medium)))

    def flush(self, path, fi):
        return 0

    def fsync(self, path, datasync, fi):
        return 0

    def destroy(self, path):
        with open(self.dump_path, "wb") as dump:
            dump.write(self.medium)


def main():
    mountpoint, mode, initial_path, dump_path = sys.argv[1:5]
    words = mode.split(",")
    with open(initial_path, "rb") as initial:
        store = Store("keep" in words, "no-direct" in words, initial.read(), dump_path)
    fusepy.FUSE(store, mountpoint, foreground=True, nothreads=True, raw_fi=True, hard_remove=True)


if __name__ == "__main__":
    main()
