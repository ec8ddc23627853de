"""README.txt's build facts, read as hostile: the engine and host, the
commit and the toolchain, from the lines the contract's table writes."""
import re

from floor import contract
from floor.refusals import bad_zip, hidden, shown

from check.entries import MAX_README

MAX_FIELD = 512  # README.txt's lines that name what the release was built from
MAX_TOOLCHAIN = 8


def checked_line(field, line, value):
    if len(line) > MAX_FIELD:
        raise bad_zip(f"README.txt's {field.what} line is {len(line)} characters long, far more "
                      f"than a release's: \"{shown(line)}\"")
    if hidden(value):
        raise bad_zip(f"README.txt's {field.what} line holds control characters, refused: "
                      f"\"{shown(value)}\"")


def read_readme(files):
    """{"engine id", "host", "commit", "toolchain": package -> version,
    "signature": what its signature lines claim (contract.read_signature_claims)}."""
    data = files["README.txt"]
    if len(data) > MAX_README:
        raise bad_zip(f"README.txt is {len(data)} bytes, far more than a release's")
    try:
        text = data.decode("utf-8").replace("\r\n", "\n")
    except UnicodeDecodeError:
        raise bad_zip("README.txt is not UTF-8 text")
    fields = contract.read_fields(text, checked_line)
    for field in contract.FIELDS:
        if field.what not in fields:
            raise bad_zip(f"README.txt does not say which {field.what} the release was built with")
    engine_id, host = fields["engine and host"]["engine_id"], fields["engine and host"]["host"]
    commit = fields["commit"]["commit"].strip()
    print(f"README.txt: commit {shown(commit)}, engine {shown(engine_id)} on {shown(host)}")
    if not re.fullmatch(r"[0-9a-f]{40}", commit):
        raise bad_zip(f"README.txt names no commit that can be rebuilt: \"{shown(commit)}\"")
    if not re.fullmatch(r"[A-Za-z0-9_-]+(:[A-Za-z0-9_-]+)?", engine_id) or \
            not re.fullmatch(r"[A-Za-z0-9.-]+", host):
        raise bad_zip(f"README.txt names an engine id or host that no build accepts: "
                      f"\"{shown(engine_id)}\" on \"{shown(host)}\"")
    entries = fields["toolchain"]["toolchain"].split(", ")
    if len(entries) > MAX_TOOLCHAIN:
        raise bad_zip(f"README.txt's toolchain line names {len(entries)} packages; a release names "
                      f"{len(contract.toolchain_pins())}")
    toolchain, pinned = {}, contract.toolchain_pins()
    for entry in entries:
        package, _, version = entry.partition("=")
        # Debian's version form: an epoch, a version that starts with a digit, a revision.
        if not re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", package) or \
                not re.fullmatch(r"([0-9]+:)?[0-9][A-Za-z0-9.+~]*(-[A-Za-z0-9.+~]+)*", version):
            raise bad_zip(f"README.txt's toolchain line is not package=version: \"{shown(entry)}\"")
        if package in toolchain:
            raise bad_zip(f"README.txt's toolchain line names {package} twice")
        # The zip, the thing under suspicion, names no package of its own for the root.
        if package not in pinned:
            raise bad_zip(f"README.txt's toolchain line names {package}, which is no package of the "
                          f"toolchain ({', '.join(pinned)})")
        toolchain[package] = version
    return {"engine id": engine_id, "host": host, "commit": commit, "toolchain": toolchain,
            "signature": contract.read_signature_claims(text)}
