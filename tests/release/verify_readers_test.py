#!/usr/bin/env python3
"""scripts/verify-release's readers of a zip, in-process, on small zips made
here: the bounds each entry's format sets, checked before the entry is read
or split, and a zip named after "--".

    verify_readers_test.py SOURCE_DIR
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import tracemalloc
import unittest
import zipfile

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
sys.dont_write_bytecode = True
import verify_release  # noqa: E402

NAMES = ["qlookup.exe", "README.txt", "LICENSE.txt", "SHA256SUMS"]


def a_zip(folder, name, files):
    """A stored zip of (name, bytes) in that order."""
    path = os.path.join(folder, name)
    with zipfile.ZipFile(path, "w") as archive:
        for entry, data in files:
            archive.writestr(zipfile.ZipInfo(entry, (2026, 3, 1, 12, 0, 0)), data)
    return path


def release_files(**changes):
    files = {"qlookup.exe": b"MZ" + b"\0" * 1000, "README.txt": b"qlookup\r\n", "LICENSE.txt": b"MIT\r\n"}
    files["SHA256SUMS"] = "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\n"
                                  for n in NAMES[:3]).encode()
    files.update(changes)
    return [(name, files[name]) for name in NAMES]


class Bounds(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qlookup-readers-test-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.folder], check=True)

    def refused(self, files):
        path = a_zip(self.folder, "release.zip", files)
        tracemalloc.start()
        try:
            read, _ = verify_release.read_zip(path)
            verify_release.check_sums(read)
            verify_release.read_readme(read)
        except verify_release.Refused as refusal:
            _, peak = tracemalloc.get_traced_memory()
            return refusal, None, peak
        finally:
            tracemalloc.stop()
        self.fail("it was not refused")

    def test_entries_past_their_format(self):
        genuine = dict(release_files())
        sums = genuine["SHA256SUMS"]
        cases = [
            # what, the changed entry, a fragment, the exit code
            ("SHA256SUMS: three genuine lines and a million empty ones", {"SHA256SUMS": sums + b"\n" * 1_000_000},
             "SHA256SUMS declares 1000", 2),
            ("README.txt past its bound, of ordinary short lines", {"README.txt": b"qlookup\r\n" * 8000},
             "README.txt declares 72000 bytes", 2),
            ("LICENSE.txt of 2 MiB", {"LICENSE.txt": b"x" * (2 << 20)}, "LICENSE.txt declares", 2),
            ("SHA256SUMS of short bad lines, under its bound", {"SHA256SUMS": b"x\n" * 400},
             "and more problems", 1),
        ]
        shown, made = verify_release.shown, []
        # Problems are made lazily: no more lines are shown than are printed.
        verify_release.shown = lambda text, *rest: made.append(text) or shown(text, *rest)
        self.addCleanup(setattr, verify_release, "shown", shown)
        for what, change, fragment, code in cases:
            with self.subTest(what):
                made.clear()
                refusal, _, _ = self.refused(release_files(**change))
                self.assertLessEqual(len(made), 20)  # 400 lines, each shown, without it
                self.assertEqual(refusal.code, code)
                said = "\n".join(refusal.lines)
                self.assertIn(fragment, said)
                self.assertLessEqual(len(refusal.lines), 9)
        self.assertIn(b"qlookup.exe", sums)

    def test_memory_of_a_refusal(self):
        # An 8 MiB SHA256SUMS of empty lines costs no more memory than an
        # ordinary refusal: it is refused on its declared size, unread.
        _, _, ordinary_peak = self.refused(release_files(**{"README.txt": b"x" * 10}))
        _, _, peak = self.refused(release_files(SHA256SUMS=b"\n" * (8 << 20)))
        self.assertLess(peak, 4 * ordinary_peak + (1 << 20))


class Arguments(unittest.TestCase):
    def test_a_zip_named_after_the_double_dash(self):
        with tempfile.TemporaryDirectory(prefix="qlookup-readers-test-") as folder:
            path = os.path.join(folder, "-name.zip")
            with open(path, "wb") as out:
                out.write(b"not a zip")
            for arguments in (["--", "-name.zip"], ["--keep", os.path.join(folder, "k"), "--", "-name.zip"],
                              ["-name.zip"]):
                with self.subTest(arguments=arguments):
                    result = subprocess.run(["/usr/bin/python3", "-B", os.path.join(SOURCE_DIR, "package",
                                                                                   "verify_release.py"),
                                             *arguments], cwd=folder, capture_output=True, text=True)
                    self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                    self.assertIn("-name.zip: is not a zip", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
