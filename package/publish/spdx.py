"""The SBOM of a release, SPDX 2.3 in JSON: the zip, the exe it CONTAINS and
the toolchain's parts the exe STATIC_LINKs, each part with its Debian
package's purl; and its read-back."""
import datetime
import json
import re
import urllib.parse

from floor import contract
from publish import Problems, json_file, read_json

# The licences a component row may name, as SPDX expressions; the public-
# domain parts have no SPDX identifier, so the document defines one.
PUBLIC_DOMAIN = "LicenseRef-public-domain"
PUBLIC_DOMAIN_TEXT = ("This file has no copyright assigned and is placed in the Public Domain. "
                      "(mingw-w64's statement for its run-time start-up files.)")
LICENCES = {"MIT": "MIT", "ZPL-2.1": "ZPL-2.1", "public-domain": PUBLIC_DOMAIN,
            "GPL-3.0-or-later WITH GCC-exception-3.1": "GPL-3.0-or-later WITH GCC-exception-3.1"}


def purl_text(text):
    # Every character but the unreserved ones percent-encoded, '+' too; ':'
    # never, as purls write it (pkg:deb/debian/attr@1:2.4.47-2%2Bb1).
    return urllib.parse.quote(text, safe=":")


def purl(component):
    qualifiers = {"arch": component.architecture, "distro": component.distro}
    query = "&".join(f"{key}={urllib.parse.quote(value, safe='')}"
                     for key, value in sorted(qualifiers.items()) if value)
    return (f"pkg:deb/debian/{purl_text(component.package.lower())}"
            f"@{purl_text(component.version)}" + (f"?{query}" if query else ""))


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


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


def files(facts):
    created = datetime.datetime.fromtimestamp(facts.commit_time, datetime.timezone.utc)
    version = facts.version
    zip_id, exe_id = spdx_id("Package-zip"), spdx_id(f"Package-{contract.EXE}")
    packages = [
        {"SPDXID": zip_id, "name": facts.zip, "versionInfo": version,
         "packageFileName": facts.zip, "downloadLocation": facts.zip_url,
         "filesAnalyzed": False, "primaryPackagePurpose": "ARCHIVE",
         "checksums": [{"algorithm": "SHA256", "checksumValue": facts.zip_sha256}],
         "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
         "copyrightText": "NOASSERTION", "supplier": f"Organization: {facts.publisher}"},
        {"SPDXID": exe_id, "name": contract.PRODUCT, "versionInfo": version, "packageFileName": contract.EXE,
         "downloadLocation": facts.zip_url, "filesAnalyzed": False,
         "primaryPackagePurpose": "APPLICATION", "homepage": facts.homepage,
         "sourceInfo": f"built from commit {facts.commit}",
         "checksums": [{"algorithm": "SHA256", "checksumValue": facts.exe_sha256}],
         "licenseConcluded": "NOASSERTION", "licenseDeclared": "MIT",
         "copyrightText": "NOASSERTION", "supplier": f"Organization: {facts.publisher}"},
    ]
    relationships = [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": zip_id},
        {"spdxElementId": zip_id, "relationshipType": "CONTAINS", "relatedSpdxElement": exe_id},
    ]
    uses_public_domain = False
    for component in facts.components:
        identifier = spdx_id(f"Package-{component.package}-{component.component}")
        # A licence the table does not name stands as written: the read-back
        # holds it against the SPDX list.
        licences = [LICENCES.get(licence, licence) for licence in component.licences]
        uses_public_domain |= PUBLIC_DOMAIN in licences
        expression = " AND ".join(f"({licence})" if " " in licence and len(licences) > 1 else licence
                                  for licence in licences)
        packages.append({
            "SPDXID": identifier, "name": component.component, "versionInfo": component.version,
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False, "primaryPackagePurpose": "LIBRARY",
            "sourceInfo": f"linked from {', '.join(component.files)} of Debian's {component.package}",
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
        "name": f"{contract.PRODUCT}-{version}-win32",
        # One namespace per document: the signed and the unsigned zip of a
        # commit are two documents, told apart by what they describe.
        "documentNamespace": f"{facts.folder}{contract.sbom_name(version)}/{facts.zip_sha256}",
        "creationInfo": {"created": f"{created:%Y-%m-%dT%H:%M:%SZ}",
                         "creators": [f"Organization: {facts.publisher}", "Tool: qlookup-release"]},
        "packages": packages,
        "relationships": relationships,
    }
    if uses_public_domain:
        document["hasExtractedLicensingInfos"] = [
            {"licenseId": PUBLIC_DOMAIN, "name": "public domain", "extractedText": PUBLIC_DOMAIN_TEXT}]
    return {contract.sbom_name(version): json_file(document)}


def problems(files, facts):
    path = contract.sbom_name(facts.version)
    sbom, problem = read_json(files, path)
    if problem:
        return [problem]
    found = Problems()
    found.check(sbom.get("spdxVersion") == "SPDX-2.3", f"{path}: spdxVersion")
    found.check(facts.zip_sha256 in str(sbom.get("documentNamespace")), f"{path}: documentNamespace is not this zip's")
    sums_of = {package.get("SPDXID"): {c.get("checksumValue") for c in package.get("checksums", [])}
               for package in sbom.get("packages", [])}
    found.check(any(facts.zip_sha256 in sums for sums in sums_of.values()) and
                any(facts.exe_sha256 in sums for sums in sums_of.values()),
                f"{path}: no package carries the zip's or the exe's SHA-256")
    found.extend(identifier_problems(sbom, path))
    found.extend(licence_problems(sbom, path))
    locators = [ref.get("referenceLocator") for package in sbom.get("packages", [])
                for ref in package.get("externalRefs", []) if ref.get("referenceType") == "purl"]
    parsed = [parse_purl(locator) for locator in locators]
    for component in facts.components:
        wanted = ("pkg", "deb", "debian", component.package, component.version,
                  {"arch": component.architecture, "distro": component.distro})
        found.check(wanted in parsed, f"{path}: no purl reads back as {component.package} {component.version}")
    return found


def identifier_problems(sbom, path):
    """SPDX 2.3: every SPDXID is SPDXRef- and letters, digits, "." and "-",
    and names one element of the document."""
    found, seen = [], set()
    for element in [sbom] + list(sbom.get("packages", [])):
        identifier = str(element.get("SPDXID"))
        if not re.fullmatch(r"SPDXRef-[A-Za-z0-9.-]+", identifier):
            found.append(f"{path}: the SPDXID {identifier!r} is not SPDXRef- and letters, digits, '.' or '-'")
        elif identifier in seen:
            found.append(f"{path}: two elements have the SPDXID {identifier}: give the components "
                         "names that differ in more than punctuation")
        seen.add(identifier)
    return found


# Debian's copies of the SPDX licence and exception lists.
SPDX_LISTS = {"licences": "/usr/share/nodejs/spdx-license-ids/index.json",
              "exceptions": "/usr/share/nodejs/spdx-exceptions/index.json"}


def spdx_list(kind):
    try:
        with open(SPDX_LISTS[kind], encoding="utf-8") as text:
            return set(json.load(text))
    except (OSError, ValueError):
        return None


def licence_problems(sbom, path):
    """Every licence of the document is one the SPDX list knows, an
    exception after WITH one of its exceptions, or a LicenseRef- the
    document defines."""
    licences, exceptions = spdx_list("licences"), spdx_list("exceptions")
    if licences is None or exceptions is None:
        return [f"{path}: the SPDX licence list is not installed here ({SPDX_LISTS['licences']}): "
                "scripts/install-deps --release"]
    defined = {info.get("licenseId") for info in sbom.get("hasExtractedLicensingInfos", [])}
    found = []
    for package in sbom.get("packages", []):
        for field in ("licenseDeclared", "licenseConcluded"):
            words = re.findall(r"[^\s()]+", str(package.get(field, "")))
            for before, word in zip([None] + words, words):
                known = (word in exceptions if before == "WITH" else
                         word in ("AND", "OR", "WITH", "NOASSERTION", "NONE") or word in licences or
                         (word.startswith("LicenseRef-") and word in defined))
                if not known:
                    found.append(f"{path}: {package.get('SPDXID')}'s {field} names {word!r}, which the SPDX "
                                 "list does not know" + (" as an exception" if before == "WITH" else ""))
    return found
