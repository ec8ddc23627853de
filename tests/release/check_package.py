#!/usr/bin/env python3
"""Checks a release zip against the exe it was packed from.

    check_package.py ZIP EXE EPOCH VERSION HOST ENGINE_ID [COMMIT]

With COMMIT, README.txt must name it as the commit the zip was built from,
and say that the copy is not signed.

The entry names and their order, the exe's bytes, SHA256SUMS against every
other entry, CR LF line ends in the two texts, README.txt's version line,
what the program does before anything else and the build facts under a
heading of their own, the address base in the exe, LICENSE.txt's notices of
what today's build links, and on every entry the commit's time, no host data
and no compression. Python's zipfile only: no unzip tool needed.
"""
import hashlib
import re
import sys
import time
import zipfile

NAMES = ["qlookup.exe", "README.txt", "LICENSE.txt", "SHA256SUMS"]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def main():
    zip_path, exe_path, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    version, host, engine_id = sys.argv[4:7]
    commit = sys.argv[7] if len(sys.argv) > 7 else None
    archive = zipfile.ZipFile(zip_path)
    entries = archive.infolist()
    check([e.filename for e in entries] == NAMES, f"entries {[e.filename for e in entries]}, expected {NAMES}")
    data = {e.filename: archive.read(e) for e in entries}
    with open(exe_path, "rb") as exe:
        check(data.get("qlookup.exe") == exe.read(), "qlookup.exe differs from the build's")

    sums = data.get("SHA256SUMS", b"").decode("ascii")
    listed = {}
    for line in sums.splitlines():
        digest, _, name = line.partition("  ")
        listed[name] = digest
    check(list(listed) == NAMES[:3], f"SHA256SUMS lists {list(listed)}")
    for name in NAMES[:3]:
        if name in data and name in listed:
            check(listed[name] == hashlib.sha256(data[name]).hexdigest(), f"SHA256SUMS is wrong for {name}")

    for name in ("README.txt", "LICENSE.txt"):
        text = data.get(name, b"")
        check(text.count(b"\n") > 0 and text.count(b"\n") == text.count(b"\r\n")
              and text.count(b"\r") == text.count(b"\r\n"), f"{name} has line ends other than CR LF")
        check(text.endswith(b"\r\n"), f"{name} does not end with a line end")
    licence = data.get("LICENSE.txt", b"").decode("utf-8", "replace")
    check(licence.startswith("MIT License"), "LICENSE.txt does not begin with the MIT licence")
    # What today's build links: mingw-w64's start-up code (public domain),
    # one of its ZPL-2.1 parts and its import stubs, libstdc++ and libgcc.
    for wanted in ("Third-party notices", "crt2.o", "lib32_libmsvcrt_common_a-acrt_iob_func.o",
                   "2. Redistributions in binary form must reproduce the accompanying",
                   "placed in the Public", "libstdc++.a: bad_alloc.o", "unwind-dw2.o",
                   "GCC RUNTIME LIBRARY EXCEPTION", "GNU GENERAL PUBLIC LICENSE"):
        check(wanted in licence, f"LICENSE.txt's notices do not have \"{wanted}\"")

    readme = data.get("README.txt", b"").decode("utf-8", errors="replace").split("\r\n")
    title = f"qlookup {version}"
    check(readme[:2] == [title, "=" * len(title)], f"README.txt begins {readme[:2]}, not its version line")
    # What the program is and how to start it come first; the build facts
    # under a heading of their own, for checking.
    check(readme[3:4] == ["qlookup.exe opens a web search for the name of a file. Give it a file: it"],
          f"README.txt does not begin by saying what qlookup.exe does: {readme[3:4]}")
    heading = "What this copy was built from"
    facts = readme[readme.index(heading):] if heading in readme else []
    check(facts[:3] == [heading, "-" * len(heading), ""], f"README.txt has no heading \"{heading}\"")
    check(heading not in readme or readme.index(heading) > readme.index("Three ways to start it"),
          "README.txt's build facts come before how to start it")
    search = f"This copy searches with the custom-search engine {engine_id} on {host}."
    check(search in facts[:6], f"README.txt does not say under \"{heading}\": {search}")
    if commit:
        check(f"It was built from commit {commit}" in facts[:8],
              f"README.txt does not name commit {commit} under \"{heading}\"")
        check(any(line.startswith("qlookup.exe is not signed") for line in facts[:10]),
              "README.txt does not say that this copy is not signed")
    left = sorted(set(re.findall(r"@[A-Z_]+@", "\n".join(readme))))
    check(not left, f"README.txt still has placeholders {left}")
    # The base is one string constant in the exe, its end marked by a zero byte.
    base = f"https://{host}/cse?cx={engine_id}".encode("ascii")
    check(base + b"\0" in data.get("qlookup.exe", b""), f"qlookup.exe does not hold the address base {base!r}")

    stamp = time.gmtime(epoch // 2 * 2)[:6]  # DOS time has steps of 2 s
    for entry in entries:
        check(entry.compress_type == zipfile.ZIP_STORED, f"{entry.filename}: compressed ({entry.compress_type})")
        check(entry.date_time == stamp, f"{entry.filename}: time {entry.date_time}, expected {stamp}")
        check(entry.create_system == 0 and entry.external_attr == 0x20 and not entry.extra,
              f"{entry.filename}: host data (system {entry.create_system}, attributes "
              f"{entry.external_attr:#x}, extra {entry.extra.hex()})")
    for message in failures:
        print("FAIL:", message)
    print(f"{zip_path}: {len(entries)} entries, {'ok' if not failures else 'FAILED'}")
    sys.exit(1 if failures else 0)


main()
