# SPDX-License-Identifier: Apache-2.0
"""Runs a command as an older kernel would answer it, for the calls that later kernels
added: a seccomp filter answers them with the older kernel's error, and everything else
goes to this kernel as usual.

    older_kernel.py FEATURE... -- COMMAND [ARGUMENT...]

Each FEATURE is one of the names below, each the answer of kernels before the version
given; "linux-3.2" is all of them at once.
"""
import errno
import os
import sys

import seccomp

GRND_NONBLOCK = 0x1
GRND_INSECURE = 0x4
O_TMPFILE_BIT = 0o20000000  # __O_TMPFILE, without the O_DIRECTORY that O_TMPFILE holds
F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW = 36, 37, 38
LOOP_SET_DIRECT_IO = 0x4C08


def refuse(rules, name, error, *args):
    rules.append((name, error, args))


def getrandom_missing(rules):  # 3.17
    refuse(rules, "getrandom", errno.ENOSYS)


def getrandom_refused(rules):  # a seccomp filter of a container or a service manager
    refuse(rules, "getrandom", errno.EPERM)


def getrandom_not_ready(rules):  # 3.17 to 5.5, before the generator is ready: a call
    # without GRND_NONBLOCK would wait there, and is let through here
    refuse(rules, "getrandom", errno.EINVAL, seccomp.Arg(2, seccomp.MASKED_EQ, GRND_INSECURE,
                                                         GRND_INSECURE))
    refuse(rules, "getrandom", errno.EAGAIN,
           seccomp.Arg(2, seccomp.MASKED_EQ, GRND_INSECURE | GRND_NONBLOCK, GRND_NONBLOCK))


def copy_file_range_missing(rules):  # 4.5
    refuse(rules, "copy_file_range", errno.ENOSYS)


def copy_file_range_within_one_file_system(rules):  # 4.5 to 5.2, and again from 5.19
    refuse(rules, "copy_file_range", errno.EXDEV)


def renameat2_missing(rules):  # 3.15, for the flags; a C library renames without flags
    # through renameat2 only where the architecture has no renameat (riscv64, whose first
    # kernel has renameat2)
    refuse(rules, "renameat2", errno.ENOSYS, seccomp.Arg(4, seccomp.NE, 0))


def ofd_locks_missing(rules):  # 3.15
    for command in (F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW):
        refuse(rules, "fcntl", errno.EINVAL, seccomp.Arg(1, seccomp.EQ, command))


def nameless_files_missing(rules):  # 3.11: the flag is unknown, and a directory is not
    for name, flags in (("open", 1), ("openat", 2)):  # opened for writing
        refuse(rules, name, errno.EISDIR, seccomp.Arg(flags, seccomp.MASKED_EQ, O_TMPFILE_BIT,
                                                      O_TMPFILE_BIT))


def statx_missing(rules):  # 4.11: the C library falls back
    refuse(rules, "statx", errno.ENOSYS)


def loop_direct_io_missing(rules):  # 4.4
    refuse(rules, "ioctl", errno.EINVAL, seccomp.Arg(1, seccomp.EQ, LOOP_SET_DIRECT_IO))


FEATURES = {
    "getrandom-missing": [getrandom_missing],
    "getrandom-refused": [getrandom_refused],
    "getrandom-not-ready": [getrandom_not_ready],
    "copy_file_range-missing": [copy_file_range_missing],
    "copy_file_range-within-one-file-system": [copy_file_range_within_one_file_system],
    "renameat2-missing": [renameat2_missing],
    "ofd-locks-missing": [ofd_locks_missing],
    "nameless-files-missing": [nameless_files_missing],
    "statx-missing": [statx_missing],
    "loop-direct-io-missing": [loop_direct_io_missing],
}
FEATURES["linux-3.2"] = [
    getrandom_missing, copy_file_range_missing, renameat2_missing, ofd_locks_missing,
    nameless_files_missing, statx_missing, loop_direct_io_missing
]


def main():
    split = sys.argv.index("--")
    rules = []
    for feature in sys.argv[1:split]:
        for add in FEATURES[feature]:
            add(rules)
    syscall_filter = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    for name, error, args in rules:
        syscall_filter.add_rule(seccomp.ERRNO(error), name, *args)
    syscall_filter.load()
    command = sys.argv[split + 1:]
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
