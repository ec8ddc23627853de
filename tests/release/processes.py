"""What the release tests ask of a process: whether it still runs."""


def alive(pid):
    """Whether pid runs (a zombie is gone for this)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False
