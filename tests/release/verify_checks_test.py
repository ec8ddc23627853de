#!/usr/bin/env python3
"""verify-release's checks that need no build, in-process, on a small
release made here: a few hundred bytes of PE file, a README.txt, a
LICENSE.txt and their SHA256SUMS, each row one way a download can be
hostile. The genuine small release passes every one of these checks and
is stopped only at its commit, which no repository here has: the positive
control that the rows are refused for what they change.

    verify_checks_test.py SOURCE_DIR

The rows that need the built exe, a real signature or a git repository
are verify_cases.py's, in the signing fixture.
"""
import contextlib
import hashlib
import inspect
import io
import os
import struct
import subprocess
import sys
import tempfile
import time
import tracemalloc
import unittest
import warnings
import zipfile

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
sys.dont_write_bytecode = True
from floor import contract  # noqa: E402
from floor import refusals  # noqa: E402
from check import verify_release  # noqa: E402
from check import entries, readme  # noqa: E402

NAMES = ["qlookup.exe", "README.txt", "LICENSE.txt", "SHA256SUMS"]
COMMIT = "c0ffee" + "0" * 34
TOOLCHAIN = "g++-mingw-w64-i686-win32=12.2.0-14, binutils-mingw-w64-i686=2.40-2, mingw-w64-i686-dev=10.0.0-3"
README = ("qlookup 1.0.0\r\n=============\r\n\r\n"
          "qlookup.exe opens a web search for the name of a file.\r\n\r\n"
          "What this copy was built from\r\n-----------------------------\r\n\r\n"
          "This copy searches with the custom-search engine b1bd162924030a980 on www.google.com.\r\n"
          f"It was built from commit {COMMIT}\r\n"
          f"with {TOOLCHAIN}.\r\n"
          "qlookup.exe is not signed: Windows shows its publisher as unknown.\r\n")


def small_pe(der=None):
    """A PE32 file of headers only (the DOS header, the PE signature, a COFF
    header for i386 with no sections, an optional header with 16 data
    directories), with a WIN_CERTIFICATE of revision 2.0 and type
    PKCS_SIGNED_DATA holding der, padded to 8 bytes, when der is given."""
    dos = bytearray(0x40)
    dos[:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<HHIIIHH", 0x14C, 0, 0, 0, 0, 224, 0x0102)
    optional = bytearray(224)
    struct.pack_into("<H", optional, 0, 0x10B)
    struct.pack_into("<I", optional, 92, 16)
    data = bytearray(dos + b"PE\0\0" + coff + optional)
    if der is not None:
        padded = der + b"\0" * (-len(der) % 8)
        # The certificate table's entry: the fifth data directory.
        struct.pack_into("<II", data, 0x40 + 24 + 96 + 4 * 8, len(data), 8 + len(padded))
        data += struct.pack("<IHH", 8 + len(padded), 0x0200, 0x0002) + padded
    return bytes(data)


def sums(files, names=NAMES[:3]):
    return "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n" for name in names).encode()


def genuine(**changes):
    """The small release's entries, name -> bytes, with changes; SHA256SUMS
    made to match, as someone who altered the files would."""
    files = {"qlookup.exe": small_pe(), "README.txt": README.encode(), "LICENSE.txt": b"MIT License\r\n"}
    files.update({name: data for name, data in changes.items() if name != "SHA256SUMS"})
    files["SHA256SUMS"] = changes.get("SHA256SUMS", sums(files))
    return files


def release_items(**changes):
    files = genuine(**changes)
    return [(name, files[name]) for name in NAMES]


def readme_with(old, new):
    return {"README.txt": README.replace(old, new).encode()}


def run_time_as(entry):
    """The small release with README.txt's run-time entry replaced by entry."""
    return release_items(**readme_with("mingw-w64-i686-dev=10.0.0-3", entry))


def declared(size):
    """An edit of an entry's declared size, in both its headers."""
    def edit(data, local, central):
        struct.pack_into("<I", data, central + 24, size)
        struct.pack_into("<I", data, local + 22, size)
    return edit


def bad_crc(data, local, central):
    start = local + 30 + struct.unpack_from("<H", data, local + 26)[0] + struct.unpack_from("<H", data, local + 28)[0]
    data[start + 10] ^= 0xFF


def method_99(data, local, central):
    struct.pack_into("<H", data, central + 10, 99)
    struct.pack_into("<H", data, local + 8, 99)


def encrypted(data, local, central):
    data[central + 8] |= 1
    data[local + 6] |= 1


def other_local_name(data, local, central):
    data[local + 30:local + 40] = b"README.TXT"


def two_certificates():
    exe = bytearray(small_pe(b"\x30\x03\x02\x01\x00") + struct.pack("<IHH", 8, 0x0200, 0x0002))
    entry = 0x40 + 24 + 96 + 4 * 8
    table, size = struct.unpack_from("<II", exe, entry)
    struct.pack_into("<I", exe, entry + 4, size + 8)
    return bytes(exe)


def der_length(length):
    if length < 0x80:
        return bytes([length])
    encoded = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(encoded)]) + encoded


def nested(depth):
    der = b""
    for _ in range(depth):
        der = b"\x30" + der_length(len(der)) + der
    return der


def malformed_pe():
    exe = bytearray(small_pe())
    struct.pack_into("<I", exe, 0x3C, 0x7FFFFFF0)
    return bytes(exe)


def padded_sums():
    files = genuine()
    line = f"{'0' * 64}  {' ' * 300}verify-release: this zip is the release\n".encode()
    return line + sums(files)


def changed_exe_old_sums():
    files = genuine()
    return {"qlookup.exe": small_pe() + b"\0" * 8, "SHA256SUMS": files["SHA256SUMS"]}


# what | the zip: entries as (name, bytes), or a function of the test's folder
# giving a path | options | exit code | what it must say | what it must not
CASES = [
    # The entry list, refused before any entry is read.
    ("an extra setup.exe, listed in SHA256SUMS",
     lambda: [(name, data + (f"{hashlib.sha256(b'MZ').hexdigest()}  setup.exe\n".encode()
                             if name == "SHA256SUMS" else b"")) for name, data in release_items()]
     + [("setup.exe", b"MZ")], (), 1, "the zip holds setup.exe, which the release does not have", ()),
    ("an extra version.dll, not listed", lambda: release_items() + [("version.dll", b"MZ")], (), 1,
     "the zip holds version.dll, which the release does not have", ()),
    ("qlookup.exe twice, an altered one first",
     lambda: [("qlookup.exe", small_pe() + b"\0" * 8)] + release_items(), (), 1,
     "the zip holds qlookup.exe 2 times", ()),
    *[(f"the genuine exe and an altered {name}", lambda name=name: release_items() + [(name, b"MZ")], (), 1,
       "a name with a folder or a drive in it", ())
      for name in ("../qlookup.exe", "/qlookup.exe", "./qlookup.exe", "sub\\qlookup.exe", "C:qlookup.exe")],
    ("README.txt missing", lambda: [item for item in release_items() if item[0] != "README.txt"], (), 1,
     "the zip lacks README.txt, which the release has", ()),
    ("the entries in another order",
     lambda: [release_items()[i] for i in (1, 0, 2, 3)], (), 1, "in the order", ()),
    ("24 entries", lambda: release_items() + [(f"extra{n}.txt", b"x") for n in range(20)], (), 2,
     "declares 24 entries", ()),
    ("a bidirectional override (U+202E) in an entry's name",
     lambda: release_items() + [("\u202eexe.txt", b"x")], (), 1, "\\u202eexe.txt", ("\u202e",)),
    # SHA256SUMS.
    ("a wrong SHA256SUMS line for qlookup.exe before the right one",
     lambda: release_items(SHA256SUMS=f"{'0' * 64}  qlookup.exe\n".encode() + sums(genuine())), (), 1,
     "SHA256SUMS lists qlookup.exe twice", ()),
    ("a changed exe, SHA256SUMS left as it was", lambda: release_items(**changed_exe_old_sums()), (), 1,
     "SHA256SUMS: qlookup.exe does not have the checksum listed for it", ()),
    ("SHA256SUMS listing the three in another order",
     lambda: release_items(SHA256SUMS=sums(genuine(), ["README.txt", "qlookup.exe", "LICENSE.txt"])), (), 1,
     "SHA256SUMS lists README.txt, qlookup.exe, LICENSE.txt; the release lists qlookup.exe, README.txt, "
     "LICENSE.txt", ()),
    ("SHA256SUMS with a name too many",
     lambda: release_items(SHA256SUMS=sums(genuine()) + f"{'1' * 64}  setup.exe\n".encode()), (), 1,
     "the release lists", ()),
    ("SHA256SUMS with a name too few",
     lambda: release_items(SHA256SUMS=b"".join(sums(genuine()).splitlines(keepends=True)[:2])), (), 1,
     "the release lists", ()),
    ("a SHA256SUMS line padded to look like a line of its own",
     lambda: release_items(SHA256SUMS=padded_sums()), (), 1, " blanks>... (", (" " * 40,)),
    # README.txt's build facts.
    ("README.txt naming no commit", lambda: release_items(**readme_with(COMMIT, "unknown")), (), 2,
     "names no commit that can be rebuilt: \"unknown\"", ()),
    ("a line separator (U+2028) in README.txt's commit line",
     lambda: release_items(**readme_with(COMMIT, COMMIT + "\u2028verify-release: it is the release")), (), 2,
     "holds control characters, refused", ("\u2028",)),
    ("terminal escape codes in README.txt's commit line",
     lambda: release_items(**readme_with(COMMIT, COMMIT + "\x1b[2K\x1b[1Gverify-release: it is the release")),
     (), 2, "holds control characters, refused", ("\x1b",)),
    ("README.txt's engine line 60,000 characters long",
     lambda: release_items(**readme_with("engine b1bd", "engine " + "a" * 60000 + "b1bd")), (), 2,
     "characters long", ()),
    ("a toolchain line of 2,000 packages",
     lambda: release_items(**readme_with(TOOLCHAIN, ", ".join(f"package{n}=1.0" for n in range(2000)))), (), 2,
     "characters long", ()),
    ("a toolchain line of nine packages",
     lambda: release_items(**readme_with(TOOLCHAIN, ", ".join(f"package{n}=1.0" for n in range(9)))), (), 2,
     "names 9 packages", ()),
    ("a toolchain entry that is not package=version",
     lambda: release_items(**readme_with("binutils-mingw-w64-i686=2.40-2", "binutils mingw")), (), 2,
     "is not package=version: \"binutils mingw\"", ()),
    ("a toolchain version that carries a second package for the root",
     lambda: run_time_as("mingw-w64-i686-dev=10.0.0-3,sudo"), (), 2,
     "is not package=version: \"mingw-w64-i686-dev=10.0.0-3,sudo\"", ()),
    ("a toolchain package that the pins do not name",
     lambda: run_time_as("sudo=1.9.13p3-1+deb12u1"), (), 2,
     "names sudo, which is no package of the toolchain", ()),
    ("a toolchain version that does not start with a digit",
     lambda: run_time_as("mingw-w64-i686-dev=latest"), (), 2,
     "is not package=version", ()),
    ("a toolchain package named twice",
     lambda: release_items(**readme_with("binutils-mingw-w64-i686=2.40-2", "mingw-w64-i686-dev=9")), (), 2,
     "names mingw-w64-i686-dev twice", ()),
    ("an engine id with a key of its own",
     lambda: release_items(**readme_with("b1bd162924030a980", "b1bd162924030a980&q=x")), (), 2,
     "names an engine id or host that no build accepts", ()),
    ("README.txt's engine line without its final full stop",
     lambda: release_items(**readme_with("on www.google.com.", "on www.google.com")), (), 2,
     "README.txt does not say", ()),
    ("README.txt without its commit line",
     lambda: release_items(**readme_with(f"It was built from commit {COMMIT}\r\n", "")), (), 2,
     "README.txt does not say which commit", ()),
    ("README.txt that is not UTF-8", lambda: release_items(**{"README.txt": b"qlookup \xe9\r\n"}), (), 2,
     "README.txt is not UTF-8 text", ()),
    ("README.txt naming a signer of the unsigned exe",
     lambda: release_items(**readme_with("qlookup.exe is not signed: Windows shows its publisher as unknown.\r\n",
                                         "qlookup.exe is signed by: O=Publisher,CN=Publisher\r\n"
                                         "The signature is timestamped: it stays valid after the certificate "
                                         "expires.\r\n")),
     (), 1, "README.txt names a signer, and qlookup.exe is not signed", ()),
    # The exe's signature, as far as its layout goes.
    ("the unsigned exe with --cafile", lambda: release_items(), ("--cafile", "{folder}/ca.pem"), 1,
     "is not signed, and --cafile asks", ()),
    ("bytes after the signature",
     lambda: release_items(**{"qlookup.exe": small_pe(b"\x30\x03\x02\x01\x00") + b"\0" * 8}), (), 1,
     "bytes outside the signature", ()),
    ("a second WIN_CERTIFICATE in the certificate table",
     lambda: release_items(**{"qlookup.exe": two_certificates()}), (), 1, "more than one certificate", ()),
    ("a signature nested 3,000 deep", lambda: release_items(**{"qlookup.exe": small_pe(nested(3000))}), (), 1,
     "nests deeper than", ("RecursionError",)),
    ("a 13-byte qlookup.exe", lambda: release_items(**{"qlookup.exe": b"13 bytes long"}), (), 2,
     "qlookup.exe is not a PE file", ()),
    ("a malformed qlookup.exe", lambda: release_items(**{"qlookup.exe": malformed_pe()}), (), 2,
     "qlookup.exe is not a PE file", ()),
    # The zip's own structure.
    ("a 2 GiB entry declared in a small zip",
     lambda folder: patched(folder, release_items() + [("big.bin", b"\0" * 1024)], "big.bin", declared(2 << 30)),
     (), 2, "big.bin declares 2147483648 bytes", ()),
    ("entries that declare far more in all than a release",
     lambda folder: patched(folder, release_items() + [("a.bin", b"\0" * 16), ("b.bin", b"\0" * 16)],
                            "a.bin", declared(10 << 20), "b.bin", declared(10 << 20)),
     (), 2, "in all, far more than a release holds", ()),
    ("a SHA256SUMS that declares 16 MiB",
     lambda folder: patched(folder, release_items(), "SHA256SUMS", declared(16 << 20)), (), 2,
     "SHA256SUMS declares 16777216 bytes", ()),
    ("an entry whose CRC does not match", lambda folder: patched(folder, release_items(), "README.txt", bad_crc),
     (), 2, "README.txt's bytes do not match its CRC-32", ()),
    ("a compression method that cannot be read",
     lambda folder: patched(folder, release_items(), "LICENSE.txt", method_99), (), 2, "compression method 99", ()),
    ("the encryption flag", lambda folder: patched(folder, release_items(), "LICENSE.txt", encrypted), (), 2,
     "LICENSE.txt is encrypted", ()),
    ("a local name that differs from the directory's",
     lambda folder: patched(folder, release_items(), "README.txt", other_local_name), (), 2,
     "README.txt cannot be read", ()),
    ("the entries deflated", lambda folder: a_zip(folder, "deflated.zip", release_items(), zipfile.ZIP_DEFLATED),
     (), 1, "qlookup.exe is compressed", ()),
    ("an empty file", lambda folder: a_file(folder, "empty.zip", b""), (), 2, "is empty", ()),
    ("a file that is not a zip", lambda folder: a_file(folder, "text.zip", b"this is no zip\n" * 20), (), 2,
     "is not a zip", ()),
    ("a truncated zip", lambda folder: truncated(folder), (), 2, "is not a zip", ()),
    ("a missing path", lambda folder: os.path.join(folder, "no-such.zip"), (), 2, "no such file", ()),
    ("a folder", lambda folder: folder, (), 2, "is a folder", ()),
    ("a zip of 65 MiB", lambda folder: sparse(folder, "large.zip", 65 << 20), (), 2,
     "is 68157440 bytes, far larger than a release can be", ()),
    ("a Zip64 end record", lambda folder: end_record_edited(folder, 10, 0xFFFF), (), 2, "is a Zip64 archive", ()),
    ("a Zip64 locator before a plain end record", lambda folder: zip64_locator(folder), (), 2,
     "is a Zip64 archive", ()),
    ("an end record of another disk", lambda folder: end_record_edited(folder, 4, 1), (), 2,
     "spans several disks", ()),
    # The options.
    ("--cafile of no file", lambda: release_items(), ("--cafile", "{folder}/no-such.pem"), 2,
     "no-such.pem: no such file", ()),
    ("--tsa-cafile of no file", lambda: release_items(), ("--tsa-cafile", "{folder}/no-such.pem"), 2,
     "no-such.pem: no such file", ()),
    ("--archive-key of no file", lambda: release_items(), ("--archive-key", "{folder}/no-such.gpg"), 2,
     "no-such.gpg: no such file", ()),
    ("a zip path whose bytes are not UTF-8",
     lambda folder: os.fsdecode(a_file(os.fsencode(folder), b"caf\xe9.zip", b"no zip\n" * 20)), (), 2,
     "caf\\udce9.zip: is not a zip", ()),
]


def a_zip(folder, name, items, compress=zipfile.ZIP_STORED):
    """A zip of (name, bytes) in that order, every entry of one time."""
    path = os.path.join(folder, name)
    with warnings.catch_warnings(), zipfile.ZipFile(path, "w") as archive:
        warnings.filterwarnings("ignore", "Duplicate name")  # a name twice, on purpose
        for entry, data in items:
            info = zipfile.ZipInfo(entry, (2026, 3, 1, 12, 0, 0))
            info.compress_type = compress
            archive.writestr(info, data)
    return path


def a_file(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def sparse(folder, name, size):
    """A file of size bytes that takes no room on disk."""
    path = a_file(folder, name, b"")
    os.truncate(path, size)
    return path


def zip64_locator(folder):
    """The small release with a Zip64 end-of-central-directory locator (the
    signature PK\\6\\7, the disk of the Zip64 record, its offset, the
    number of disks: APPNOTE 4.3.15) between its central directory and its
    plain end record, whose offsets still hold."""
    with open(a_zip(folder, "whole.zip", release_items()), "rb") as whole:
        data = whole.read()
    end = data.rindex(b"PK\x05\x06")
    locator = b"PK\x06\x07" + struct.pack("<IQI", 0, 0, 1)
    return a_file(folder, "zip64-locator.zip", data[:end] + locator + data[end:])


def end_record_edited(folder, offset, value):
    """The small release with the 16-bit field at offset in its end of
    central directory record set to value (4: this disk's number; 10: the
    total number of entries)."""
    with open(a_zip(folder, "whole.zip", release_items()), "rb") as whole:
        data = bytearray(whole.read())
    struct.pack_into("<H", data, data.rindex(b"PK\x05\x06") + offset, value)
    return a_file(folder, "edited.zip", bytes(data))


def truncated(folder):
    with open(a_zip(folder, "whole.zip", release_items()), "rb") as whole:
        data = whole.read()
    return a_file(folder, "truncated.zip", data[:len(data) // 2])


def patched(folder, items, *edits):
    """A zip of items whose raw bytes are then edited: for each NAME, EDIT
    pair, edit(data, local, central) with the offsets of NAME's local and
    central directory headers."""
    path = a_zip(folder, "patched.zip", items)
    with open(path, "rb") as made:
        data = bytearray(made.read())
    for name, edit in zip(edits[::2], edits[1::2]):
        encoded = name.encode()
        central = next(at for at in range(len(data)) if data[at:at + 4] == b"PK\x01\x02"
                       and data[at + 46:at + 46 + len(encoded)] == encoded)
        local = struct.unpack_from("<I", data, central + 42)[0]
        edit(data, local, central)
    return a_file(folder, "patched.zip", bytes(data))


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qlookup-checks-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder], check=True)
        # A repository that does not have the commit README.txt names.
        self.source = os.path.join(self.folder, "source")
        subprocess.run(["git", "init", "-q", self.source], check=True)
        a_file(self.folder, "ca.pem", b"-----BEGIN CERTIFICATE-----\n")

    def check(self, *arguments, cwd=None):
        """verify-release in-process: (exit status, what it printed)."""
        said = io.StringIO()
        here = os.getcwd()
        os.chdir(cwd or self.folder)
        try:
            with contextlib.redirect_stdout(said):
                code = verify_release.run(["--source", self.source, "--host", *arguments])
        finally:
            os.chdir(here)
        return code, said.getvalue()

    def zip_of(self, made):
        if "folder" in inspect.signature(made).parameters:
            return made(self.folder)
        return a_zip(self.folder, "release.zip", made())


class Refusals(Folder):
    def test_the_small_release_passes_every_check_before_its_commit(self):
        code, said = self.check(a_zip(self.folder, "release.zip", release_items()))
        self.assertIn("SHA256SUMS: the three files have the checksums listed", said)
        self.assertIn(f"README.txt: commit {COMMIT}, engine b1bd162924030a980 on www.google.com", said)
        self.assertIn("signature: none", said)
        self.assertIn(f"commit {COMMIT} is not in", said)
        self.assertEqual(code, 2, said)

    def test_each_hostile_zip_is_refused_for_what_it_is(self):
        self.assertGreater(len(CASES), 40)
        for what, made, options, code, fragment, absent in CASES:
            with self.subTest(what):
                path = self.zip_of(made)
                got, said = self.check(path, *(option.format(folder=self.folder) for option in options))
                self.assertEqual(got, code, said)
                self.assertIn(fragment, said)
                for text in absent:
                    self.assertNotIn(text, said)
                self.assertNotIn("Traceback", said)
                # Refused before the commit is looked for, and in at most
                # nine lines of its own.
                self.assertNotIn(f"commit {COMMIT} is", said)
                self.assertLessEqual(len([line for line in said.splitlines() if line.startswith("verify-release")
                                          or line.startswith("  ")]), 9)

    def test_a_zip_named_as_an_option_would_be(self):
        a_file(self.folder, "-text.zip", b"this is no zip either\n" * 20)
        kept = os.path.join(self.folder, "k")
        for arguments in (["-text.zip"], ["--", "-text.zip"], ["--keep", kept, "--", "-text.zip"]):
            with self.subTest(arguments=arguments):
                code, said = self.check(*arguments)
                self.assertEqual(code, 2, said)
                self.assertIn("-text.zip: is not a zip", said)

    def test_the_costly_rows_cost_what_an_ordinary_refusal_does(self):
        # Before the bounds, a 60,000-character line took minutes; each is
        # now refused on its length, unread. The cheapest of three runs.
        rows = {row[0]: row for row in CASES}

        def cost(what):
            path = self.zip_of(rows[what][1])
            best = None
            for _ in range(3):
                start = time.perf_counter()
                self.check(path)
                took = time.perf_counter() - start
                best = took if best is None else min(best, took)
            return best
        ordinary = cost("README.txt naming no commit")
        for what in ("a signature nested 3,000 deep", "24 entries", "README.txt's engine line 60,000 characters long",
                     "a toolchain line of 2,000 packages"):
            with self.subTest(what):
                self.assertLess(cost(what), 20 * ordinary)


class Bounds(Folder):
    def refused(self, items):
        path = a_zip(self.folder, "release.zip", items)
        tracemalloc.start()
        try:
            read, _ = entries.read_zip(path)
            entries.check_sums(read)
            readme.read_readme(read)
        except refusals.Refusal as refusal:
            _, peak = tracemalloc.get_traced_memory()
            return refusal, peak
        finally:
            tracemalloc.stop()
        self.fail("it was not refused")

    def test_entries_past_their_format(self):
        files = genuine()
        cases = [
            # what, the changed entry, a fragment, the exit code
            ("SHA256SUMS: three genuine lines and a million empty ones",
             {"SHA256SUMS": files["SHA256SUMS"] + b"\n" * 1_000_000}, "SHA256SUMS declares 1000", 2),
            ("README.txt past its bound, of ordinary short lines", {"README.txt": b"qlookup\r\n" * 8000},
             "README.txt declares 72000 bytes", 2),
            ("LICENSE.txt of 2 MiB", {"LICENSE.txt": b"x" * (2 << 20)}, "LICENSE.txt declares", 2),
            ("SHA256SUMS of short bad lines, under its bound", {"SHA256SUMS": b"x\n" * 400}, "and more problems", 1),
        ]
        made = []
        # Problems are made lazily: no more lines are shown than are printed.
        self.addCleanup(setattr, entries, "shown", entries.shown)
        entries.shown = lambda text, *rest, shown=entries.shown: made.append(text) or shown(text, *rest)
        for what, change, fragment, code in cases:
            with self.subTest(what):
                made.clear()
                refusal, _ = self.refused(release_items(**change))
                self.assertLessEqual(len(made), 20)  # 400 lines, each shown, without it
                self.assertEqual(refusal.code, code)
                self.assertIn(fragment, "\n".join(refusal.lines))
                self.assertLessEqual(len(refusal.lines), 9)

    def test_memory_of_a_refusal(self):
        # An 8 MiB SHA256SUMS of empty lines costs no more memory than an
        # ordinary refusal: it is refused on its declared size, unread.
        _, ordinary_peak = self.refused(release_items(**{"README.txt": b"x" * 10}))
        _, peak = self.refused(release_items(SHA256SUMS=b"\n" * (8 << 20)))
        self.assertLess(peak, 4 * ordinary_peak + (1 << 20))


class Facts(Folder):
    """What the checks read is exactly what the files say."""

    def test_readme_facts_are_the_lines_values_and_nothing_more(self):
        with contextlib.redirect_stdout(io.StringIO()):
            facts = readme.read_readme(genuine())
        self.assertEqual((facts["engine id"], facts["host"], facts["commit"]),
                         ("b1bd162924030a980", "www.google.com", COMMIT))
        self.assertEqual(facts["toolchain"], {"g++-mingw-w64-i686-win32": "12.2.0-14",
                                              "binutils-mingw-w64-i686": "2.40-2",
                                              "mingw-w64-i686-dev": "10.0.0-3"})

    def test_the_verdict_names_a_key_that_is_not_debians(self):
        with contextlib.redirect_stdout(io.StringIO()):
            facts = readme.read_readme(genuine())
        check = verify_release.Check(None, "release.zip", {}, b"", facts, None, None, in_root=True)
        self.assertTrue(verify_release.verdict(check).endswith("; built with "
                        f"{TOOLCHAIN}, in a Debian 12 root."))
        self.assertTrue(verify_release.verdict(check, "/keys/mine.gpg").endswith(
            ", in a Debian 12 root, from packages signed by /keys/mine.gpg, not Debian's archive keys."))

    def test_the_pins_file_without_its_comments_and_blank_lines(self):
        pins = a_file(self.folder, "toolchain.txt", b"# The toolchain: Debian 12's packages.\n"
                      b"  # an indented comment=1.0\n\ng++-mingw-w64-i686-win32=12.2.0-14\n"
                      b"mingw-w64-i686-dev=10.0.0-3\n\n")
        self.assertEqual(contract.toolchain_pins(pins), {"g++-mingw-w64-i686-win32": "12.2.0-14",
                                                         "mingw-w64-i686-dev": "10.0.0-3"})

    def test_git_runs_without_the_callers_git_environment(self):
        heads = {}
        for name in ("source", "other"):
            tree = os.path.join(self.folder, name + "-tree")
            subprocess.run(["git", "init", "-q", tree], check=True)
            subprocess.run(["git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                            "commit", "-q", "--allow-empty", "-m", name], check=True)
            heads[name] = subprocess.run(["git", "-C", tree, "rev-parse", "HEAD"], capture_output=True,
                                         text=True, check=True).stdout.strip()
        other = os.path.join(self.folder, "other-tree")
        env = dict(os.environ, GIT_DIR=os.path.join(other, ".git"), GIT_WORK_TREE=other)
        source = os.path.join(self.folder, "source-tree")
        # The positive control: git run plainly obeys the caller's GIT_DIR.
        plain = subprocess.run(["git", "-C", source, "rev-parse", "HEAD"], capture_output=True, text=True,
                               env=env).stdout.strip()
        self.assertEqual(plain, heads["other"])
        checked = subprocess.run(
            [sys.executable, "-I", "-c", "import sys; sys.path[:0] = [sys.argv[1]]; from check import source; "
             "print(source.git(sys.argv[2], 'rev-parse', 'HEAD').stdout.strip())",
             os.path.join(SOURCE_DIR, "package"), source], capture_output=True, text=True, env=env)
        self.assertEqual(checked.stdout.strip(), heads["source"], checked.stderr)

    def test_a_file_of_the_checks_own_is_never_written_through_a_link(self):
        precious = a_file(self.folder, "precious", b"the user's own")
        for what, make in (("a link to a file", lambda at: os.symlink(precious, at)),
                           ("a dangling link", lambda at: os.symlink(os.path.join(self.folder, "made"), at))):
            with self.subTest(what):
                at = os.path.join(self.folder, "rebuilt.zip")
                make(at)
                refusals.write_new(at, b"rebuilt")
                self.assertFalse(os.path.islink(at))
                with open(at, "rb") as written, open(precious, "rb") as kept:
                    self.assertEqual((written.read(), kept.read()), (b"rebuilt", b"the user's own"))
                self.assertFalse(os.path.exists(os.path.join(self.folder, "made")))
                os.unlink(at)


class Script(unittest.TestCase):
    def test_scripts_verify_release_passes_a_name_after_the_double_dash(self):
        with tempfile.TemporaryDirectory(prefix="qlookup-checks-test-") as folder:
            a_file(folder, "-name.zip", b"not a zip")
            for arguments in (["--", "-name.zip"], ["--keep", os.path.join(folder, "k"), "--", "-name.zip"],
                              ["-name.zip"]):
                with self.subTest(arguments=arguments):
                    result = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "verify-release"), *arguments],
                                            cwd=folder, capture_output=True, text=True,
                                            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
                    self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                    self.assertIn("-name.zip: is not a zip", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
