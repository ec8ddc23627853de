#!/usr/bin/env python3
"""Signing changed nothing but what a signature is: the signed file is the
unsigned one with the optional header's CheckSum and certificate table entry
rewritten and the certificate table appended (after zero padding to 8
bytes), and that entry points at the appended table.

    signature_only.py UNSIGNED SIGNED
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "package"))
from floor.pe_layout import CERTIFICATE_TABLE, Layout  # noqa: E402

unsigned = open(sys.argv[1], "rb").read()
signed = open(sys.argv[2], "rb").read()
layout = Layout(unsigned)
entry = layout.directory_entry(CERTIFICATE_TABLE)
allowed = set(range(layout.checksum, layout.checksum + 4)) | set(range(entry, entry + 8))
problems = []
changed = [n for n in range(len(unsigned)) if n < len(signed) and unsigned[n] != signed[n] and n not in allowed]
if changed:
    problems.append(f"{len(changed)} bytes of the unsigned file changed, the first at {changed[0]:#x}")
table, size = Layout(signed).directory(CERTIFICATE_TABLE)
if size == 0:
    problems.append("the signed file has no certificate table")
if table < len(unsigned) or table % 8 or signed[len(unsigned):table].strip(b"\0"):
    problems.append(f"the certificate table at {table:#x} does not follow the unsigned file's "
                    f"{len(unsigned):#x} bytes and their zero padding")
if table + size != len(signed):
    problems.append(f"the certificate table ends at {table + size:#x}, the file at {len(signed):#x}")
for problem in problems:
    print("FAIL:", problem)
sys.exit(1 if problems else 0)
