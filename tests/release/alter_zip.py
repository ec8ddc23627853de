#!/usr/bin/env python3
"""Altered copies of a release, for the checks that must notice them.

    alter_zip.py ZIP OUT exe-byte            one byte of qlookup.exe's code changed, SHA256SUMS to match
    alter_zip.py ZIP OUT exe-byte-only       the same, SHA256SUMS left as it was
    alter_zip.py ZIP OUT engine-id ID        README.txt names another engine id, SHA256SUMS to match
    alter_zip.py --file EXE                  one byte of EXE's code changed, in place
"""
import hashlib
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "package"))
from pe_layout import Layout  # noqa: E402


def change_code_byte(data):
    """Inverts a byte in the middle of the first section, .text."""
    _, _, _, raw, raw_size = Layout(data).sections[0]
    at = raw + raw_size // 2
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


def main():
    if sys.argv[1] == "--file":
        with open(sys.argv[2], "rb") as exe:
            data = exe.read()
        with open(sys.argv[2], "wb") as exe:
            exe.write(change_code_byte(data))
        return
    source, out, how = sys.argv[1:4]
    archive = zipfile.ZipFile(source)
    entries = [(entry, archive.read(entry)) for entry in archive.infolist()]
    files = dict((entry.filename, data) for entry, data in entries)
    if how.startswith("exe-byte"):
        files["qlookup.exe"] = change_code_byte(files["qlookup.exe"])
    elif how == "engine-id":
        text = files["README.txt"].decode("utf-8")
        start = text.index("custom-search engine ") + len("custom-search engine ")
        files["README.txt"] = (text[:start] + sys.argv[4] + text[text.index(" on ", start):]).encode("utf-8")
    if how != "exe-byte-only":
        files["SHA256SUMS"] = "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n"
                                      for name in ("qlookup.exe", "README.txt", "LICENSE.txt")).encode("ascii")
    with zipfile.ZipFile(out, "w") as altered:
        for entry, _ in entries:
            altered.writestr(entry, files[entry.filename])


main()
