"""The publishable set of a release, from one set of facts (scripts/release).

    facts = release_facts(zip_bytes, map_text, components_table, settings, commit, commit_time, rc_text)
    files = release_files(facts, zip_bytes)   # relative path -> bytes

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
import zipfile

import notices

# winget-pkgs takes this schema version; wingetcreate writes it too.
WINGET_MANIFEST_VERSION = "1.10.0"
WINGET_SCHEMA = "https://aka.ms/winget-manifest.{}.{}.schema.json"
LOCALE = "en-US"
PACKAGE_NAME = "qlookup"
EXE = "qlookup.exe"
# The licences a component row may name, as SPDX expressions; the public-
# domain parts have no SPDX identifier, so the document defines one.
PUBLIC_DOMAIN = "LicenseRef-public-domain"
PUBLIC_DOMAIN_TEXT = ("This file has no copyright assigned and is placed in the Public Domain. "
                      "(mingw-w64's statement for its run-time start-up files.)")
SPDX_LICENCES = {"MIT": "MIT", "ZPL-2.1": "ZPL-2.1", "public-domain": PUBLIC_DOMAIN,
                 "GPL-3.0-or-later WITH GCC-exception-3.1": "GPL-3.0-or-later WITH GCC-exception-3.1"}


class ReleaseError(Exception):
    pass


def zip_name(version):
    return f"qlookup-{version}-win32.zip"


def sums_name(version):
    return f"qlookup-{version}-SHA256SUMS.txt"


def sbom_name(version):
    return f"qlookup-{version}-win32.spdx.json"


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


def components(map_text, table_path):
    """What the link map shows linked, beside our own code: one entry for
    each component and the Debian package it comes from, with its licences."""
    found = {}
    for path, _member, row, _index in notices.covered(map_text, table_path):
        if row["terms"] == "own":
            continue
        package, version, architecture = debian_package(path)
        entry = found.setdefault((row["component"], package), {
            "component": row["component"], "package": package, "version": version,
            "architecture": architecture, "licences": [], "files": []})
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


def yaml_text(value):
    """A YAML scalar: plain where YAML reads it back as the same string,
    otherwise double-quoted (JSON's escapes are YAML's)."""
    if re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._/+-]*(:[A-Za-z0-9._/+%-][A-Za-z0-9._/+%:-]*)?", value) \
            and not re.fullmatch(r"[0-9.+-]+|true|false|null|yes|no|on|off|y|n", value, re.I):
        return value
    return json.dumps(value, ensure_ascii=False)


def yaml_file(manifest_type, fields):
    head = f"# yaml-language-server: $schema={WINGET_SCHEMA.format(manifest_type, WINGET_MANIFEST_VERSION)}\n\n"
    return (head + "".join(f"{line}\n" for line in fields) +
            f"ManifestType: {manifest_type}\nManifestVersion: {WINGET_MANIFEST_VERSION}\n").encode("utf-8")


def winget_files(facts):
    identifier, version = facts["identifier"], facts["version"]
    publisher_part, package_part = identifier.split(".", 1)
    folder = f"manifests/{publisher_part[0].lower()}/{publisher_part}/{package_part}/{version}"
    release_date = datetime.datetime.fromtimestamp(facts["commit time"], datetime.timezone.utc)
    common = [f"PackageIdentifier: {yaml_text(identifier)}", f"PackageVersion: {yaml_text(version)}"]
    version_manifest = yaml_file("version", common + [f"DefaultLocale: {LOCALE}"])
    installer = yaml_file("installer", common + [
        "InstallerType: zip",
        "NestedInstallerType: portable",
        "NestedInstallerFiles:",
        f"- RelativeFilePath: {EXE}",
        f"  PortableCommandAlias: {PACKAGE_NAME}",
        f"ReleaseDate: {release_date:%Y-%m-%d}",
        "Installers:",
        "- Architecture: x86",
        f"  InstallerUrl: {yaml_text(facts['folder'] + facts['zip'])}",
        f"  InstallerSha256: {facts['zip sha256'].upper()}",
    ])
    locale = yaml_file("defaultLocale", common + [
        f"PackageLocale: {LOCALE}",
        f"Publisher: {yaml_text(facts['publisher'])}",
        f"PackageName: {PACKAGE_NAME}",
        f"PackageUrl: {yaml_text(facts['homepage'])}",
        "License: MIT",
        f"ShortDescription: {yaml_text(facts['short description'])}",
        f"Description: {yaml_text(facts['description'])}",
        f"Moniker: {PACKAGE_NAME}",
    ])
    return {f"{folder}/{identifier}.yaml": version_manifest,
            f"{folder}/{identifier}.installer.yaml": installer,
            f"{folder}/{identifier}.locale.{LOCALE}.yaml": locale}


def json_file(document):
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def scoop_file(facts):
    template = facts["folder template"].rstrip("/") + "/"
    github = re.fullmatch(r"https://github\.com/([^/]+)/([^/]+)/releases/download/.*", template)
    if github:
        checkver = {"github": f"https://github.com/{github.group(1)}/{github.group(2)}"}
    else:
        checkver = {"url": facts["homepage"], "regex": r"qlookup-([\d.]+)-win32\.zip"}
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


def purl(component):
    version = component["version"].replace("%", "%25").replace("+", "%2B").replace(":", "%3A")
    return f"pkg:deb/debian/{component['package']}@{version}?arch={component['architecture']}"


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
        "documentNamespace": f"{facts['folder']}{sbom_name(version)}/{facts['commit']}",
        "creationInfo": {"created": f"{created:%Y-%m-%dT%H:%M:%SZ}",
                         "creators": [f"Organization: {facts['publisher']}", "Tool: qlookup-release"]},
        "packages": packages,
        "relationships": relationships,
    }
    if uses_public_domain:
        document["hasExtractedLicensingInfos"] = [
            {"licenseId": PUBLIC_DOMAIN, "name": "public domain", "extractedText": PUBLIC_DOMAIN_TEXT}]
    return json_file(document)


def release_files(facts, zip_bytes):
    """The whole set: relative path -> bytes, the checksum file last."""
    version = facts["version"]
    files = {facts["zip"]: zip_bytes, sbom_name(version): sbom_file(facts),
             "scoop/qlookup.json": scoop_file(facts)}
    files.update(winget_files(facts))
    # sha256sum's own format, over every other file of the set.
    files[sums_name(version)] = "".join(
        f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n" for name in sorted(files)).encode("ascii")
    return files
