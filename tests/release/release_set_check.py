#!/usr/bin/env python3
"""Reads a release's published set back as winget, Scoop and SPDX readers
would, and holds it against those formats' own documentation and against
the zip and the link map.

    release_set_check.py SET_DIR LINK_MAP VERSION RELEASE_URL HOMEPAGE COMMIT COMMIT_TIME

The fields, types and patterns below are written from winget's manifest
schemas (v1.10.0), Scoop's App Manifests wiki and SPDX 2.3's
published format, not from the generator. One line a problem; exit 1 if any.
"""
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import zipfile

import yaml

set_dir, map_path, version, release_url, homepage, commit, commit_time = sys.argv[1:8]
commit_time = int(commit_time)
problems = []
checked = 0


def check(condition, what):
    global checked
    checked += 1
    if not condition:
        problems.append(what)


def read(name):
    with open(os.path.join(set_dir, name), "rb") as published:
        return published.read()


# What the set must hold: the release's names, as docs/release.md gives them.
folder = release_url.replace("{version}", version).rstrip("/") + "/"
zip_file = f"qlookup-{version}-win32.zip"
sums_file = f"qlookup-{version}-SHA256SUMS.txt"
sbom_file = f"qlookup-{version}-win32.spdx.json"
identifier = "QuorvaneCentral.qlookup"  # the version block's company, "Quorvane Central"
manifests = f"manifests/q/QuorvaneCentral/qlookup/{version}"
expected = {zip_file, sums_file, sbom_file, "scoop/qlookup.json", f"{manifests}/{identifier}.yaml",
            f"{manifests}/{identifier}.installer.yaml", f"{manifests}/{identifier}.locale.en-US.yaml"}
present = {os.path.relpath(os.path.join(top, name), set_dir).replace(os.sep, "/")
           for top, _, names in os.walk(set_dir) for name in names}
check(present == expected, f"the set holds {sorted(present)}, not {sorted(expected)}")

zip_bytes = read(zip_file)
zip_sha256 = hashlib.sha256(zip_bytes).hexdigest()
with zipfile.ZipFile(os.path.join(set_dir, zip_file)) as archive:
    entries = archive.namelist()
    exe_sha256 = hashlib.sha256(archive.read("qlookup.exe")).hexdigest()
zip_url = folder + zip_file
commit_date = datetime.datetime.fromtimestamp(commit_time, datetime.timezone.utc).date()

# The checksum file: sha256sum's format ("<64 hex>  <name>"), every other file once.
sums = {}
for line in read(sums_file).decode("ascii").splitlines():
    found = re.fullmatch(r"([0-9a-f]{64})  (\S.*)", line)
    check(found, f"{sums_file}: a line not in sha256sum's format: {line!r}")
    if found:
        sums[found.group(2)] = found.group(1)
# Only what is uploaded beside it, so that it checks a folder of the downloads.
check(set(sums) == {zip_file, sbom_file}, f"{sums_file} lists {sorted(sums)}, not the uploads beside it")
for name, digest in sums.items():
    if name in present:
        check(hashlib.sha256(read(name)).hexdigest() == digest, f"{sums_file}: {name}'s hash is wrong")
check(subprocess.run(["sha256sum", "--quiet", "-c", sums_file], cwd=set_dir).returncode == 0,
      "sha256sum -c does not pass on the checksum file")

# winget (schemas/JSON/manifests/v1.10.0 of winget-cli).
IDENTIFIER = r"^[^\.\s\\/:\*\?\"<>\|\x01-\x1f]{1,32}(\.[^\.\s\\/:\*\?\"<>\|\x01-\x1f]{1,32}){1,7}$"
VERSION = r"^[^\\/:\*\?\"<>\|\x01-\x1f]+$"
LOCALE = r"^([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*$"
MANIFEST_VERSION = r"^(0|[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])(\.(0|[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])){2}$"
URL = r"^([Hh][Tt][Tt][Pp][Ss]?)://.+$"
winget = {}
for kind, name in (("version", f"{identifier}.yaml"), ("installer", f"{identifier}.installer.yaml"),
                   ("defaultLocale", f"{identifier}.locale.en-US.yaml")):
    path = f"{manifests}/{name}"
    if path not in present:
        continue
    text = read(path).decode("utf-8")
    first = text.splitlines()[0]
    manifest = yaml.safe_load(text)
    winget[kind] = manifest
    schema = re.fullmatch(r"# yaml-language-server: \$schema=https://aka\.ms/winget-manifest\.(\w+)\.([0-9.]+)\.schema\.json", first)
    check(schema and schema.group(1) == kind, f"{name}: its first line is {first!r}")
    check(manifest.get("ManifestType") == kind, f"{name}: ManifestType is {manifest.get('ManifestType')!r}, not {kind}")
    mv = str(manifest.get("ManifestVersion"))
    check(re.match(MANIFEST_VERSION, mv) and tuple(map(int, mv.split("."))) >= (1, 10, 0),
          f"{name}: ManifestVersion {mv!r} is not a released version from 1.10.0 on")
    check(schema and schema.group(2) == mv, f"{name}: the schema line names another version than {mv}")
    check(manifest.get("PackageIdentifier") == identifier and re.match(IDENTIFIER, identifier),
          f"{name}: PackageIdentifier is {manifest.get('PackageIdentifier')!r}")
    check(manifest.get("PackageVersion") == version and re.match(VERSION, version),
          f"{name}: PackageVersion is {manifest.get('PackageVersion')!r}")
check(len({str(m.get("ManifestVersion")) for m in winget.values()}) == 1 and len(winget) == 3,
      "the three winget manifests do not share one ManifestVersion")
if "version" in winget:
    check(winget["version"].get("DefaultLocale") == "en-US" and re.match(LOCALE, "en-US"),
          "the version manifest's DefaultLocale is not en-US")
if "installer" in winget:
    installer = winget["installer"]
    check(installer.get("InstallerType") == "zip", "InstallerType is not zip")
    check(installer.get("NestedInstallerType") == "portable", "NestedInstallerType is not portable")
    nested = installer.get("NestedInstallerFiles") or []
    check(isinstance(nested, list) and len(nested) == 1, f"NestedInstallerFiles is {nested!r}")
    for item in nested:
        check(item.get("RelativeFilePath") in entries,
              f"NestedInstallerFiles names {item.get('RelativeFilePath')!r}, which the zip does not hold")
        check(item.get("PortableCommandAlias") == "qlookup", "PortableCommandAlias is not qlookup")
    release_date = installer.get("ReleaseDate")
    check(str(release_date) == commit_date.isoformat(), f"ReleaseDate {release_date!r} is not the commit's date")
    rows = installer.get("Installers") or []
    check(len(rows) == 1, f"Installers has {len(rows)} entries, not 1")
    for row in rows:
        check(row.get("Architecture") == "x86", f"Architecture is {row.get('Architecture')!r}")
        check(row.get("InstallerUrl") == zip_url and re.match(URL, zip_url) and len(zip_url) <= 2048,
              f"InstallerUrl is {row.get('InstallerUrl')!r}, not {zip_url}")
        sha = str(row.get("InstallerSha256"))
        check(re.fullmatch(r"[A-Fa-f0-9]{64}", sha) and sha.lower() == zip_sha256,
              f"InstallerSha256 {sha} is not the zip's SHA-256 {zip_sha256}")
if "defaultLocale" in winget:
    locale = winget["defaultLocale"]
    check(locale.get("PackageLocale") == "en-US", "PackageLocale is not en-US")
    check(locale.get("Publisher") == "Quorvane Central", f"Publisher is {locale.get('Publisher')!r}")
    for field, low, high in (("Publisher", 2, 256), ("PackageName", 2, 256), ("License", 3, 512),
                             ("ShortDescription", 3, 256), ("Description", 3, 10000)):
        value = locale.get(field)
        check(isinstance(value, str) and low <= len(value) <= high, f"{field} is {value!r}")
    check(locale.get("License") == "MIT", "License is not MIT")
    check(locale.get("PackageUrl") == homepage, f"PackageUrl is {locale.get('PackageUrl')!r}")
    check("web search for the name of a file" in str(locale.get("ShortDescription")),
          "ShortDescription does not say what README.txt says")

# Scoop (its wiki's App Manifests and App Manifest Autoupdate pages).
scoop = json.loads(read("scoop/qlookup.json"))
check(scoop.get("version") == version, f"Scoop's version is {scoop.get('version')!r}")
for field in ("description", "homepage", "license", "url", "hash", "bin"):
    check(isinstance(scoop.get(field), str) and scoop.get(field), f"Scoop's {field} is {scoop.get(field)!r}")
check(scoop.get("homepage") == homepage and scoop.get("license") == "MIT", "Scoop's homepage or licence")
check(scoop.get("url") == zip_url, f"Scoop's url is {scoop.get('url')!r}")
check(str(scoop.get("hash")).lower().removeprefix("sha256:") == zip_sha256, "Scoop's hash is not the zip's")
check(scoop.get("bin") in entries, f"Scoop's bin {scoop.get('bin')!r} is not in the zip")
check(isinstance(scoop.get("checkver"), (str, dict)) and scoop.get("checkver"), "Scoop has no checkver")
autoupdate = scoop.get("autoupdate") or {}
check(autoupdate.get("url") == zip_url.replace(version, "$version"),
      f"Scoop's autoupdate url is {autoupdate.get('url')!r}")
hash_url = (autoupdate.get("hash") or {}).get("url", "")
check(hash_url.replace("$baseurl/", folder).replace("$version", version) == folder + sums_file,
      f"Scoop's autoupdate hash comes from {hash_url!r}, not the published checksum file")

# SPDX 2.3 (its document creation, package and relationship fields).
sbom = json.loads(read(sbom_file))
check(sbom.get("spdxVersion") == "SPDX-2.3" and sbom.get("dataLicense") == "CC0-1.0" and
      sbom.get("SPDXID") == "SPDXRef-DOCUMENT", "the SBOM's head fields")
namespace = sbom.get("documentNamespace", "")
check(re.match(r"^[a-z][a-z0-9+.-]*://[^#\s]+$", namespace), f"documentNamespace {namespace!r} is no URI without #")
created = (sbom.get("creationInfo") or {}).get("created", "")
check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", created) and
      created == datetime.datetime.fromtimestamp(commit_time, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
      f"created {created!r} is not the commit's time")
check((sbom.get("creationInfo") or {}).get("creators"), "the SBOM names no creator")
packages = {p.get("SPDXID"): p for p in sbom.get("packages", [])}
for spdx_id, package in packages.items():
    check(re.fullmatch(r"SPDXRef-[A-Za-z0-9.-]+", spdx_id or ""), f"SPDXID {spdx_id!r}")
    for field in ("name", "downloadLocation", "licenseDeclared", "copyrightText"):
        check(package.get(field), f"package {spdx_id} has no {field}")
    check(package.get("filesAnalyzed") is False, f"package {spdx_id} says its files were analysed")
declared = {i.get("licenseId") for i in sbom.get("hasExtractedLicensingInfos", [])}
for package in packages.values():
    for ref in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", package.get("licenseDeclared", "")):
        check(ref in declared, f"{ref} is used but not defined in hasExtractedLicensingInfos")


def checksum_of(package):
    return {c.get("algorithm"): c.get("checksumValue") for c in package.get("checksums", [])}.get("SHA256")


by_sha = {checksum_of(p): p for p in packages.values()}
check(zip_sha256 in by_sha, "no package of the SBOM carries the zip's SHA-256")
check(exe_sha256 in by_sha, "no package of the SBOM carries qlookup.exe's SHA-256")
relations = {(r.get("spdxElementId"), r.get("relationshipType"), r.get("relatedSpdxElement"))
             for r in sbom.get("relationships", [])}
for a, _, b in relations:
    check(a in packages or a == "SPDXRef-DOCUMENT", f"a relationship names {a}, which is not there")
    check(b in packages, f"a relationship names {b}, which is not there")
exe_id = by_sha.get(exe_sha256, {}).get("SPDXID")
zip_id = by_sha.get(zip_sha256, {}).get("SPDXID")
# SPDX 2.3's relationship table: "A DESCRIBES B", "A CONTAINS B" (the zip
# holds the exe), "A STATIC_LINK B" (A is statically linked to B).
check(("SPDXRef-DOCUMENT", "DESCRIBES", zip_id) in relations, "the SBOM does not describe the zip")
check((zip_id, "CONTAINS", exe_id) in relations, "the zip package does not CONTAIN the exe's")

# The components: what the link map shows from the toolchain, each file's
# Debian package as dpkg knows it, and its licence by its own copyright file.
with open(map_path, encoding="utf-8") as link_map:
    map_text = link_map.read()
linked = set(re.findall(r"^(/usr/\S+\.a)\([^()\s]+\)$", map_text, re.M))
linked |= set(re.findall(r"^LOAD (/usr/\S+\.o)$", map_text, re.M))
want = {}
for path in linked:
    owner = subprocess.run(["dpkg-query", "-S", os.path.normpath(path)], capture_output=True,
                           text=True).stdout.split(":", 1)[0]
    version_arch = subprocess.run(["dpkg-query", "-W", "-f=${Version} ${Architecture}", owner],
                                  capture_output=True, text=True).stdout.split()
    want[owner] = version_arch
check(set(want) == {"mingw-w64-i686-dev", "gcc-mingw-w64-i686-win32", "g++-mingw-w64-i686-win32"},
      f"the link map's toolchain files come from {sorted(want)}")
licences = {"mingw-w64-i686-dev": {"ZPL-2.1", "LicenseRef-public-domain"},
            "gcc-mingw-w64-i686-win32": {"GPL-3.0-or-later WITH GCC-exception-3.1"},
            "g++-mingw-w64-i686-win32": {"GPL-3.0-or-later WITH GCC-exception-3.1"}}
for owner, (owner_version, arch) in want.items():
    # purls: "+" percent-encoded in the name and the
    # version, ":" never; the deb type's qualifiers arch and distro (Debian
    # 12, bookworm), sorted.
    name, encoded = owner.replace("+", "%2B"), owner_version.replace("+", "%2B")
    locator = f"pkg:deb/debian/{name}@{encoded}?arch={arch}&distro=bookworm"
    holders = [p for p in packages.values()
               if any(r.get("referenceType") == "purl" and r.get("referenceLocator") == locator
                      for r in p.get("externalRefs", []))]
    check(holders, f"no SBOM component has the purl {locator}")
    found = set()
    for holder in holders:
        found |= set(re.split(r"\s+AND\s+", holder.get("licenseDeclared", "").replace("(", "").replace(")", "")))
        check((exe_id, "STATIC_LINK", holder["SPDXID"]) in relations,
              f"{holder['SPDXID']} is not related to the exe as STATIC_LINK")
    check(found == licences[owner], f"{owner}'s components declare {sorted(found)}, not {sorted(licences[owner])}")
components = [p for p in packages.values() if (exe_id, "STATIC_LINK", p["SPDXID"]) in relations]
check(len(components) >= 3, f"the exe is linked to {len(components)} components")

for problem in problems:
    print(f"FAIL: {problem}")
print(f"release set: {checked - len(problems)} passed, {len(problems)} failed")
sys.exit(1 if problems or checked == 0 else 0)
