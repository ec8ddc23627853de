"""How verify-release says no, and how it shows and writes what a download
holds.

Two refusals, by what they mean to the user: CannotCheck (exit 2), the zip
or the check's own inputs are such that no verdict can be given; and
NotTheRelease (exit 1), the verdict is that this is not the release. What
a file says is printed through shown(), never as it stands; a file this
check makes is written new, never through what stood at its path.
"""
import os
import re
import unicodedata

# Nothing printable stands for these: control and format characters (escape
# sequences, bidirectional overrides), line and paragraph separators,
# surrogates (a path's bytes that are not UTF-8), private-use and unassigned
# code points.
HIDDEN = ("Cc", "Cf", "Zl", "Zp", "Cs", "Co", "Cn")
SHOWN_LENGTH = 160  # a value is printed cut to this, with its length
MAX_PROBLEMS = 8


class Refusal(Exception):
    code = 2

    def __init__(self, *lines):
        super().__init__(lines[0])
        self.lines = lines


class CannotCheck(Refusal):
    """No verdict can be given: exit 2."""
    code = 2


class NotTheRelease(Refusal):
    """The verdict: this is not the release (or not signed as asked). Exit
    1, with at most MAX_PROBLEMS problems named."""
    code = 1

    def __init__(self, *problems):
        if len(problems) > MAX_PROBLEMS:
            problems = problems[:MAX_PROBLEMS] + ("and more problems",)
        super().__init__(*problems)


class Stopped(BaseException):
    """A signal stopped the check: what it made is removed on the way out."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP end the check as an exception does, so that
    what it made (a root, its processes) goes with it."""
    import signal

    def stop(number, _frame):
        raise Stopped(number)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop)


class OfTheZip(CannotCheck):
    """The zip cannot be checked, for a reason the zip itself gives: its
    name goes in front where the check knows it (named)."""

    def named(self, zip_name):
        return CannotCheck(f"{zip_name}: {self.lines[0]}", *self.lines[1:])


def bad_zip(problem):
    return OfTheZip(problem)


def hidden(text):
    return any(unicodedata.category(ch) in HIDDEN for ch in text)


def shown(text, limit=SHOWN_LENGTH):
    """Text from the zip or the command line as it may be printed: every
    character that prints as nothing or as something else escaped, runs of
    blanks counted (a padded line cannot pass for a line of its own), and
    the whole cut to limit characters, saying how long it was."""
    def escape(ch):
        if unicodedata.category(ch) in HIDDEN:
            code = ord(ch)
            return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 \
                else f"\\U{code:08x}"
        return ch
    cut = text[:limit]
    out = re.sub(r" {4,}", lambda blanks: f"<{len(blanks.group())} blanks>", "".join(map(escape, cut)))
    return out if len(text) <= limit else f"{out}... ({len(text)} characters)"


def last_lines(output, count=15):
    """A failed tool's last lines, shown."""
    return "\n".join(shown(line) for line in output.splitlines()[-count:])


def write_new(path, data):
    """Writes a file of this check's own: whatever stood at path (a link
    into another folder, say) is removed first, never written through."""
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            raise CannotCheck(f"{shown(path)} is a folder: give --keep a new folder")
        os.unlink(path)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o644)
    with os.fdopen(descriptor, "wb") as out:
        out.write(data)


def write_whole(path, data):
    """Writes a file whole or not at all: beside it first, then renamed."""
    with open(path + ".partial", "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    os.replace(path + ".partial", path)
