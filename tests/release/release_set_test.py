#!/usr/bin/env python3
"""The publishable set, written from small facts made here and read back as
its consumers read it: PyYAML for winget, json for Scoop and SPDX,
sha256sum for the checksum file. The expected values are the formats' own:
the purl format's own examples, SPDX 2.3's relationship table, Scoop's
checkver and autoupdate pages.

    release_set_test.py SOURCE_DIR
"""
import copy
import dataclasses
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

import yaml

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
sys.dont_write_bytecode = True
from publish import release_set  # noqa: E402
from publish import spdx, winget  # noqa: E402
from publish.facts import Component, Facts as ReleaseFacts  # noqa: E402

ZIP_SHA = "a" * 64
EXE_SHA = "b" * 64
COMPONENTS = (
    Component(component="libstdc++", package="g++-mingw-w64-i686-win32", version="12.2.0-14+deb12u1+25.2+b1",
              architecture="amd64", distro="bookworm", licences=("GPL-3.0-or-later WITH GCC-exception-3.1",),
              files=("libstdc++.a",)),
    Component(component="mingw-w64 run time", package="mingw-w64-i686-dev", version="10.0.0-3",
              architecture="all", distro="bookworm", licences=("ZPL-2.1", "public-domain"),
              files=("libmingw32.a",)),
)


def facts(**changes):
    base = {
        "version": "1.2.3", "commit": "c" * 40, "commit_time": 1772366400,  # 2026-03-01T12:00:00Z
        "zip": "qlookup-1.2.3-win32.zip", "zip_sha256": ZIP_SHA, "exe_sha256": EXE_SHA,
        "entries": ("qlookup.exe", "README.txt", "LICENSE.txt", "SHA256SUMS"),
        "folder": "https://github.com/o/qlookup/releases/download/v1.2.3/",
        "folder_template": "https://github.com/o/qlookup/releases/download/v{version}/",
        "homepage": "https://github.com/o/qlookup", "publisher": "Quorvane Central",
        "identifier": "QuorvaneCentral.qlookup", "short_description": "Opens a web search.",
        "description": "Opens a web search.\n\nIt writes nothing.", "components": COMPONENTS,
    }
    base.update(changes)
    return ReleaseFacts(**base)


def off_github(version="1.2.3", **changes):
    return facts(version=version, zip=f"qlookup-{version}-win32.zip",
                 folder=f"https://dl.example.com/qlookup/{version}/",
                 folder_template="https://dl.example.com/qlookup/{version}/", **changes)


def the_set(the_facts):
    return release_set.release_files(the_facts, b"PK zip bytes of the test")


def the_facts_of(files, the_facts):
    """The facts with the zip's real hash, as scripts/release has them."""
    return dataclasses.replace(the_facts, zip_sha256=hashlib.sha256(files[the_facts.zip]).hexdigest())


def consistent(the_facts):
    zipped = dataclasses.replace(the_facts, zip_sha256=hashlib.sha256(b"PK zip bytes of the test").hexdigest())
    return zipped, the_set(zipped)


def locale_manifest(files):
    return yaml.safe_load(next(data for name, data in files.items() if name.endswith(".locale.en-US.yaml")))


class Purls(unittest.TestCase):
    # package, version, architecture, distro -> the purl, as the purl
    # format's own deb examples write them ("+" is %2B, ":" never encoded).
    CASES = [
        ("attr", "1:2.4.47-2+b1", "amd64", "", "pkg:deb/debian/attr@1:2.4.47-2%2Bb1?arch=amd64"),
        ("curl", "7.50.3-1", "i386", "jessie", "pkg:deb/debian/curl@7.50.3-1?arch=i386&distro=jessie"),
        ("dpkg", "1.19.0.4", "amd64", "stretch", "pkg:deb/debian/dpkg@1.19.0.4?arch=amd64&distro=stretch"),
        ("g++-mingw-w64-i686-win32", "12.2.0-14+deb12u1+25.2+b1", "amd64", "bookworm",
         "pkg:deb/debian/g%2B%2B-mingw-w64-i686-win32@12.2.0-14%2Bdeb12u1%2B25.2%2Bb1"
         "?arch=amd64&distro=bookworm"),
        ("libc6", "2:2.36-9~deb12u1", "i386", "bookworm", "pkg:deb/debian/libc6@2:2.36-9~deb12u1?arch=i386&distro=bookworm"),
    ]

    def test_rows(self):
        for package, version, architecture, distro, expected in self.CASES:
            with self.subTest(package=package, version=version):
                component = Component(component="a part", package=package, version=version,
                                      architecture=architecture, distro=distro)
                self.assertEqual(spdx.purl(component), expected)

    def test_in_the_sbom(self):
        the_facts, files = consistent(facts())
        sbom = json.loads(files["qlookup-1.2.3-win32.spdx.json"])
        locators = sorted(ref["referenceLocator"] for package in sbom["packages"]
                          for ref in package.get("externalRefs", []))
        self.assertEqual(locators, [
            "pkg:deb/debian/g%2B%2B-mingw-w64-i686-win32@12.2.0-14%2Bdeb12u1%2B25.2%2Bb1?arch=amd64&distro=bookworm",
            "pkg:deb/debian/mingw-w64-i686-dev@10.0.0-3?arch=all&distro=bookworm"])


class Yaml(unittest.TestCase):
    # Values YAML reads as something else when written plain: the homepage
    # ending in ":" that the configure check takes, and the rest of YAML's
    # indicators, types and escapes.
    VALUES = [
        "https://example.org/qlookup:", "https://example.org/a:b/c", "https://example.org/x,y;z=1@2!",
        "https://example.org/(a)*+~", "https://example.org/%41%3a", "https://example.org:8443/q",
        "https://example.org/a #b", "yes", "No", "on", "null", "~", "1.10", "1e3", "0x1F", "0o17",
        "1:30", "2026-03-01", ".inf", "&anchor", "*alias", "!tag", "%x", "@x", "`x", "- x", "? x",
        ": x", "[x]", "{x: y}", "x: y", "'x'", '"x"', "x\ny", "tab\there", "\\ backslash", "é ü 漢",
        " leading", "trailing ", "#comment", "|", ">", "=", "<<", "",
    ]

    def test_values_read_back_equal(self):
        for value in self.VALUES:
            with self.subTest(value=value):
                the_facts, files = consistent(facts(homepage=value, publisher=value or "x",
                                                    short_description=value))
                # Values this short break winget's length bounds, which are
                # ConsumersLimits' rows; what counts here is that YAML reads them back.
                self.assertEqual([problem for problem in release_set.read_back(files, the_facts)
                                  if "characters long, and winget takes" not in problem], [])
                locale = locale_manifest(files)
                self.assertEqual(locale["PackageUrl"], value)
                self.assertEqual(locale["ShortDescription"], value)

    def test_installer_fields(self):
        the_facts, files = consistent(facts())
        installer = yaml.safe_load(files["manifests/q/QuorvaneCentral/qlookup/1.2.3/"
                                         "QuorvaneCentral.qlookup.installer.yaml"])
        self.assertEqual(installer["PackageVersion"], "1.2.3")
        self.assertEqual(str(installer["ReleaseDate"]), "2026-03-01")
        self.assertEqual(installer["NestedInstallerFiles"],
                         [{"RelativeFilePath": "qlookup.exe", "PortableCommandAlias": "qlookup"}])
        self.assertEqual(installer["Installers"], [{
            "Architecture": "x86",
            "InstallerUrl": "https://github.com/o/qlookup/releases/download/v1.2.3/qlookup-1.2.3-win32.zip",
            "InstallerSha256": the_facts.zip_sha256.upper()}])

    def test_a_writer_that_breaks_yaml_is_caught(self):
        plain = winget.yaml_text
        winget.yaml_text = lambda value: value  # every value plain, as a careless writer would
        try:
            the_facts, files = consistent(facts(homepage="https://example.org/qlookup:"))
            problems = release_set.read_back(files, the_facts)
        finally:
            winget.yaml_text = plain
        self.assertTrue(any("does not read as YAML" in problem for problem in problems), problems)

    def test_an_edited_file_is_caught(self):
        the_facts, files = consistent(off_github())
        cases = {
            "manifests/q/QuorvaneCentral/qlookup/1.2.3/QuorvaneCentral.qlookup.installer.yaml":
                lambda text: text.replace("x86", "x64"),
            "scoop/qlookup.json": lambda text: text.replace("dl.example.com", "dl.example.net"),
            "qlookup-1.2.3-win32.spdx.json": lambda text: text.replace("%2B", "+"),
            "qlookup-1.2.3-SHA256SUMS.txt": lambda text: text.replace("a", "b", 1),
            "latest/qlookup-latest.txt": lambda text: "1.2.2\n",
        }
        for name, edit in cases.items():
            with self.subTest(file=name):
                edited = dict(files)
                edited[name] = edit(files[name].decode()).encode()
                self.assertNotEqual(edited[name], files[name])
                self.assertNotEqual(release_set.read_back(edited, the_facts), [])


class Checksums(unittest.TestCase):
    def test_sha256sum_passes_in_a_folder_of_the_uploads(self):
        for the_facts in (facts(), off_github()):
            with self.subTest(folder=the_facts.folder), tempfile.TemporaryDirectory() as folder:
                the_facts, files = consistent(the_facts)
                sums = "qlookup-1.2.3-SHA256SUMS.txt"
                uploaded = ["qlookup-1.2.3-win32.zip", "qlookup-1.2.3-win32.spdx.json", sums]
                for name in uploaded:
                    with open(os.path.join(folder, name), "wb") as out:
                        out.write(files[name])
                checked = subprocess.run(["sha256sum", "-c", sums], cwd=folder, capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                self.assertEqual(sorted(re.findall(r"^(\S+): OK$", checked.stdout, re.M)), sorted(uploaded[:2]))
                # Scoop's autoupdate finds the zip's hash on the line that names it.
                text = files[sums].decode()
                found = re.search(r"^([a-fA-F0-9]{64})\s+\*?" + re.escape(uploaded[0]) + "$", text, re.M)
                self.assertEqual(found.group(1), hashlib.sha256(files[uploaded[0]]).hexdigest())


class Sbom(unittest.TestCase):
    def test_relationships_by_direction(self):
        # SPDX 2.3, relationships: "A CONTAINS B" (the zip holds the exe),
        # "A STATIC_LINK B" (the exe is statically linked to each part),
        # and the document DESCRIBES what it is about, the zip.
        the_facts, files = consistent(facts())
        sbom = json.loads(files["qlookup-1.2.3-win32.spdx.json"])
        by_sha = {c["checksumValue"]: p["SPDXID"] for p in sbom["packages"] for c in p.get("checksums", [])}
        zip_id, exe_id = by_sha[the_facts.zip_sha256], by_sha[EXE_SHA]
        parts = [p["SPDXID"] for p in sbom["packages"] if p.get("externalRefs")]
        relations = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                     for r in sbom["relationships"]}
        self.assertEqual(len(parts), 2)
        expected = {("SPDXRef-DOCUMENT", "DESCRIBES", zip_id), (zip_id, "CONTAINS", exe_id)}
        expected |= {(exe_id, "STATIC_LINK", part) for part in parts}
        self.assertEqual(relations, expected)

    def test_one_namespace_per_document(self):
        unsigned_facts, unsigned = consistent(facts())
        signed_facts = dataclasses.replace(unsigned_facts, zip_sha256="d" * 64)
        signed = the_set(signed_facts)
        namespace = {json.loads(files["qlookup-1.2.3-win32.spdx.json"])["documentNamespace"]
                     for files in (unsigned, signed)}
        self.assertEqual(len(namespace), 2)
        for value in namespace:
            self.assertRegex(value, r"^https://[^#\s]+$")
        # The same facts, the same bytes.
        self.assertEqual(the_set(copy.deepcopy(unsigned_facts)), unsigned)


class ConsumersLimits(unittest.TestCase):
    """The read-back refuses what winget, SPDX or Scoop would, by their own
    rules: winget's defaultLocale schema's lengths, the SPDX licence list
    and SPDXID syntax, GitHub's host as checkver knows it."""

    def problems(self, the_facts):
        zipped, files = consistent(the_facts)
        return release_set.read_back(files, zipped)

    def test_winget_lengths(self):
        cases = [
            ("a publisher of one character", dict(publisher="Q"), "Publisher is 1 characters long"),
            ("a short description of 300", dict(short_description="x" * 300), "ShortDescription is 300"),
            ("a description past 10,000", dict(description="x" * 10001), "Description is 10001"),
            ("a description of two", dict(description="ab"), "Description is 2"),
        ]
        for what, change, fragment in cases:
            with self.subTest(what):
                self.assertIn(fragment, " ".join(self.problems(facts(**change))))
        self.assertEqual(self.problems(facts(publisher="QC", short_description="x" * 256,
                                             description="x" * 10000)), [])

    def test_licences_the_spdx_list_knows(self):
        unknown = dataclasses.replace(COMPONENTS[1], licences=("ZPL-2.1", "Quorvane-Licence-1"))
        said = " ".join(self.problems(facts(components=(COMPONENTS[0], unknown))))
        self.assertIn("names 'Quorvane-Licence-1', which the SPDX list does not know", said)
        odd_exception = dataclasses.replace(COMPONENTS[0], licences=("GPL-3.0-or-later WITH No-Such-exception",))
        said = " ".join(self.problems(facts(components=(odd_exception, COMPONENTS[1]))))
        self.assertIn("'No-Such-exception', which the SPDX list does not know as an exception", said)

    def test_two_components_of_one_spdxid(self):
        twin = dataclasses.replace(COMPONENTS[1], component="mingw-w64 run-time")
        said = " ".join(self.problems(facts(components=COMPONENTS + (twin,))))
        self.assertIn("two elements have the SPDXID SPDXRef-Package-mingw-w64-i686-dev-mingw-w64-run-time", said)

    def test_githubs_host_in_another_spelling(self):
        for host in ("GitHub.com", "www.github.com", "WWW.GITHUB.COM"):
            with self.subTest(host):
                template = f"https://{host}/o/qlookup/releases/download/v{{version}}/"
                with self.assertRaisesRegex(release_set.ReleaseError, f"spells GitHub's host as {host}"):
                    the_set(facts(folder=template.format(version="1.2.3"), folder_template=template))


class Checkver(unittest.TestCase):
    def test_on_github_the_releases(self):
        _, files = consistent(facts())
        self.assertEqual(json.loads(files["scoop/qlookup.json"])["checkver"],
                         {"github": "https://github.com/o/qlookup"})
        self.assertNotIn("latest/qlookup-latest.txt", files)

    def test_off_github_the_newest_version(self):
        # Each release replaces the file beside the versions' folders; Scoop
        # reads checkver.url and takes the regex's first group.
        for version in ("1.0.0", "1.0.1", "1.10.0", "1.0.10", "10.20.30"):
            with self.subTest(version=version):
                the_facts, files = consistent(off_github(version))
                checkver = json.loads(files["scoop/qlookup.json"])["checkver"]
                self.assertEqual(checkver["url"], "https://dl.example.com/qlookup/qlookup-latest.txt")
                self.assertEqual(re.search(checkver["regex"], files["latest/qlookup-latest.txt"].decode()).group(1),
                                 version)
                self.assertEqual(release_set.read_back(files, the_facts), [])

    def test_version_in_the_host_is_refused(self):
        with self.assertRaisesRegex(release_set.ReleaseError, "in its host name"):
            the_set(facts(folder="https://v1.2.3.example.com/", folder_template="https://v{version}.example.com/"))


class ProjectVersion(unittest.TestCase):
    CASES = [
        ("project(qlookup VERSION 1.0.0 LANGUAGES C CXX)\n", "1.0.0"),
        ("cmake_minimum_required(VERSION 3.25)\nPROJECT( qlookup\n  VERSION 2.10.3\n  LANGUAGES C)\n", "2.10.3"),
        ("# project(qlookup VERSION 9.9.9)\nproject(qlookup VERSION 1.2.3)\n", "1.2.3"),
        ("#[[\nproject(qlookup VERSION 9.9.9)\n]]\nproject(qlookup VERSION 1.2.3)\n", "1.2.3"),
        ('set(x "project(qlookup VERSION 9.9.9)")\nproject(qlookup VERSION 1.2.3)\n', "1.2.3"),
        ("project(qlookup VERSION 65535.0.0)\n", "65535.0.0"),
        ("project(qlookup VERSION 1.0.0.1)\n", "three numbers"),
        ("project(qlookup VERSION 1.0)\n", "three numbers"),
        ("project(qlookup VERSION 01.0.0)\n", "three numbers"),
        ("project(qlookup VERSION 1.0.0-rc1)\n", "three numbers"),
        ("project(qlookup VERSION 65536.0.0)\n", "16 bits"),
        ("project(qlookup LANGUAGES C)\n", "names no qlookup VERSION"),
        ("project(other VERSION 1.0.0)\n", "names no qlookup VERSION"),
        ("# project(qlookup VERSION 1.0.0)\n", "0 project() calls"),
        ("project(qlookup VERSION 1.0.0)\nproject(qlookup VERSION 1.0.1)\n", "2 project() calls"),
    ]

    def test_rows(self):
        for text, expected in self.CASES:
            with self.subTest(text=text):
                if re.fullmatch(r"[0-9.]+", expected):
                    self.assertEqual(release_set.project_version(text), expected)
                else:
                    with self.assertRaisesRegex(release_set.ReleaseError, re.escape(expected)):
                        release_set.project_version(text)

    def test_this_tree(self):
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as text:
            self.assertRegex(release_set.project_version(text.read()), r"^[0-9]+\.[0-9]+\.[0-9]+$")


class Facts(unittest.TestCase):
    def test_from_a_zip_and_a_version_block(self):
        readme = ("qlookup\r\n\r\nqlookup.exe opens a web search for the name of a file. It ends at once."
                  "\r\n\r\nIt writes nothing.\r\n")
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w") as archive:
            archive.writestr("qlookup.exe", b"MZ test")
            archive.writestr("README.txt", readme)
        rc = 'VALUE "CompanyName", "Quorvane Central"\n'
        settings = {"QLOOKUP_RELEASE_URL": "https://dl.example.com/q/{version}/",
                    "QLOOKUP_HOMEPAGE": "https://example.org/q"}
        # Only our own code linked: no toolchain part, so no dpkg look-up.
        own_map = ("Archive member included to satisfy reference by file (symbol)\n\n"
                   "CMakeFiles/qlookup.dir/objects.a(main.cpp.obj)\n")
        table = os.path.join(SOURCE_DIR, "package", "floor", "linked-components.tsv")
        made = release_set.release_facts(packed.getvalue(), own_map, table, "1.2.3", settings, "c" * 40, 0, rc)
        self.assertEqual(made.folder, "https://dl.example.com/q/1.2.3/")
        self.assertEqual(made.identifier, "QuorvaneCentral.qlookup")
        self.assertEqual(made.short_description, "qlookup.exe opens a web search for the name of a file.")
        self.assertEqual(made.exe_sha256, hashlib.sha256(b"MZ test").hexdigest())


class Write(unittest.TestCase):
    """The set of a built clone, written into a stage: what scripts/release
    gets back, and nothing written when it does not read back."""

    def built(self, folder, company):
        clone, build = os.path.join(folder, "clone"), os.path.join(folder, "clone", "build")
        for part in ("res", "package/floor", "build"):
            os.makedirs(os.path.join(clone, part), exist_ok=True)
        with zipfile.ZipFile(os.path.join(build, "qlookup-1.2.3-win32.zip"), "w") as archive:
            archive.writestr("qlookup.exe", b"MZ test")
            archive.writestr("README.txt", "qlookup\r\n\r\nqlookup.exe opens a web search. It ends at once."
                                          "\r\n\r\nIt writes nothing.\r\n")
        with open(os.path.join(build, "qlookup.map"), "w") as out:
            out.write("Archive member included to satisfy reference by file (symbol)\n\n"
                      "CMakeFiles/qlookup.dir/objects.a(main.cpp.obj)\n")
        with open(os.path.join(clone, "res", "qlookup.rc"), "w") as out:
            out.write(f'VALUE "CompanyName", "{company}"\n')
        with open(os.path.join(SOURCE_DIR, "package", "floor", "linked-components.tsv"), "rb") as table, \
             open(os.path.join(clone, "package", "floor", "linked-components.tsv"), "wb") as out:
            out.write(table.read())
        return release_set.Built(clone, build)

    def write(self, company):
        folder = tempfile.mkdtemp(prefix="qlookup-set-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        stage = os.path.join(folder, "stage")
        os.mkdir(stage)
        settings = {"QLOOKUP_RELEASE_URL": "https://dl.example.com/q/{version}/",
                    "QLOOKUP_HOMEPAGE": "https://example.org/q"}
        return stage, lambda: release_set.write(stage, self.built(folder, company), "1.2.3", "c" * 40,
                                                1772366400, settings)

    def test_written_and_its_names(self):
        stage, write = self.write("Quorvane Central")
        written = write()
        on_disk = sorted(os.path.relpath(os.path.join(top, name), stage)
                         for top, _, names in os.walk(stage) for name in names)
        self.assertEqual(list(written.names), on_disk)
        self.assertEqual(written.facts.identifier, "QuorvaneCentral.qlookup")
        self.assertEqual(written.uploads, ["qlookup-1.2.3-win32.zip", "qlookup-1.2.3-win32.spdx.json",
                                           "qlookup-1.2.3-SHA256SUMS.txt"])
        self.assertEqual(written.winget_folder, "manifests/q/QuorvaneCentral/qlookup/1.2.3")
        self.assertEqual(written.latest, "https://dl.example.com/q/qlookup-latest.txt")

    def test_a_set_that_does_not_read_back_is_not_written(self):
        stage, write = self.write("Q")  # winget's Publisher has 2 characters at least
        with self.assertRaisesRegex(release_set.ReleaseError, "the set does not read back as it was written: .*Publisher"):
            write()
        self.assertEqual(os.listdir(stage), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
