#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of its own, as from a terminal a
person types in: the terminal is its standard input, output and error and
its controlling terminal. Passes on what it writes; once it has exited,
says how many bytes wait in the terminal's input that nobody typed (what a
process pushed there with TIOCSTI would be run by the shell next).

    pty_run.py COMMAND...

Exits with the command's status.
"""
import fcntl
import os
import pty
import select
import subprocess
import sys
import termios
import tty


def main(command):
    master, slave = pty.openpty()
    # Raw: every byte waiting counts, not only whole lines.
    tty.setraw(slave)

    def terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, preexec_fn=terminal)
    output = bytearray()
    while True:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            output += data
            sys.stdout.buffer.write(data)
            sys.stdout.flush()
        elif child.poll() is not None:
            break
    waiting = int.from_bytes(fcntl.ioctl(slave, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)
    print(f"\nterminal input waiting: {waiting} byte(s)")
    return child.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
