#!/usr/bin/env python3
"""Packs the release zip: qlookup.exe, README.txt, LICENSE.txt, SHA256SUMS.

    make_zip.py --out ZIP --exe EXE --readme README.txt.in --license LICENSE
                --version X.Y.Z --source-dir DIR --search-host HOST --engine-id ID

README.txt names the host and the engine id (as it stands in the address)
that the exe searches with.

The same inputs give the same bytes on any machine: the entries come in a
fixed order, carry the time of the last commit (SOURCE_DATE_EPOCH when it is
set), record no owner or permissions, only the archive attribute, and are
stored, not deflated: deflate output differs between zlib builds (zlib-ng, for
one), so a packer linked to another zlib would give other bytes. The two texts
get CR LF line ends, for Notepad.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import time
import zipfile


def source_date_epoch(source_dir):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout.strip()
        return int(out)
    except (OSError, subprocess.CalledProcessError, ValueError):
        sys.exit("make_zip.py: no commit time in " + source_dir +
                 "; set SOURCE_DATE_EPOCH to the time the entries should carry")


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--out", "--exe", "--readme", "--license", "--version", "--source-dir",
                   "--search-host", "--engine-id"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    with open(args.exe, "rb") as exe:
        files = [("qlookup.exe", exe.read())]
    with open(args.readme, encoding="utf-8") as readme:
        text = readme.read()
    for key, value in (("VERSION", args.version), ("SEARCH_HOST", args.search_host),
                       ("ENGINE_ID", args.engine_id)):
        text = text.replace(f"@{key}@", value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        sys.exit(f"make_zip.py: {args.readme} has placeholders with no value: {sorted(set(left))}")
    files.append(("README.txt", crlf(text)))
    with open(args.license, encoding="utf-8") as license_file:
        files.append(("LICENSE.txt", crlf(license_file.read())))
    # sha256sum's own format; "sha256sum -c" and Get-FileHash both read it.
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in files)
    files.append(("SHA256SUMS", sums.encode("ascii")))

    # Zip times are DOS times, local with no zone and in steps of 2 s: the
    # commit's UTC time, so that the build machine's zone cannot change the
    # bytes, and no earlier than 1980, where DOS time begins.
    stamp = time.gmtime(max(source_date_epoch(args.source_dir), 315532800) // 2 * 2)[:6]
    partial = args.out + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name, data in files:
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.create_system = 0  # MS-DOS: no Unix mode or owner
            entry.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE, as Windows packs a file
            entry.compress_type = zipfile.ZIP_STORED
            archive.writestr(entry, data)
    os.replace(partial, args.out)


if __name__ == "__main__":
    main()
