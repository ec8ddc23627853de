#!/usr/bin/env python3
"""The notices the release carries, decided by the link map.

    notices_test.py SOURCE_DIR

Small link maps written here stand for what a build can link; the texts are
the toolchain's installed copyright files, as the package reads them. The
last test holds the table's licences against the sources the installed
archives' members were compiled from.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
from floor import notices  # noqa: E402

TABLE = os.path.join(SOURCE_DIR, "package", "floor", "linked-components.tsv")
MAKE_ZIP = os.path.join(SOURCE_DIR, "package", "pack", "make_zip.py")
LIB = "/usr/lib/gcc/i686-w64-mingw32/12-win32/../../../../i686-w64-mingw32/lib/../lib"
GCC_LIB = "/usr/lib/gcc/i686-w64-mingw32/12-win32"

# Members as ld's map names them, by what they are.
OWN = "CMakeFiles/qlookup.dir/objects.a(main.cpp.obj)"
START_UP = f"{LIB}/libmingw32.a(lib32_libmingw32_a-crt0_c.o)"
ZPL_MEMBER = f"{LIB}/libmsvcrt.a(lib32_libmsvcrt_common_a-acrt_iob_func.o)"
IMPORT_STUB = f"{LIB}/libkernel32.a(libkernel32s00135.o)"
LIBSTDCXX = f"{GCC_LIB}/libstdc++.a(eh_alloc.o)"
PFORMAT = f"{LIB}/libmingwex.a(lib32_libmingwex_a-mingw_pformat.o)"

ZPL_CONDITION = "2. Redistributions in binary form must reproduce the accompanying"
GCC_EXCEPTION = "GCC RUNTIME LIBRARY EXCEPTION"
GPL_TITLE = "GNU GENERAL PUBLIC LICENSE"
PUBLIC_DOMAIN = "This file has no copyright assigned and is placed in the Public"


def link_map(members, objects=(f"{LIB}/crt2.o",)):
    """A map as ld writes it: the archive members, then the loaded files."""
    lines = ["Archive member included to satisfy reference by file (symbol)", ""]
    for member in members:
        lines += [member, "                              somewhere.o (symbol)"]
    lines += ["", "Discarded input sections", "", "Memory Configuration", "",
              "Linker script and memory map", ""]
    lines += [f"LOAD {path}" for path in objects]
    lines += [f"LOAD {LIB}/libmingw32.a", "LOAD dll stuff"]
    return "\n".join(lines) + "\n"


def third_party(members, **options):
    return notices.notices(link_map(members, **options), TABLE, {"mingw-w64-i686-dev": "10.0.0-3"})


class WhatIsLinkedDecides(unittest.TestCase):
    # members linked | texts that must be there | texts that must not
    CASES = [
        ("start-up code only", [OWN, START_UP], [PUBLIC_DOMAIN, "crt2.o", "crt0_c.o"],
         [ZPL_CONDITION, GCC_EXCEPTION, "libstdc++", "Its notice"]),
        ("a ZPL member", [OWN, START_UP, ZPL_MEMBER], [ZPL_CONDITION, "acrt_iob_func.o", PUBLIC_DOMAIN],
         [GCC_EXCEPTION]),
        ("import stubs alone bring the ZPL", [OWN, IMPORT_STUB], [ZPL_CONDITION, "libkernel32s00135.o"],
         [GCC_EXCEPTION]),
        ("libstdc++", [OWN, LIBSTDCXX], [GCC_EXCEPTION, GPL_TITLE, "Free Software Foundation", "eh_alloc.o"],
         [ZPL_CONDITION]),
        ("the ZPL text once, for two components under it", [OWN, ZPL_MEMBER, IMPORT_STUB],
         ["mingw-w64 import libraries", "Its notice and licence are those given above"], []),
    ]

    def test_cases(self):
        for name, members, present, absent in self.CASES:
            with self.subTest(name):
                text = third_party(members)
                for wanted in present:
                    self.assertIn(wanted, text)
                for unwanted in absent:
                    self.assertNotIn(unwanted, text)
        self.assertEqual(third_party(self.CASES[4][1]).count(ZPL_CONDITION), 1)

    def test_own_code_alone_needs_no_notice(self):
        self.assertEqual(third_party([OWN], objects=()), "")

    def test_an_uncovered_member_is_named(self):
        for member, named in [(PFORMAT, "libmingwex.a(lib32_libmingwex_a-mingw_pformat.o)"),
                              (f"{GCC_LIB}/libssp.a(ssp.o)", "libssp.a(ssp.o)"),
                              (f"{LIB}/libmsvcrt.a(lib32_libmsvcrt_common_a-new_part.o)",
                               "libmsvcrt.a(lib32_libmsvcrt_common_a-new_part.o)")]:
            with self.subTest(named):
                with self.assertRaisesRegex(notices.NoticeError, re.escape(named)):
                    third_party([OWN, START_UP, member])
        with self.assertRaisesRegex(notices.NoticeError, re.escape("crtfastmath.o")):
            third_party([OWN], objects=(f"{GCC_LIB}/crtfastmath.o",))

    def test_a_map_without_its_member_list_is_refused(self):
        with self.assertRaisesRegex(notices.NoticeError, "no list of the archive members"):
            notices.notices("LOAD /x/crt2.o\n", TABLE, {})

    def test_a_table_that_misstates_a_licence_is_refused(self):
        with open(TABLE, encoding="utf-8") as table:
            wrong = table.read().replace("acrt_iob_func\\.o\tmingw-w64 run time\tZPL-2.1",
                                         "acrt_iob_func\\.o\tmingw-w64 run time\tpublic-domain")
        with tempfile.NamedTemporaryFile("w", suffix=".tsv") as table:
            table.write(wrong)
            table.flush()
            with self.assertRaisesRegex(notices.NoticeError, "says public-domain .* says ZPL-2.1"):
                notices.notices(link_map([ZPL_MEMBER]), table.name, {})


class ThePackageTarget(unittest.TestCase):
    def pack(self, work, members):
        with open(os.path.join(work, "qlookup.map"), "w") as out:
            out.write(link_map(members))
        with open(os.path.join(work, "qlookup.exe"), "wb") as out:
            out.write(b"MZ not a real program")
        zip_path = os.path.join(work, "qlookup-1.0.0-win32.zip")
        with open(zip_path, "w") as stale:
            stale.write("a zip from an earlier build")
        result = subprocess.run(
            [sys.executable, MAKE_ZIP, "--out", zip_path, "--exe", os.path.join(work, "qlookup.exe"),
             "--readme", os.path.join(SOURCE_DIR, "package", "pack", "README.txt.in"),
             "--license", os.path.join(SOURCE_DIR, "LICENSE"), "--map", os.path.join(work, "qlookup.map"),
             "--components", TABLE, "--version", "1.0.0", "--source-dir", SOURCE_DIR,
             "--search-host", "www.google.com", "--engine-id", "b1bd162924030a980"],
            capture_output=True, text=True, env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
        return result, zip_path

    def test_an_uncovered_member_leaves_no_zip(self):
        with tempfile.TemporaryDirectory() as work:
            result, zip_path = self.pack(work, [OWN, START_UP, PFORMAT])
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("lib32_libmingwex_a-mingw_pformat.o", result.stderr)
            self.assertFalse(os.path.exists(zip_path))
            self.assertFalse(os.path.exists(zip_path + ".partial"))

    def test_licence_txt_is_ours_then_the_notices(self):
        import zipfile
        with tempfile.TemporaryDirectory() as work:
            result, zip_path = self.pack(work, [OWN, START_UP, ZPL_MEMBER])
            self.assertEqual(result.returncode, 0, result.stderr)
            text = zipfile.ZipFile(zip_path).read("LICENSE.txt").decode("utf-8")
            self.assertTrue(text.startswith("MIT License"))
            self.assertLess(text.index("MIT License"), text.index("Third-party notices"))
            self.assertIn(ZPL_CONDITION, text)


class TheTableHoldsForTheInstalledArchives(unittest.TestCase):
    """Each mingw-w64 row's licence, against the copyright file's paragraph
    for the source that each member it covers was compiled from (its debug
    information names it). The import stubs' row has none to check: dlltool
    makes them from the .def files."""

    def test_rows(self):
        paragraphs = notices.dep5(notices.COPYRIGHT.format(notices.MINGW_PACKAGE))
        checked = 0
        for row in notices.read_table(TABLE):
            if not row["terms"].startswith("mingw-w64 ") or row["member"] is None or "*" in row["file"]:
                continue
            for archive in glob.glob(f"{LIB}/{row['file']}"):
                listed = subprocess.run(["i686-w64-mingw32-ar", "t", archive], capture_output=True,
                                        text=True, check=True).stdout.split()
                members = [m for m in listed if row["member"].fullmatch(m)]
                with tempfile.TemporaryDirectory() as work:
                    if members:
                        subprocess.run(["i686-w64-mingw32-ar", "x", archive, *members], cwd=work, check=True)
                    for member in members:
                        info = subprocess.run(["i686-w64-mingw32-objdump", "--dwarf=info", member], cwd=work,
                                              capture_output=True, text=True).stdout
                        source = re.search(r"DW_AT_name\s*:.*?: \./(\S+)", info)
                        if not source:
                            continue
                        with self.subTest(member=member, source=source.group(1)):
                            self.assertEqual(notices.mingw_terms(paragraphs, source.group(1))[0],
                                             row["licence"])
                            checked += 1
        # The start-up code alone is 21 members with debug information.
        self.assertGreater(checked, 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
