"""The publishable set of a release, from one set of facts (scripts/release).

    facts = release_facts(zip_bytes, map_text, components_table, settings, commit, commit_time, rc_text)
    files = release_files(facts, zip_bytes)   # relative path -> bytes
    problems = read_back(files, facts)        # [] when every file says what it was written from

    release_set.py write STAGE ZIP MAP COMPONENTS RC VERSION RELEASE_URL HOMEPAGE COMMIT COMMIT_TIME
        (scripts/release, with the modules of the clone it built: writes the
        set into STAGE, reads it back, prints the facts as JSON)

The facts are worked out once: the version, the commit and its time, the
zip's and the exe's SHA-256, the addresses, the publisher, the texts from
README.txt and the components the link map shows. Each published file is a
small template filled from them, so the same facts give the same bytes:
nothing here reads the clock, the locale, the time zone or the folder.
"""
import datetime
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import urllib.parse
import zipfile

import contract
import notices
from contract import EXE, LATEST, sbom_name, sums_name, zip_name

# winget-pkgs takes this schema version; wingetcreate writes it too.
WINGET_MANIFEST_VERSION = "1.10.0"
WINGET_SCHEMA = "https://aka.ms/winget-manifest.{}.{}.schema.json"
LOCALE = "en-US"
PACKAGE_NAME = contract.PRODUCT
# The licences a component row may name, as SPDX expressions; the public-
# domain parts have no SPDX identifier, so the document defines one.
PUBLIC_DOMAIN = "LicenseRef-public-domain"
PUBLIC_DOMAIN_TEXT = ("This file has no copyright assigned and is placed in the Public Domain. "
                      "(mingw-w64's statement for its run-time start-up files.)")
SPDX_LICENCES = {"MIT": "MIT", "ZPL-2.1": "ZPL-2.1", "public-domain": PUBLIC_DOMAIN,
                 "GPL-3.0-or-later WITH GCC-exception-3.1": "GPL-3.0-or-later WITH GCC-exception-3.1"}


# Off GitHub: the version in the file Scoop's checkver reads.
LATEST_REGEX = r"^([0-9]+\.[0-9]+\.[0-9]+)\s*$"


class ReleaseError(Exception):
    pass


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
    for path, _member, row, _index in notices.covered(map_text, table_path):
        if row["terms"] == "own":
            continue
        package, version, architecture = debian_package(path)
        entry = found.setdefault((row["component"], package), {
            "component": row["component"], "package": package, "version": version,
            "architecture": architecture, "distro": distro, "licences": [], "files": []})
        if row["licence"] not in entry["licences"]:
            entry["licences"].append(row["licence"])
        if os.path.basename(path) not in entry["files"]:
            entry["files"].append(os.path.basename(path))
    return sorted(found.values(), key=lambda entry: (entry["component"], entry["package"]))


def release_facts(zip_bytes, map_text, table_path, settings, commit, commit_time, rc_text):
    """Everything the published files say, worked out once."""
    with zipfile.ZipFile(io.BytesIO(zip_bytes)) as archive:
        exe = archive.read(EXE)
        readme = archive.read("README.txt").decode("utf-8")
        entries = archive.namelist()
    version = settings["version"]
    folder = settings["release_url"].replace("{version}", version).rstrip("/") + "/"
    short, long = descriptions(readme)
    publisher = company(rc_text)
    return {
        "version": version,
        "commit": commit,
        "commit time": commit_time,
        "zip": zip_name(version),
        "zip sha256": hashlib.sha256(zip_bytes).hexdigest(),
        "exe sha256": hashlib.sha256(exe).hexdigest(),
        "entries": entries,
        "folder": folder,
        "folder template": settings["release_url"],
        "homepage": settings["homepage"],
        "publisher": publisher,
        # A winget identifier's parts hold no blank: "Quorvane Central" -> QuorvaneCentral.
        "identifier": re.sub(r"[^A-Za-z0-9]", "", publisher) + "." + PACKAGE_NAME,
        "short description": short,
        "description": long,
        "components": components(map_text, table_path),
    }


# A plain YAML scalar only for a word or address that starts with a letter,
# or a version of three or more dotted numbers: no YAML 1.1 or 1.2 reader
# (PyYAML, winget's YamlDotNet) takes those for anything but that string.
# Everything else is double-quoted, whose escapes are JSON's.
PLAIN = re.compile(r"[A-Za-z][A-Za-z0-9._+-]*(://[A-Za-z0-9._~%/+-]*[A-Za-z0-9._~%/+-])?"
                   r"|[0-9]+(\.[0-9]+){2,}")
NOT_PLAIN = re.compile(r"true|false|null|yes|no|on|off|y|n", re.I)


def yaml_text(value):
    if PLAIN.fullmatch(value) and not NOT_PLAIN.fullmatch(value):
        return value
    return json.dumps(value, ensure_ascii=False)


def yaml_scalar(value):
    if isinstance(value, datetime.date):
        return value.isoformat()  # a YAML date, as winget's ReleaseDate is written
    return yaml_text(value)


def yaml_lines(document, indent=""):
    """A block mapping of scalars, of lists of mappings of scalars and of
    lists of scalars: the shapes winget's manifests take."""
    lines = []
    for key, value in document.items():
        if isinstance(value, list):
            lines.append(f"{indent}{key}:")
            for item in value:
                if isinstance(item, dict):
                    inner = yaml_lines(item, indent + "  ")
                    lines.append(f"{indent}- " + inner[0][len(indent) + 2:])
                    lines.extend(inner[1:])
                else:
                    lines.append(f"{indent}- {yaml_scalar(item)}")
        else:
            lines.append(f"{indent}{key}: {yaml_scalar(value)}")
    return lines


def yaml_file(manifest_type, document):
    head = f"# yaml-language-server: $schema={WINGET_SCHEMA.format(manifest_type, WINGET_MANIFEST_VERSION)}\n\n"
    document = {**document, "ManifestType": manifest_type, "ManifestVersion": WINGET_MANIFEST_VERSION}
    return (head + "".join(f"{line}\n" for line in yaml_lines(document))).encode("utf-8")


def winget_documents(facts):
    """Winget's three manifests as documents: relative path -> (type, fields)."""
    identifier, version = facts["identifier"], facts["version"]
    publisher_part, package_part = identifier.split(".", 1)
    folder = f"manifests/{publisher_part[0].lower()}/{publisher_part}/{package_part}/{version}"
    release_date = datetime.datetime.fromtimestamp(facts["commit time"], datetime.timezone.utc).date()
    common = {"PackageIdentifier": identifier, "PackageVersion": version}
    return {
        f"{folder}/{identifier}.yaml": ("version", {**common, "DefaultLocale": LOCALE}),
        f"{folder}/{identifier}.installer.yaml": ("installer", {
            **common,
            "InstallerType": "zip",
            "NestedInstallerType": "portable",
            "NestedInstallerFiles": [{"RelativeFilePath": EXE, "PortableCommandAlias": PACKAGE_NAME}],
            "ReleaseDate": release_date,
            "Installers": [{"Architecture": "x86", "InstallerUrl": facts["folder"] + facts["zip"],
                            "InstallerSha256": facts["zip sha256"].upper()}],
        }),
        f"{folder}/{identifier}.locale.{LOCALE}.yaml": ("defaultLocale", {
            **common,
            "PackageLocale": LOCALE,
            "Publisher": facts["publisher"],
            "PackageName": PACKAGE_NAME,
            "PackageUrl": facts["homepage"],
            "License": "MIT",
            "ShortDescription": facts["short description"],
            "Description": facts["description"],
            "Moniker": PACKAGE_NAME,
        }),
    }


def winget_files(facts):
    return {path: yaml_file(kind, fields) for path, (kind, fields) in winget_documents(facts).items()}


def json_file(document):
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def latest_address(facts):
    """Off GitHub, where Scoop's checkver finds the newest version: a file
    beside the versions' folders that each release replaces, so the page
    names one version and no order of a listing counts."""
    template = facts["folder template"]
    before = template[:template.index("{version}")]
    scheme_host = re.match(r"https://[^/]*", before).group(0)
    if len(before) == len(scheme_host):
        raise ReleaseError("QLOOKUP_RELEASE_URL has {version} in its host name, so no address "
                           "beside the versions' folders stays the same for Scoop's checkver: "
                           "put {version} in the path")
    return before[:before.rindex("/") + 1] + LATEST


def scoop_file(facts):
    template = facts["folder template"].rstrip("/") + "/"
    github = on_github(facts)
    if github:
        checkver = {"github": f"https://github.com/{github.group(1)}/{github.group(2)}"}
    else:
        checkver = {"url": latest_address(facts), "regex": LATEST_REGEX}
    autoupdate_folder = template.replace("{version}", "$version")
    return json_file({
        "version": facts["version"],
        "description": facts["short description"],
        "homepage": facts["homepage"],
        "license": "MIT",
        "url": facts["folder"] + facts["zip"],
        "hash": facts["zip sha256"],
        "bin": EXE,
        "checkver": checkver,
        "autoupdate": {
            "url": autoupdate_folder + zip_name("$version"),
            "hash": {"url": "$baseurl/" + sums_name("$version")},
        },
    })


def on_github(facts):
    return re.fullmatch(r"https://github\.com/([^/]+)/([^/]+)/releases/download/.*", facts["folder template"])


def purl_text(text):
    # Every character but the unreserved ones percent-encoded, '+' too; ':'
    # never, as purls write it (pkg:deb/debian/attr@1:2.4.47-2%2Bb1).
    return urllib.parse.quote(text, safe=":")


def purl(component):
    qualifiers = {"arch": component["architecture"], "distro": component["distro"]}
    query = "&".join(f"{key}={urllib.parse.quote(value, safe='')}"
                     for key, value in sorted(qualifiers.items()) if value)
    return (f"pkg:deb/debian/{purl_text(component['package'].lower())}"
            f"@{purl_text(component['version'])}" + (f"?{query}" if query else ""))


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


def sbom_file(facts):
    created = datetime.datetime.fromtimestamp(facts["commit time"], datetime.timezone.utc)
    version = facts["version"]
    zip_id, exe_id = spdx_id("Package-zip"), spdx_id("Package-qlookup.exe")
    packages = [
        {"SPDXID": zip_id, "name": facts["zip"], "versionInfo": version,
         "packageFileName": facts["zip"], "downloadLocation": facts["folder"] + facts["zip"],
         "filesAnalyzed": False, "primaryPackagePurpose": "ARCHIVE",
         "checksums": [{"algorithm": "SHA256", "checksumValue": facts["zip sha256"]}],
         "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
         "copyrightText": "NOASSERTION", "supplier": f"Organization: {facts['publisher']}"},
        {"SPDXID": exe_id, "name": PACKAGE_NAME, "versionInfo": version, "packageFileName": EXE,
         "downloadLocation": facts["folder"] + facts["zip"], "filesAnalyzed": False,
         "primaryPackagePurpose": "APPLICATION", "homepage": facts["homepage"],
         "sourceInfo": f"built from commit {facts['commit']}",
         "checksums": [{"algorithm": "SHA256", "checksumValue": facts["exe sha256"]}],
         "licenseConcluded": "NOASSERTION", "licenseDeclared": "MIT",
         "copyrightText": "NOASSERTION", "supplier": f"Organization: {facts['publisher']}"},
    ]
    relationships = [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": zip_id},
        {"spdxElementId": zip_id, "relationshipType": "CONTAINS", "relatedSpdxElement": exe_id},
    ]
    uses_public_domain = False
    for component in facts["components"]:
        identifier = spdx_id(f"Package-{component['package']}-{component['component']}")
        licences = [SPDX_LICENCES[licence] for licence in component["licences"]]
        uses_public_domain |= PUBLIC_DOMAIN in licences
        expression = " AND ".join(f"({licence})" if " " in licence and len(licences) > 1 else licence
                                  for licence in licences)
        packages.append({
            "SPDXID": identifier, "name": component["component"], "versionInfo": component["version"],
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False, "primaryPackagePurpose": "LIBRARY",
            "sourceInfo": f"linked from {', '.join(component['files'])} of Debian's {component['package']}",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl(component)}],
            "licenseConcluded": "NOASSERTION", "licenseDeclared": expression,
            "copyrightText": "NOASSERTION"})
        relationships.append({"spdxElementId": exe_id, "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": identifier})
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"qlookup-{version}-win32",
        # One namespace per document: the signed and the unsigned zip of a
        # commit are two documents, told apart by what they describe.
        "documentNamespace": f"{facts['folder']}{sbom_name(version)}/{facts['zip sha256']}",
        "creationInfo": {"created": f"{created:%Y-%m-%dT%H:%M:%SZ}",
                         "creators": [f"Organization: {facts['publisher']}", "Tool: qlookup-release"]},
        "packages": packages,
        "relationships": relationships,
    }
    if uses_public_domain:
        document["hasExtractedLicensingInfos"] = [
            {"licenseId": PUBLIC_DOMAIN, "name": "public domain", "extractedText": PUBLIC_DOMAIN_TEXT}]
    return json_file(document)


def summed(facts):
    """The files the checksum file lists: those uploaded beside it."""
    return [facts["zip"], sbom_name(facts["version"])]


def uploads(facts):
    """The files that go into the release folder, the checksum file last."""
    return summed(facts) + [sums_name(facts["version"])]


def release_files(facts, zip_bytes):
    """The whole set: relative path -> bytes."""
    version = facts["version"]
    files = {facts["zip"]: zip_bytes, sbom_name(version): sbom_file(facts),
             contract.SCOOP_MANIFEST: scoop_file(facts)}
    files.update(winget_files(facts))
    if not on_github(facts):
        files[f"latest/{LATEST}"] = f"{version}\n".encode("ascii")
    # sha256sum's own format, over what is uploaded beside it, so that
    # `sha256sum -c` passes in a folder of the downloads.
    files[sums_name(version)] = "".join(
        f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n" for name in summed(facts)).encode("ascii")
    return files


def parse_purl(text):
    """(scheme, type, namespace, name, version, qualifiers) of a purl, for
    the read-back: split from the right on "?", then from the left on ":",
    "/", from the right on "@" and "/", each part percent-decoded."""
    rest, _, query = text.partition("?")
    qualifiers = dict((key.lower(), urllib.parse.unquote(value))
                      for key, _, value in (pair.partition("=") for pair in query.split("&") if pair))
    scheme, _, rest = rest.partition(":")
    kind, _, rest = rest.strip("/").partition("/")
    rest, _, version = rest.rpartition("@")
    namespace, _, name = rest.rpartition("/")
    return (scheme, kind, urllib.parse.unquote(namespace), urllib.parse.unquote(name),
            urllib.parse.unquote(version), qualifiers)


def read_back(files, facts):
    """Each file of the set read as its consumer reads it (YAML for winget,
    JSON for Scoop and SPDX, sha256sum's lines) and held against the facts
    it was written from. A list of problems, empty when all is well."""
    import yaml  # Debian's python3-yaml; only the release needs it

    problems = []

    def check(condition, what):
        if not condition:
            problems.append(what)

    version, zip_url = facts["version"], facts["folder"] + facts["zip"]
    for path, (kind, fields) in winget_documents(facts).items():
        try:
            document = yaml.safe_load(files[path].decode("utf-8"))
        except (KeyError, UnicodeDecodeError, yaml.YAMLError) as error:
            problems.append(f"{path} does not read as YAML ({' '.join(str(error).split())[:160]})")
            continue
        wanted = {**fields, "ManifestType": kind, "ManifestVersion": WINGET_MANIFEST_VERSION}
        check(document == wanted, f"{path} reads back as other values than it was written from")
        if not isinstance(document, dict):
            continue
        check(document.get("PackageVersion") == version, f"{path}: PackageVersion is not {version}")
        check(document.get("PackageIdentifier") == facts["identifier"], f"{path}: PackageIdentifier")
        if kind == "installer":
            rows = document.get("Installers") or [{}]
            check(rows[0].get("InstallerUrl") == zip_url, f"{path}: InstallerUrl is not {zip_url}")
            check(str(rows[0].get("InstallerSha256")).lower() == facts["zip sha256"],
                  f"{path}: InstallerSha256 is not the zip's")
        if kind == "defaultLocale":
            check(document.get("PackageUrl") == facts["homepage"], f"{path}: PackageUrl is not the homepage")
            check(document.get("Publisher") == facts["publisher"], f"{path}: Publisher")

    def json_of(path):
        try:
            return json.loads(files[path].decode("utf-8"))
        except (KeyError, UnicodeDecodeError, ValueError) as error:
            problems.append(f"{path} does not read as JSON ({error})")
            return {}

    scoop = json_of(contract.SCOOP_MANIFEST)
    check(scoop.get("version") == version and scoop.get("url") == zip_url and
          scoop.get("hash") == facts["zip sha256"] and scoop.get("homepage") == facts["homepage"],
          "scoop/qlookup.json: its version, url, hash or homepage is not the release's")
    autoupdate = scoop.get("autoupdate") or {}
    check(str(autoupdate.get("url")).replace("$version", version) == zip_url,
          "scoop/qlookup.json: autoupdate's url does not give this version's zip")
    checkver = scoop.get("checkver") or {}
    if on_github(facts):
        check(set(checkver) == {"github"}, "scoop/qlookup.json: checkver is not the GitHub releases'")
    else:
        latest = files.get(f"latest/{LATEST}", b"").decode("ascii", "replace")
        found = re.search(str(checkver.get("regex")), latest)
        check(checkver.get("url") == latest_address(facts) and found and found.group(1) == version,
              f"scoop/qlookup.json: checkver does not find {version} in latest/{LATEST}")

    sbom = json_of(sbom_name(version))
    check(sbom.get("spdxVersion") == "SPDX-2.3", f"{sbom_name(version)}: spdxVersion")
    check(facts["zip sha256"] in str(sbom.get("documentNamespace")),
          f"{sbom_name(version)}: documentNamespace is not this zip's")
    sums_of = {package.get("SPDXID"): {c.get("checksumValue") for c in package.get("checksums", [])}
               for package in sbom.get("packages", [])}
    check(any(facts["zip sha256"] in sums for sums in sums_of.values()) and
          any(facts["exe sha256"] in sums for sums in sums_of.values()),
          f"{sbom_name(version)}: no package carries the zip's or the exe's SHA-256")
    locators = [ref.get("referenceLocator") for package in sbom.get("packages", [])
                for ref in package.get("externalRefs", []) if ref.get("referenceType") == "purl"]
    parsed = [parse_purl(locator) for locator in locators]
    for component in facts["components"]:
        wanted = ("pkg", "deb", "debian", component["package"], component["version"],
                  {"arch": component["architecture"], "distro": component["distro"]})
        check(wanted in parsed,
              f"{sbom_name(version)}: no purl reads back as {component['package']} {component['version']}")

    listed = {}
    for line in files.get(sums_name(version), b"").decode("ascii", "replace").splitlines():
        digest, _, name = line.partition("  ")
        listed[name] = digest
    check(list(listed) == summed(facts), f"{sums_name(version)} lists {sorted(listed)}, "
          f"not what is uploaded beside it ({', '.join(summed(facts))})")
    for name, digest in listed.items():
        check(name in files and hashlib.sha256(files[name]).hexdigest() == digest,
              f"{sums_name(version)}: {name}'s SHA-256 is not its file's")
    return problems


def write_files(files, folder):
    """The set into FOLDER, each file whole or not at all."""
    for name, data in files.items():
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".partial", "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(path + ".partial", path)


def main(argv):
    """release_set.py write STAGE ZIP MAP COMPONENTS RC VERSION RELEASE_URL HOMEPAGE COMMIT COMMIT_TIME"""
    if len(argv) != 11 or argv[0] != "write":
        print("usage: release_set.py write STAGE ZIP MAP COMPONENTS RC VERSION RELEASE_URL HOMEPAGE "
              "COMMIT COMMIT_TIME", file=sys.stderr)
        return 2
    stage, zip_path, map_path, table_path, rc_path, version, release_url, homepage, commit, \
        commit_time = argv[1:]
    try:
        with open(zip_path, "rb") as packed:
            zip_bytes = packed.read()
        with open(map_path, encoding="utf-8") as link_map:
            map_text = link_map.read()
        with open(rc_path, encoding="utf-8") as rc:
            rc_text = rc.read()
        settings = {"version": version, "release_url": release_url, "homepage": homepage}
        facts = release_facts(zip_bytes, map_text, table_path, settings, commit, int(commit_time), rc_text)
        files = release_files(facts, zip_bytes)
        problems = read_back(files, facts)
        if problems:
            more = f" (and {len(problems) - 1} more)" if len(problems) > 1 else ""
            raise ReleaseError(f"the set does not read back as it was written: {problems[0]}{more}")
        write_files(files, stage)
    except (ReleaseError, notices.NoticeError, OSError, zipfile.BadZipFile, KeyError) as error:
        print(" ".join(str(error).split()), file=sys.stderr)
        return 1
    json.dump({**facts, "files": sorted(files), "uploads": uploads(facts)}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
