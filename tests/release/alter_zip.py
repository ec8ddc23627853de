#!/usr/bin/env python3
"""A changed byte in a program's code, for the checks that must notice it.

    alter_zip.py --file EXE      one byte of EXE's code changed, in place
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "package"))
from floor.pe_layout import Layout  # noqa: E402


def change_code_byte(data):
    """Inverts a byte in the middle of the first section, .text."""
    _, _, _, raw, raw_size = Layout(data).sections[0]
    at = raw + raw_size // 2
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


if __name__ == "__main__":
    with open(sys.argv[2], "rb") as exe:
        data = exe.read()
    with open(sys.argv[2], "wb") as exe:
        exe.write(change_code_byte(data))
