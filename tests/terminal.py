#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs a command in a pseudo-terminal of a given width and copies what the terminal
receives to standard output, as a person at that terminal would see it. Once the first
progress line shows, it can resize the terminal, stop taking output (as Ctrl-S does),
or press Ctrl-C. Echo is off, so that only the command's own output is seen.

    terminal.py COLUMNS [--resize-to N] [--stop-output [--resume-when-waiting]]
                [--interrupt] [--background] [--timeout SECONDS] -- COMMAND...

Output stopped is taken again (as Ctrl-Q does) once the command has ended, or with
--resume-when-waiting as soon as a process of the command waits in poll for the
terminal to take output. Exits with the command's status, or 124 when it ran past the timeout. With --background
the command runs in a process group of its own that is not the terminal's foreground.
Writes "resized at BYTE" to standard error when it resizes.
"""
import fcntl
import os
import select
import signal
import struct
import sys
import termios
import time


def exit_code(wait_status):
    """The status as a shell gives it: 128 plus the signal that ended the command."""
    if os.WIFSIGNALED(wait_status):
        return 128 + os.WTERMSIG(wait_status)
    return os.WEXITSTATUS(wait_status)


def set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def descendants(pid):
    """The processes under `pid`, at any depth."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found = [pid]
    for child_pid, parent in sorted(parents.items()):
        if parent in found:
            found.append(child_pid)
    return found[1:]


def waits_in_poll(pid):
    for each in descendants(pid):
        try:
            with open("/proc/%d/wchan" % each) as wchan:
                if "poll" in wchan.read():
                    return True
        except OSError:
            pass
    return False


def child(slave, command, background):
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    if background:
        pid = os.fork()
        if pid == 0:
            os.setpgid(0, 0)
            os.execvp(command[0], command)
        _, status = os.waitpid(pid, 0)
        os._exit(exit_code(status))
    os.execvp(command[0], command)


def main():
    args = sys.argv[1:]
    split = args.index("--")
    options, command = args[:split], args[split + 1:]
    columns = int(options[0])
    resize_to = int(options[options.index("--resize-to") + 1]) if "--resize-to" in options else None
    timeout = float(options[options.index("--timeout") + 1]) if "--timeout" in options else 120
    stopped_at = None
    master, slave = os.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~(termios.ECHO | termios.ECHOCTL)
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    set_columns(slave, columns)
    pid = os.fork()
    if pid == 0:
        os.close(master)
        child(slave, command, "--background" in options)
    os.close(slave)
    received = bytearray()
    acted = False
    started = time.monotonic()
    status = None
    while status is None:
        if time.monotonic() - started > timeout:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = 124
            break
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            received += chunk
        if not acted and b"\rBacking up" in received:
            acted = True
            if resize_to is not None:
                set_columns(master, resize_to)
                sys.stderr.write("resized at %d\n" % len(received))
            if "--stop-output" in options:
                os.write(master, b"\x13")
                stopped_at = time.monotonic()
            if "--interrupt" in options:
                os.write(master, b"\x03")
        if (stopped_at is not None and "--resume-when-waiting" in options
                and waits_in_poll(pid)):
            os.write(master, b"\x11")
            stopped_at = None
        done, wait_status = os.waitpid(pid, os.WNOHANG)
        if done:
            status = exit_code(wait_status)
    if stopped_at is not None:
        os.write(master, b"\x11")
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        received += chunk
    sys.stdout.buffer.write(bytes(received))
    sys.exit(status)


if __name__ == "__main__":
    main()
