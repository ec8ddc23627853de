"""The publishable set of a release, from one set of facts (scripts/release).

    facts = release_facts(zip_bytes, map_text, components_table, version, settings, commit, commit_time,
                          rc_text)
    files = release_files(facts, zip_bytes)   # relative path -> bytes
    problems = read_back(files, facts)        # [] when every file says what it was written from

    written = write(stage, Built(clone, build), version, commit, commit_time, settings)
        (scripts/release: the set of a built clone written into STAGE and
        read back, its facts and its files' names)

The facts are worked out once: the version, the commit and its time, the
zip's and the exe's SHA-256, the addresses, the publisher, the texts from
README.txt and the components the link map shows. Each published file is a
small template filled from them (winget, Scoop and SPDX each a module of
publish/), so the same facts give the same bytes: nothing here reads the
clock, the locale, the time zone or the folder.
"""
import functools
import hashlib
import io
import os
import re
import subprocess
import zipfile
from dataclasses import dataclass

from floor import contract
from floor import notices
from floor import refusals
from floor.contract import sbom_name, sums_name, zip_name
from publish import scoop, spdx, winget
from publish.facts import Component, Facts, ReleaseError

FORMATS = (winget, scoop, spdx)


def project_version(cmake_text):
    """The version of project(qlookup VERSION X.Y.Z) in CMakeLists.txt, the
    call itself: comments and quoted text are no call."""
    code = re.sub(r'#\[(=*)\[.*?\]\1\]|#[^\n]*|"(?:\\.|[^"\\])*"',
                  lambda m: '""' if m.group(0).startswith('"') else " ", cmake_text, flags=re.S)
    calls = re.findall(r"(?<![A-Za-z0-9_])project\s*\(([^)]*)\)", code, re.I)
    if len(calls) != 1:
        raise ReleaseError(f"CMakeLists.txt has {len(calls)} project() calls, not one: "
                           "it must name project(qlookup VERSION X.Y.Z) once")
    words = calls[0].split()
    if not words or words[0] != "qlookup" or "VERSION" not in words[1:-1]:
        raise ReleaseError("CMakeLists.txt's project() names no qlookup VERSION: it must read "
                           "project(qlookup VERSION X.Y.Z ...)")
    version = words[words.index("VERSION") + 1]
    if not re.fullmatch(r"(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})", version):
        raise ReleaseError(f"CMakeLists.txt's project() has VERSION {version}, but a release's version "
                           "is three numbers X.Y.Z (each 0 to 65535, no leading zero): change it")
    if max(int(part) for part in version.split(".")) > 65535:
        raise ReleaseError(f"CMakeLists.txt's project() has VERSION {version}, but the version "
                           "block holds each part in 16 bits (0 to 65535): change it")
    return version


def company(rc_text):
    """The version block's CompanyName."""
    found = re.search(r'VALUE\s+"CompanyName",\s+"([^"]+)"', rc_text)
    if not found:
        raise ReleaseError("res/qlookup.rc has no CompanyName in its version block")
    return found.group(1)


def descriptions(readme_text):
    """(short, long) from README.txt: the paragraph that says what the
    program does, its first sentence, and the paragraph after it."""
    paragraphs = [" ".join(block.split()) for block in re.split(r"\r?\n[ \t]*\r?\n", readme_text)]
    for index, paragraph in enumerate(paragraphs):
        if paragraph.startswith("qlookup.exe opens"):
            short = paragraph.split(". ", 1)[0].rstrip(".") + "."
            return short, paragraph + "\n\n" + paragraphs[index + 1]
    raise ReleaseError("README.txt no longer has the paragraph that starts \"qlookup.exe opens\"")


def debian_package(path):
    """The installed Debian package a file of the toolchain belongs to, and
    its version and architecture."""
    def query(*arguments):
        return subprocess.run(["dpkg-query", *arguments], capture_output=True, text=True).stdout
    owner = query("-S", path).split(":", 1)[0].strip()
    if not owner:
        raise ReleaseError(f"no installed Debian package holds {path}, which the exe links")
    version, architecture = query("-W", "-f=${Version} ${Architecture}", owner).split()
    return owner, version, architecture


def debian_codename(os_release="/etc/os-release"):
    """The release's code name (bookworm), the purl's distro."""
    try:
        with open(os_release, encoding="utf-8") as text:
            for line in text:
                key, _, value = line.strip().partition("=")
                if key == "VERSION_CODENAME" and value.strip('"'):
                    return value.strip('"')
    except OSError:
        pass
    raise ReleaseError(f"{os_release} names no VERSION_CODENAME: the toolchain's Debian release is unknown")


def components(map_text, table_path):
    """What the link map shows linked, beside our own code: one entry for
    each component and the Debian package it comes from, with its licences."""
    distro = debian_codename()
    found = {}
    # An archive's members share its one query: dpkg-query -S reads every package's list.
    owner = functools.cache(debian_package)
    for path, _member, row, _index in notices.covered(map_text, table_path):
        if row["terms"] == "own":
            continue
        package, version, architecture = owner(path)
        entry = found.setdefault((row["component"], package), {
            "component": row["component"], "package": package, "version": version,
            "architecture": architecture, "distro": distro, "licences": [], "files": []})
        if row["licence"] not in entry["licences"]:
            entry["licences"].append(row["licence"])
        if os.path.basename(path) not in entry["files"]:
            entry["files"].append(os.path.basename(path))
    return tuple(Component(**{**entry, "licences": tuple(entry["licences"]), "files": tuple(entry["files"])})
                 for entry in sorted(found.values(), key=lambda entry: (entry["component"], entry["package"])))


def release_facts(zip_bytes, map_text, table_path, version, settings, commit, commit_time, rc_text):
    """Everything the published files say, worked out once; settings are the
    release settings by name, as the build had them."""
    with zipfile.ZipFile(io.BytesIO(zip_bytes)) as archive:
        exe = archive.read(contract.EXE)
        readme = archive.read("README.txt").decode("utf-8")
        entries = archive.namelist()
    release_url = settings["QLOOKUP_RELEASE_URL"]
    short, long = descriptions(readme)
    publisher = company(rc_text)
    return Facts(
        version=version,
        commit=commit,
        commit_time=commit_time,
        zip=zip_name(version),
        zip_sha256=hashlib.sha256(zip_bytes).hexdigest(),
        exe_sha256=hashlib.sha256(exe).hexdigest(),
        entries=tuple(entries),
        folder=release_url.replace("{version}", version).rstrip("/") + "/",
        folder_template=release_url,
        homepage=settings["QLOOKUP_HOMEPAGE"],
        publisher=publisher,
        # A winget identifier's parts hold no blank: "Quorvane Central" -> QuorvaneCentral.
        identifier=re.sub(r"[^A-Za-z0-9]", "", publisher) + "." + contract.PRODUCT,
        short_description=short,
        description=long,
        components=components(map_text, table_path),
    )


def summed(facts):
    """The files the checksum file lists: those uploaded beside it."""
    return [facts.zip, sbom_name(facts.version)]


def uploads(facts):
    """The files that go into the release folder, the checksum file last."""
    return summed(facts) + [sums_name(facts.version)]


def release_files(facts, zip_bytes):
    """The whole set: relative path -> bytes."""
    files = {facts.zip: zip_bytes}
    for published in FORMATS:
        files.update(published.files(facts))
    # sha256sum's own format, over what is uploaded beside it, so that
    # `sha256sum -c` passes in a folder of the downloads.
    files[sums_name(facts.version)] = "".join(
        f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n" for name in summed(facts)).encode("ascii")
    return files


def read_back(files, facts):
    """Each file of the set read as its consumer reads it (YAML for winget,
    JSON for Scoop and SPDX, sha256sum's lines) and held against the facts
    it was written from. A list of problems, empty when all is well."""
    problems = [problem for published in FORMATS for problem in published.problems(files, facts)]
    path = sums_name(facts.version)
    listed = {}
    for line in files.get(path, b"").decode("ascii", "replace").splitlines():
        digest, _, name = line.partition("  ")
        listed[name] = digest
    if list(listed) != summed(facts):
        problems.append(f"{path} lists {sorted(listed)}, not what is uploaded beside it "
                        f"({', '.join(summed(facts))})")
    for name, digest in listed.items():
        if name not in files or hashlib.sha256(files[name]).hexdigest() != digest:
            problems.append(f"{path}: {name}'s SHA-256 is not its file's")
    return problems


def write_files(files, folder):
    """The set into FOLDER, each file whole or not at all."""
    for name, data in files.items():
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        refusals.write_whole(path, data)


# What a set that cannot be made raises: each says what, in one line.
FAULTS = (ReleaseError, notices.NoticeError, OSError, zipfile.BadZipFile, KeyError)


@dataclass(frozen=True)
class Built:
    """Where a built clone of the release's commit holds what the set is
    made from."""
    clone: str
    build: str  # its build folder

    def zip_path(self, version):
        return os.path.join(self.build, zip_name(version))

    @property
    def map_path(self):
        return os.path.join(self.build, "qlookup.map")

    @property
    def table_path(self):
        return os.path.join(self.clone, "package", "floor", "linked-components.tsv")

    @property
    def rc_path(self):
        return os.path.join(self.clone, "res", "qlookup.rc")


@dataclass(frozen=True)
class Written:
    """The set as it was written and read back: its facts and its files' names."""
    facts: Facts
    names: tuple

    @property
    def uploads(self):
        return uploads(self.facts)

    @property
    def winget_folder(self):
        return os.path.dirname(next(name for name in self.names if name.startswith("manifests/")))

    @property
    def latest(self):
        """Where Scoop's checkver reads the latest version, when it is not GitHub's own page."""
        return None if scoop.on_github(self.facts) else scoop.latest_address(self.facts)


def write(stage, built, version, commit, commit_time, settings):
    """The set of the commit built in BUILT, written into STAGE and read
    back; settings are the release settings by name, as the build had them.
    Raises FAULTS on what is wrong."""
    with open(built.zip_path(version), "rb") as packed:
        zip_bytes = packed.read()
    with open(built.map_path, encoding="utf-8") as link_map:
        map_text = link_map.read()
    with open(built.rc_path, encoding="utf-8") as rc:
        rc_text = rc.read()
    facts = release_facts(zip_bytes, map_text, built.table_path, version, settings, commit, commit_time, rc_text)
    files = release_files(facts, zip_bytes)
    problems = read_back(files, facts)
    if problems:
        more = f" (and {len(problems) - 1} more)" if len(problems) > 1 else ""
        raise ReleaseError(f"the set does not read back as it was written: {problems[0]}{more}")
    write_files(files, stage)
    return Written(facts, tuple(sorted(files)))
