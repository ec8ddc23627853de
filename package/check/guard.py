"""Runs one command so that nothing it starts outlives it, or the check
that started it, even one killed with SIGKILL:

    guard.py PARENT_PID LOCK_FILE COMMAND...

This is the subreaper of everything COMMAND starts: a process whose parent
ends comes to this one, not to init. When COMMAND exits, whatever it left
running is killed. When the check (PARENT_PID) ends, however it ends, the
kernel sends this SIGTERM; on that, SIGINT or SIGHUP COMMAND and all it
started are killed. Killing the first process of a PID namespace ends every
process in it, and a mount namespace goes with its last process, so the
mounts of a root being made go too. Until none of them is left this holds
LOCK_FILE (shared, like the check itself): a later check removes a check's
folder only once nobody holds it. Exits with COMMAND's status, 128+N for a
signal N.
"""
import ctypes
import fcntl
import os
import signal
import subprocess
import sys
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


class Stop(Exception):
    def __init__(self, number):
        super().__init__(number)
        self.number = number


def on_signal(number, _frame):
    raise Stop(number)


def descendants():
    """Every process below this one, by this system's /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as stat:
                parent = int(stat.read().rpartition(")")[2].split()[1])
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
        children.setdefault(parent, []).append(int(name))
    found, waiting = [], [os.getpid()]
    while waiting:
        for child in children.get(waiting.pop(), []):
            found.append(child)
            waiting.append(child)
    return found


def end_all():
    """Kills every process below this one and reaps them, until none is
    left: one forked while the others were killed comes here, and is
    killed in the next round."""
    while True:
        for pid in descendants():
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            return
        time.sleep(0.02)


def main(argv):
    parent, lock_file, command = int(argv[0]), argv[1], argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    try:
        lock = open(lock_file or os.devnull, "rb")
        fcntl.flock(lock, fcntl.LOCK_SH)
    except OSError as error:
        print(f"guard: {lock_file}: {error.strerror}", file=sys.stderr)
        return 126
    # Until here a signal ends this at once: nothing is started yet.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, on_signal)
    try:
        if os.getppid() != parent:  # the check ended before this could see it
            raise Stop(signal.SIGTERM)
        status = subprocess.Popen(command).wait()
        status = 128 - status if status < 0 else status
    except Stop as stop:
        status = 128 + stop.number
    except OSError as error:
        print(f"guard: {command[0]}: {error.strerror}", file=sys.stderr)
        status = 127
    finally:
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        end_all()
        lock.close()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
