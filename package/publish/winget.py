"""winget's three manifests (version, installer, default locale) of a
portable zip, as winget-pkgs takes them, and their read-back with a YAML
reader (PyYAML, as winget's YamlDotNet reads the same documents)."""
import datetime
import json
import re

from floor import contract
from publish import Problems

# winget-pkgs takes this schema version; wingetcreate writes it too.
MANIFEST_VERSION = "1.10.0"
# The defaultLocale schema's bounds (manifest.defaultLocale.1.10.0.json),
# in characters, for the fields the release fills.
LENGTHS = {"Publisher": (2, 256), "PackageName": (2, 256), "PackageUrl": (0, 2048), "License": (3, 512),
           "ShortDescription": (3, 256), "Description": (3, 10000), "Moniker": (1, 40)}
SCHEMA = "https://aka.ms/winget-manifest.{}.{}.schema.json"
LOCALE = "en-US"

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
    head = f"# yaml-language-server: $schema={SCHEMA.format(manifest_type, MANIFEST_VERSION)}\n\n"
    document = {**document, "ManifestType": manifest_type, "ManifestVersion": MANIFEST_VERSION}
    return (head + "".join(f"{line}\n" for line in yaml_lines(document))).encode("utf-8")


def documents(facts):
    """The three manifests as documents: relative path -> (type, fields)."""
    identifier, version = facts.identifier, facts.version
    publisher_part, package_part = identifier.split(".", 1)
    folder = f"manifests/{publisher_part[0].lower()}/{publisher_part}/{package_part}/{version}"
    release_date = datetime.datetime.fromtimestamp(facts.commit_time, datetime.timezone.utc).date()
    common = {"PackageIdentifier": identifier, "PackageVersion": version}
    return {
        f"{folder}/{identifier}.yaml": ("version", {**common, "DefaultLocale": LOCALE}),
        f"{folder}/{identifier}.installer.yaml": ("installer", {
            **common,
            "InstallerType": "zip",
            "NestedInstallerType": "portable",
            "NestedInstallerFiles": [{"RelativeFilePath": contract.EXE, "PortableCommandAlias": contract.PRODUCT}],
            "ReleaseDate": release_date,
            "Installers": [{"Architecture": "x86", "InstallerUrl": facts.zip_url,
                            "InstallerSha256": facts.zip_sha256.upper()}],
        }),
        f"{folder}/{identifier}.locale.{LOCALE}.yaml": ("defaultLocale", {
            **common,
            "PackageLocale": LOCALE,
            "Publisher": facts.publisher,
            "PackageName": contract.PRODUCT,
            "PackageUrl": facts.homepage,
            "License": "MIT",
            "ShortDescription": facts.short_description,
            "Description": facts.description,
            "Moniker": contract.PRODUCT,
        }),
    }


def files(facts):
    return {path: yaml_file(kind, fields) for path, (kind, fields) in documents(facts).items()}


def problems(files, facts):
    import yaml  # Debian's python3-yaml; only the release needs it

    found = Problems()
    for path, (kind, fields) in documents(facts).items():
        try:
            document = yaml.safe_load(files[path].decode("utf-8"))
        except (KeyError, UnicodeDecodeError, yaml.YAMLError) as error:
            found.append(f"{path} does not read as YAML ({' '.join(str(error).split())[:160]})")
            continue
        wanted = {**fields, "ManifestType": kind, "ManifestVersion": MANIFEST_VERSION}
        found.check(document == wanted, f"{path} reads back as other values than it was written from")
        if not isinstance(document, dict):
            continue
        found.check(document.get("PackageVersion") == facts.version, f"{path}: PackageVersion is not {facts.version}")
        found.check(document.get("PackageIdentifier") == facts.identifier, f"{path}: PackageIdentifier")
        if kind == "installer":
            rows = document.get("Installers") or [{}]
            found.check(rows[0].get("InstallerUrl") == facts.zip_url, f"{path}: InstallerUrl is not {facts.zip_url}")
            found.check(str(rows[0].get("InstallerSha256")).lower() == facts.zip_sha256,
                        f"{path}: InstallerSha256 is not the zip's")
        if kind == "defaultLocale":
            found.check(document.get("PackageUrl") == facts.homepage, f"{path}: PackageUrl is not the homepage")
            found.check(document.get("Publisher") == facts.publisher, f"{path}: Publisher")
            for field, (shortest, longest) in LENGTHS.items():
                length = len(str(document.get(field, "")))
                found.check(shortest <= length <= longest,
                            f"{path}: {field} is {length} characters long, and winget takes {shortest} to "
                            f"{longest}: change what it is made from")
    return found
