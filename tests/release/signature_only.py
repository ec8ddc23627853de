#!/usr/bin/env python3
"""Signing changed nothing but what a signature is: the signed file is the
unsigned one with the optional header's CheckSum and certificate table entry
rewritten and the certificate table appended (after zero padding to 8
bytes), and that entry points at the appended table.

    signature_only.py UNSIGNED SIGNED
"""
import struct
import sys

unsigned = open(sys.argv[1], "rb").read()
signed = open(sys.argv[2], "rb").read()
pe = struct.unpack_from("<I", unsigned, 0x3C)[0]
optional = pe + 24
wide = struct.unpack_from("<H", unsigned, optional)[0] == 0x20B
checksum = optional + 64
entry = optional + (112 if wide else 96) + 4 * 8
allowed = set(range(checksum, checksum + 4)) | set(range(entry, entry + 8))
problems = []
changed = [n for n in range(len(unsigned)) if n < len(signed) and unsigned[n] != signed[n] and n not in allowed]
if changed:
    problems.append(f"{len(changed)} bytes of the unsigned file changed, the first at {changed[0]:#x}")
table, size = struct.unpack_from("<II", signed, entry)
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
