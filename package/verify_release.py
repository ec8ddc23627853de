#!/usr/bin/env python3
"""Checks a release zip against the source it names (scripts/verify-release).

    verify_release.py ZIP [--source REPO] [--cafile PEM] [--keep DIR]

Reads the commit, the host, the engine id and the toolchain from the zip's
README.txt and its SHA256SUMS against the other entries; builds that commit
of REPO (the clone this script is in, by default) with that host and engine
id in a temporary folder; puts the zip's signature, if it has one, on the
rebuilt qlookup.exe; and compares the two byte for byte.

Exit 0, printing the exe's SHA-256, when they are the same; 1 with the first
offset that differs and the part of the file it falls in when they are not;
2 when the zip cannot be checked at all.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile

from make_zip import installed_version
from pe_layout import CERTIFICATE_TABLE, Layout

NAMES = ["qlookup.exe", "README.txt", "LICENSE.txt", "SHA256SUMS"]


def fail(message, code=2):
    print(f"verify-release: {message}")
    sys.exit(code)


def run(command, what, cwd=None):
    result = subprocess.run(command, capture_output=True, text=True, cwd=cwd)
    if result.returncode != 0:
        tail = "\n".join((result.stdout + result.stderr).splitlines()[-15:])
        fail(f"{what} failed:\n{tail}")
    return result


def read_zip(path):
    try:
        archive = zipfile.ZipFile(path)
    except (OSError, zipfile.BadZipFile) as error:
        fail(f"{path} is not a zip: {error}")
    files = {entry.filename: archive.read(entry) for entry in archive.infolist()}
    missing = [name for name in NAMES if name not in files]
    if missing:
        fail(f"{path} lacks {', '.join(missing)}")
    return files


def check_sums(files):
    listed = {}
    for line in files["SHA256SUMS"].decode("ascii", "replace").splitlines():
        digest, _, name = line.partition("  ")
        listed[name.lstrip("*")] = digest.lower()
    for name in NAMES[:3]:
        if name not in listed:
            fail(f"SHA256SUMS does not list {name}", 1)
        if hashlib.sha256(files[name]).hexdigest() != listed[name]:
            fail(f"SHA256SUMS: {name} does not have the checksum listed for it", 1)
    print("SHA256SUMS: the three files have the checksums listed")


def read_readme(files):
    text = files["README.txt"].decode("utf-8", "replace").replace("\r\n", "\n")
    found = {}
    search = re.search(r"^This copy searches with the custom-search engine (\S+) on (\S+)\.$", text, re.M)
    commit = re.search(r"^It was built from commit (.+)$", text, re.M)
    toolchain = re.search(r"^with (\S+=\S+(?:, \S+=\S+)*)\.$", text, re.M)
    if not search or not commit or not toolchain:
        fail("README.txt does not name the engine, the commit and the toolchain it was built with")
    found["engine id"], found["host"] = search.group(1), search.group(2)
    found["commit"] = commit.group(1).strip()
    found["toolchain"] = dict(entry.split("=", 1) for entry in toolchain.group(1).split(", "))
    return found


def has_signature(data):
    return Layout(data).directory(CERTIFICATE_TABLE)[1] != 0


def region(data, offset):
    """The part of a PE file that a file offset falls in."""
    pe = Layout(data)
    if offset < 0x40:
        return "the DOS header"
    if offset < pe.pe:
        return "the DOS stub"
    if offset < pe.optional:
        return "the PE signature and COFF file header"
    if offset < pe.optional_end:
        if pe.checksum <= offset < pe.checksum + 4:
            return "the optional header's CheckSum"
        entry = pe.directory_entry(CERTIFICATE_TABLE)
        if entry <= offset < entry + 8:
            return "the optional header's certificate table entry"
        if offset >= pe.directories:
            return f"the optional header's data directory {(offset - pe.directories) // 8}"
        return "the optional header"
    if offset < pe.section_table + 40 * len(pe.sections):
        return f"the section table (entry {(offset - pe.section_table) // 40 + 1})"
    cert_offset, cert_size = pe.directory(CERTIFICATE_TABLE)
    if cert_size and cert_offset <= offset < cert_offset + cert_size:
        return "the certificate table (the signature)"
    for name, _, _, raw, raw_size in pe.sections:
        if raw <= offset < raw + raw_size:
            return f"section {name} (+{offset - raw:#x})"
    return "no section: padding or data after the last section"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("zip")
    parser.add_argument("--source", default=root, help="the git repository to build from")
    parser.add_argument("--cafile", help="trust anchors for the signature (a company CA)")
    parser.add_argument("--keep", help="build in this folder and keep it")
    args = parser.parse_args()

    files = read_zip(args.zip)
    check_sums(files)
    readme = read_readme(files)
    print(f"README.txt: commit {readme['commit']}, engine {readme['engine id']} on {readme['host']}")
    for package, named in readme["toolchain"].items():
        have = installed_version(package) or "not installed"
        if have != named:
            print(f"NOTE: the zip was built with {package} {named}, but {have} is installed here; "
                  "the rebuilt file can differ for that alone")
    if not re.fullmatch(r"[0-9a-f]{40}", readme["commit"]):
        fail(f"the zip was built from \"{readme['commit']}\", not a commit that can be rebuilt")

    with tempfile.TemporaryDirectory() as temporary:
        work = args.keep or temporary
        source = os.path.join(work, "qlookup")
        run(["git", "clone", "--quiet", "--no-checkout", args.source, source],
            f"cloning {args.source}")
        if subprocess.run(["git", "-C", source, "cat-file", "-e", readme["commit"] + "^{commit}"],
                          capture_output=True).returncode != 0:
            fail(f"commit {readme['commit']} is not in {args.source}; fetch it first")
        run(["git", "-C", source, "checkout", "--quiet", readme["commit"]], "checking out the commit")
        build = os.path.join(source, "build", "win32")
        print(f"building commit {readme['commit'][:12]} for i686 in {source}")
        run(["cmake", "-S", source, "-B", build,
             f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/mingw-i686.cmake",
             "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DQLOOKUP_BUILD_TESTS=OFF",
             f"-DQLOOKUP_ENGINE_ID={readme['engine id']}", f"-DQLOOKUP_SEARCH_HOST={readme['host']}"],
            "configuring the build")
        run(["cmake", "--build", build, "--target", "qlookup", "-j", str(os.cpu_count() or 1)],
            "building qlookup.exe")
        rebuilt_path = os.path.join(build, "qlookup.exe")
        released = files["qlookup.exe"]
        if has_signature(released):
            with open(os.path.join(work, "released.exe"), "wb") as out:
                out.write(released)
            signature = os.path.join(work, "signature.p7")
            run(["osslsigncode", "extract-signature", "-in", os.path.join(work, "released.exe"),
                 "-out", signature], "taking the signature off the zip's qlookup.exe")
            attached = os.path.join(work, "rebuilt-signed.exe")
            # It checks the signature against the trust anchors too; the bytes
            # decide here, so a signer this machine does not trust still
            # gets compared, and is reported below.
            command = ["osslsigncode", "attach-signature", "-sigin", signature,
                       "-in", rebuilt_path, "-out", attached]
            trusted = subprocess.run(command + (["-CAfile", args.cafile] if args.cafile else []),
                                     capture_output=True, text=True).returncode == 0
            if not os.path.isfile(attached):
                fail("the zip's signature could not be put on the rebuilt qlookup.exe", 1)
            rebuilt_path = attached
            print("signature: " + ("verifies against " + (args.cafile or "the system's trust anchors")
                                   if trusted else "does not verify against "
                                   + (args.cafile or "the system's trust anchors (a company CA? --cafile)")))
        else:
            print("signature: none, the zip's qlookup.exe is not signed")
        with open(rebuilt_path, "rb") as rebuilt_file:
            rebuilt = rebuilt_file.read()

    if rebuilt == released:
        print(f"verify-release: qlookup.exe is the build of commit {readme['commit']} with engine "
              f"{readme['engine id']} on {readme['host']}"
              + (", plus its signature" if has_signature(released) else "") + ".")
        print(f"SHA-256 {hashlib.sha256(released).hexdigest()}  qlookup.exe")
        return 0
    offset = next((n for n, (a, b) in enumerate(zip(released, rebuilt)) if a != b),
                  min(len(released), len(rebuilt)))
    print(f"verify-release: FAILED: the zip's qlookup.exe ({len(released)} bytes) and the rebuilt one "
          f"({len(rebuilt)} bytes) first differ at offset {offset:#x} ({offset}), in "
          f"{region(released, offset)}")
    # The CheckSum follows any change; say where the change itself is.
    beyond = next((n for n, (a, b) in enumerate(zip(released, rebuilt))
                   if a != b and "CheckSum" not in region(released, n)), None)
    if beyond is not None and beyond != offset:
        print(f"verify-release: past the CheckSum, they first differ at offset {beyond:#x} ({beyond}), "
              f"in {region(released, beyond)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
