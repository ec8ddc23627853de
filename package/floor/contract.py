"""What the packer, the release set and verify-release agree on: the
release's file names, the zip's entries and their order, README.txt's
build-fact lines (one table that writes them and reads them back), and the
toolchain a release is built with (toolchain.txt beside this file).

A zip made by any release must stay readable here: the lines of FIELDS
keep their wording, wherever README.txt puts them.
"""
import os
import re
import time
from dataclasses import dataclass

PRODUCT = "qlookup"
EXE = "qlookup.exe"
# The zip's entries, in the order they are packed.
ENTRIES = (EXE, "README.txt", "LICENSE.txt", "SHA256SUMS")
SUMMED = ENTRIES[:3]  # what SHA256SUMS lists, in that order
SCOOP_MANIFEST = "scoop/qlookup.json"
# Off GitHub: the file Scoop's checkver reads, beside the versions' folders.
LATEST = "qlookup-latest.txt"
PINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "toolchain.txt")


def zip_name(version):
    return f"{PRODUCT}-{version}-win32.zip"


def sums_name(version):
    return f"{PRODUCT}-{version}-SHA256SUMS.txt"


def sbom_name(version):
    return f"{PRODUCT}-{version}-win32.spdx.json"


def toolchain_pins(path=PINS):
    """The pinned toolchain: package -> version, in the file's order."""
    pins = {}
    with open(path, encoding="utf-8") as text:
        for line in text:
            line = line.strip()
            if line and not line.startswith("#"):
                package, _, version = line.partition("=")
                pins[package] = version
    return pins


@dataclass(frozen=True)
class Field:
    """One line of README.txt that names what the release was built from.
    The line is format filled in; read back, it is a line that starts with
    the text before format's first value, and the values are what stands
    where format has them."""
    what: str
    format: str

    @property
    def start(self):
        return self.format[:self.format.index("{")]

    def pattern(self):
        """The values as named groups, the rest as it stands."""
        rest = self.format[len(self.start):]
        return "".join(f"(?P<{piece[1:-1]}>.*)" if piece.startswith("{") else re.escape(piece)
                       for piece in re.split(r"(\{[a-z_]+\})", rest) if piece)

    def line(self, values):
        return self.format.format(**values)


FIELDS = (
    Field("engine and host", "This copy searches with the custom-search engine {engine_id} on {host}."),
    Field("commit", "It was built from commit {commit}"),
    Field("toolchain", "with {toolchain}."),
)


SIGNATURE_CLAIMS = (("subject", "qlookup.exe is signed by: "),
                    ("sha256", "Its certificate's SHA-256 fingerprint: "),
                    ("sha1", "and SHA-1 thumbprint (as Windows shows it): "))
UNSIGNED_CLAIM = "qlookup.exe is not signed:"
TIMESTAMP_CLAIMS = {"The signature is timestamped:": True, "The signature is not timestamped:": False}


def signature_lines(facts):
    """README.txt's lines on the signature: its signer and thumbprints (as
    sign.py's facts give them), or that there is none."""
    if facts is None:
        return (f"{UNSIGNED_CLAIM} Windows shows its publisher as unknown. The\n"
                "checksums below show that the files are the ones that were packed.")
    when = time.strftime("%Y-%m-%d", time.gmtime(facts["not after"]))
    lines = "".join(f"{start}{facts[key]}\n" for key, start in SIGNATURE_CLAIMS)
    if facts["timestamped"]:
        return lines + "The signature is timestamped: it stays valid after the certificate expires."
    return lines + f"The signature is not timestamped: it is valid until the certificate expires on {when}."


def read_signature_claims(text):
    """What README.txt's signature lines (signature_lines) claim: None where
    it says it is not signed; else {"subject", "sha256", "sha1" (each None
    where no line says it), "timestamped" (True, False or None)}; {} where
    it says neither."""
    lines = text.split("\n")
    if any(line.startswith(UNSIGNED_CLAIM) for line in lines):
        return None
    claims = {}
    for key, start in SIGNATURE_CLAIMS:
        claims[key] = next((line[len(start):] for line in lines if line.startswith(start)), None)
    claims["timestamped"] = next((value for line in lines for start, value in TIMESTAMP_CLAIMS.items()
                                  if line.startswith(start)), None)
    return claims if any(value is not None for value in claims.values()) else {}


def build_facts(values, signature_facts):
    """README.txt's build facts, the text that stands for @BUILD_FACTS@:
    the FIELDS lines filled from values, then the signature's lines."""
    return "\n".join([field.line(values) for field in FIELDS] + [signature_lines(signature_facts)])


def read_fields(text, check=lambda field, line, value: None):
    """FIELDS read back from README.txt's text: the values of each field,
    from the first line that starts as the field does and reads as it.
    check(field, line, value) sees each such line before any pattern does,
    and raises for one it refuses (one past its bound, say)."""
    found = {}
    for line in text.split("\n"):
        for field in FIELDS:
            if field.what in found or not line.startswith(field.start):
                continue
            value = line[len(field.start):]
            check(field, line, value)
            matched = re.fullmatch(field.pattern(), value)
            if matched:
                found[field.what] = matched.groupdict()
    return found
