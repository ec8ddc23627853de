#!/usr/bin/env python3
"""Checks a release zip against the source it names (scripts/verify-release).

    verify_release.py ZIP [--source REPO] [--cafile PEM] [--trust REF]... [--keep DIR]
                      [--in-root | --host] [--root DIR] [--mirror URL|FILE]

--keep DIR leaves in DIR what the check made (the clone, its build, the
rebuilt zip) to look at; a later check reads nothing from it, and builds
afresh.
Where the toolchain README.txt names is not installed here at exactly
those versions, or this is not Debian 12, the build runs in a Debian 12
root made afresh for each check that holds exactly those versions
(debian_root.py); --root DIR keeps the packages it is made from for later
checks, --mirror names where they come from.

The zip comes from a download and is read as hostile: what it says is shown,
with control characters escaped, and never obeyed. In this order:

1. The zip's directory, before any entry is read: its end record naming a
   few entries in a small directory, no entry or total far
   larger than a release, nothing encrypted or in a compression method that
   cannot be read, and exactly the release's four entries, stored, by plain
   names, once each, in the release's order.
2. The entries, read within those sizes and against their CRCs; SHA256SUMS,
   one line for each of the other three.
3. README.txt's fields: the engine, the host, the commit, the toolchain,
   each line bounded before it is read. A field that holds a control
   character is refused.
4. qlookup.exe's signature, before any tool sees it: one WIN_CERTIFICATE
   ending the file (pe_layout.py), one signer and no unauthenticated
   attribute but an RFC 3161 timestamp (signature.py); made over this very
   file, by the certificate it names, with a timestamp that verifies. Only
   that signer is named.
5. The commit: it must be on a ref the user vouches for, the source's main
   branch by default, more with --trust (exact ref names).
   Only then is it checked out, and its build runs: the package target of
   that commit, with the zip's signature attached instead of a new one.
6. The two zips are compared byte for byte; where they differ, this says
   where, entry by entry. With --cafile the signature must verify against
   it; without, the signer's trust is reported and decides nothing.

Exit 0: the zip is the release that commit makes. 1: it is not, or its
signature is not the one asked for. 2: it cannot be checked.
"""
import argparse
import collections
import fcntl
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unicodedata
import zipfile

import debian_root
import pe_layout
import sign
import signature
from make_zip import installed_version

NAMES = ["qlookup.exe", "README.txt", "LICENSE.txt", "SHA256SUMS"]
MAX_ENTRY = 16 << 20  # a release is well under 1 MiB
MAX_ZIP = 4 * MAX_ENTRY
MAX_ENTRIES = 16  # a release has four; a few more are named, not read
MAX_DIRECTORY = 64 << 10
MAX_README = 64 << 10
MAX_FIELD = 512  # README.txt's lines that name what the release was built from
MAX_TOOLCHAIN = 8
# What each entry's format needs, checked on the sizes the directory declares
# before an entry is read or split: SHA256SUMS is three short lines, the
# exe some 90 KiB with its signature, LICENSE.txt the licences' texts.
ENTRY_BOUNDS = {"qlookup.exe": 4 << 20, "README.txt": MAX_README, "LICENSE.txt": 1 << 20,
                "SHA256SUMS": 1024}
# Only main: release tags are made on it (scripts/release), and a fork's tags
# land in refs/tags/ too once fetched.
TRUSTED_REFS = ("refs/heads/main",)
zip_name = "the zip"


class Refused(Exception):
    def __init__(self, code, *lines):
        super().__init__(lines[0])
        self.code, self.lines = code, lines


# Nothing printable stands for these: control and format characters (escape
# sequences, bidirectional overrides), line and paragraph separators,
# surrogates (a path's bytes that are not UTF-8), private-use and unassigned
# code points.
HIDDEN = ("Cc", "Cf", "Zl", "Zp", "Cs", "Co", "Cn")
SHOWN_LENGTH = 160  # a value is printed cut to this, with its length
MAX_PROBLEMS = 8


def shown(text, limit=SHOWN_LENGTH):
    """Text from the zip or the command line as it may be printed: every
    character that prints as nothing or as something else escaped, runs of
    blanks counted (a padded line cannot pass for a line of its own), and
    the whole cut to limit characters, saying how long it was."""
    def escape(ch):
        if unicodedata.category(ch) in HIDDEN:
            code = ord(ch)
            return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 \
                else f"\\U{code:08x}"
        return ch
    cut = text[:limit]
    out = re.sub(r" {4,}", lambda blanks: f"<{len(blanks.group())} blanks>", "".join(map(escape, cut)))
    return out if len(text) <= limit else f"{out}... ({len(text)} characters)"


def bad_input(problem):
    return Refused(2, f"{zip_name}: {problem}")


def differs(*problems):
    if len(problems) > MAX_PROBLEMS:
        problems = problems[:MAX_PROBLEMS] + ("and more problems",)
    return Refused(1, *problems)


def end_record(path, size):
    """The zip's end of central directory record, read before anything else
    of it: (entries, directory size). A release has four entries in a small
    directory; a zip that claims more is refused before it is read."""
    with open(path, "rb") as given:
        given.seek(max(0, size - (22 + 0xFFFF)))
        tail = given.read()
    at = tail.rfind(b"PK\x05\x06")
    if at < 0 or len(tail) - at < 22:
        raise bad_input("is not a zip, or is truncated (it has no end of central directory record)")
    disk, start_disk, here, total, directory_size, _ = struct.unpack_from("<HHHHII", tail, at + 4)
    if total == 0xFFFF or directory_size == 0xFFFFFFFF or (at >= 20 and tail[at - 20:at - 16] == b"PK\x06\x07"):
        raise bad_input("is a Zip64 archive, which no release is")
    if disk or start_disk or here != total:
        raise bad_input("spans several disks, which no release does")
    if total > MAX_ENTRIES or directory_size > MAX_DIRECTORY:
        raise bad_input(f"declares {total} entries in a directory of {directory_size} bytes; a release "
                        f"has {len(NAMES)}")
    return total, directory_size


def read_zip(path):
    """The zip's directory checked, then its entries read: name -> bytes,
    and the ZipInfo list."""
    if not os.path.exists(path):
        raise bad_input("no such file")
    if os.path.isdir(path):
        raise bad_input("is a folder, not a zip")
    size = os.path.getsize(path)
    if size == 0:
        raise bad_input("is empty")
    if size > MAX_ZIP:
        raise bad_input(f"is {size} bytes, far larger than a release can be")
    end_record(path, size)
    try:
        archive = zipfile.ZipFile(path)
        entries = archive.infolist()
    except (zipfile.BadZipFile, OSError, EOFError, ValueError, NotImplementedError) as error:
        raise bad_input(f"is not a zip, or is truncated ({error})")
    total = 0
    for entry in entries:
        name = shown(entry.filename)
        if entry.file_size > MAX_ENTRY:
            raise bad_input(f"{name} declares {entry.file_size} bytes, far more than a release's "
                            f"entry can be (at most {MAX_ENTRY})")
        bound = ENTRY_BOUNDS.get(entry.filename)
        if bound is not None and entry.file_size > bound:
            raise bad_input(f"{name} declares {entry.file_size} bytes; a release's {name} is at most "
                            f"{bound}, so it is not read")
        total += entry.file_size
        if entry.flag_bits & 0x1:
            raise bad_input(f"{name} is encrypted, which no release is: it cannot be checked")
        if entry.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2,
                                       zipfile.ZIP_LZMA):
            raise bad_input(f"{name} is packed with compression method {entry.compress_type}, "
                            "which cannot be read")
    if total > MAX_ENTRY:
        raise bad_input(f"its entries declare {total} bytes in all, far more than a release holds")

    problems = []
    names = [entry.filename for entry in entries]
    for name in names:
        if re.search(r"[/\\:]", name) or name in (".", ".."):
            problems.append(f"the zip holds {shown(name)}, a name with a folder or a drive in it: "
                            "unpacked, it lands elsewhere or over another file")
    counted = collections.Counter(name.casefold() for name in names)
    for folded, count in counted.items():
        if count > 1:
            same = sorted({shown(name) for name in names if name.casefold() == folded})
            problems.append(f"the zip holds {' and '.join(same) if len(same) > 1 else same[0]} "
                            f"{count} times: an unpacker writes one of them, which may not be "
                            "the one checked")
    for name in dict.fromkeys(names):
        if name not in NAMES and not re.search(r"[/\\:]", name) and counted[name.casefold()] == 1:
            problems.append(f"the zip holds {shown(name)}, which the release does not have")
    for name in NAMES:
        if name not in names:
            problems.append(f"the zip lacks {name}, which the release has")
    if not problems and names != NAMES:
        problems.append(f"the zip's entries are in the order {', '.join(names)}; the release's "
                        f"are {', '.join(NAMES)}")
    for entry in entries:
        if entry.compress_type != zipfile.ZIP_STORED and entry.filename in NAMES:
            problems.append(f"{entry.filename} is compressed (method {entry.compress_type}), where "
                            "the release stores every entry as it is")
    if problems:
        raise differs(*problems)

    files = {}
    for entry in entries:
        try:
            with archive.open(entry) as member:
                files[entry.filename] = member.read(MAX_ENTRY + 1)
        except zipfile.BadZipFile as error:
            if "CRC" in str(error):
                raise bad_input(f"{entry.filename}'s bytes do not match its CRC-32: the zip is damaged")
            raise bad_input(f"{entry.filename} cannot be read: {shown(str(error))}")
        except (OSError, EOFError, ValueError, NotImplementedError) as error:
            raise bad_input(f"{entry.filename} cannot be read: {shown(str(error))}")
    return files, entries


def check_sums(files):
    text = files["SHA256SUMS"].decode("ascii", "replace")
    listed, problems = {}, []
    for number, line in enumerate(text.splitlines(), 1):
        if len(problems) > MAX_PROBLEMS:
            break  # differs() names eight; the rest are not even made
        found = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
        if not found:
            problems.append(f"SHA256SUMS line {number} is not a checksum and a name: \"{shown(line)}\"")
            continue
        digest, name = found.groups()
        if name in listed:
            problems.append(f"SHA256SUMS lists {shown(name)} twice")
        listed[name] = digest
    if not problems and list(listed) != NAMES[:3]:
        problems.append(f"SHA256SUMS lists {', '.join(map(shown, listed))}; the release lists "
                        f"{', '.join(NAMES[:3])}")
    for name in NAMES[:3]:
        if name in listed and hashlib.sha256(files[name]).hexdigest() != listed[name]:
            problems.append(f"SHA256SUMS: {name} does not have the checksum listed for it")
    if problems:
        raise differs(*problems)
    print("SHA256SUMS: the three files have the checksums listed")


def read_readme(files):
    data = files["README.txt"]
    if len(data) > MAX_README:
        raise bad_input(f"README.txt is {len(data)} bytes, far more than a release's")
    try:
        text = data.decode("utf-8").replace("\r\n", "\n")
    except UnicodeDecodeError:
        raise bad_input("README.txt is not UTF-8 text")
    # Each field is the rest of a line that starts so, its length bounded
    # before any pattern sees it: no README.txt makes a pattern slow.
    wanted = {
        "engine and host": ("This copy searches with the custom-search engine ", r"(.*) on (.*)\."),
        "commit": ("It was built from commit ", r"(.*)"),
        "toolchain": ("with ", r"(.*)\."),
    }
    fields = {}
    for line in text.split("\n"):
        for what, (start, pattern) in wanted.items():
            if what in fields or not line.startswith(start):
                continue
            value = line[len(start):]
            if len(line) > MAX_FIELD:
                raise bad_input(f"README.txt's {what} line is {len(line)} characters long, far more "
                                f"than a release's: \"{shown(line)}\"")
            if any(unicodedata.category(ch) in HIDDEN for ch in value):
                raise bad_input(f"README.txt's {what} line holds control characters, refused: "
                                f"\"{shown(value)}\"")
            found = re.fullmatch(pattern, value)
            if found:
                fields[what] = found.groups()
    for what in wanted:
        if what not in fields:
            raise bad_input(f"README.txt does not say which {what} the release was built with")
    engine_id, host = fields["engine and host"]
    commit = fields["commit"][0].strip()
    print(f"README.txt: commit {shown(commit)}, engine {shown(engine_id)} on {shown(host)}")
    if not re.fullmatch(r"[0-9a-f]{40}", commit):
        raise bad_input(f"README.txt names no commit that can be rebuilt: \"{shown(commit)}\"")
    if not re.fullmatch(r"[A-Za-z0-9_-]+(:[A-Za-z0-9_-]+)?", engine_id) or \
            not re.fullmatch(r"[A-Za-z0-9.-]+", host):
        raise bad_input(f"README.txt names an engine id or host that no build accepts: "
                        f"\"{shown(engine_id)}\" on \"{shown(host)}\"")
    entries = fields["toolchain"][0].split(", ")
    if len(entries) > MAX_TOOLCHAIN:
        raise bad_input(f"README.txt's toolchain line names {len(entries)} packages; a release names 3")
    toolchain = {}
    for entry in entries:
        package, _, version = entry.partition("=")
        if not re.fullmatch(r"[a-z0-9+.-]+", package) or not re.fullmatch(r"[A-Za-z0-9+.:~-]+", version):
            raise bad_input(f"README.txt's toolchain line is not package=version: \"{shown(entry)}\"")
        if package in toolchain:
            raise bad_input(f"README.txt's toolchain line names {package} twice")
        toolchain[package] = version
    return {"engine id": engine_id, "host": host, "commit": commit, "toolchain": toolchain}


def certificate_facts(der):
    """Subject and thumbprints of a certificate (DER)."""
    with tempfile.NamedTemporaryFile("wb", suffix=".der") as certificate_file:
        certificate_file.write(der)
        certificate_file.flush()
        subject = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", certificate_file.name,
                                  "-noout", "-subject", "-nameopt", "RFC2253"],
                                 capture_output=True, text=True).stdout.partition("=")[2].strip()
    return {"subject": subject, "sha256": hashlib.sha256(der).hexdigest().upper(),
            "sha1": hashlib.sha1(der).hexdigest().upper()}


def read_signature(exe, cafile, tsa_cafile):
    """The zip's signature checked, against the zip's own qlookup.exe: (DER
    or None, the signer's facts). The signer is named as vouched for only
    when that very certificate chains to the anchors (cafile, or the
    system's); a timestamp counts only when its signer chains, for time
    stamping, to tsa_cafile, cafile or the system's anchors."""
    try:
        layout = pe_layout.Layout(exe)
    except pe_layout.PEError as error:
        raise bad_input(f"qlookup.exe is not a PE file: {error}")
    try:
        der = layout.signature()
    except pe_layout.PEError as error:
        raise differs(f"qlookup.exe's signature is not in the form a release has: {error}")
    if der is None:
        print("signature: none, the zip's qlookup.exe is not signed")
        return None, None
    try:
        found = signature.examine(der, exe)
    except signature.NotOfThisFile as error:
        raise differs(f"FAILED: the signature is not of this file: {error}")
    except signature.SignatureError as error:
        raise differs(f"qlookup.exe's signature is not one a release has: {error}")
    anchors = cafile or sign.SYSTEM_BUNDLE
    tsa_anchors = tsa_cafile or cafile or sign.SYSTEM_BUNDLE
    stamp = found["timestamp"]
    stamped, stamp_reason = signature.chains(stamp["signer"], stamp["chain"], tsa_anchors, "timestampsign",
                                             stamp["time"]) if stamp else (False, "")
    # A timestamp that counts moves the time the certificate must be valid at.
    vouched, reason = signature.chains(found["signer"], found["chain"], anchors, "any",
                                       stamp["time"] if stamped else None)
    facts = certificate_facts(found["signer"])
    facts.update(timestamped=stamped, vouched=vouched, serial=signature.serial_number(found["signer"]))
    named = shown(anchors if cafile else "the system's trust anchors")
    if vouched:
        print(f"signature: of this qlookup.exe, signed by {shown(facts['subject'])}, whose certificate "
              f"chains to {named}")
    else:
        print(f"signature: of this qlookup.exe, by a certificate that names itself "
              f"{shown(facts['subject'])}; that name is its own claim and nobody vouches for it: it does "
              f"not chain to {named} ({shown(reason)})")
    print(f"  certificate SHA-256 {facts['sha256']}")
    print(f"  certificate SHA-1   {facts['sha1']} (the thumbprint Windows shows)")
    for issuer in found["chain"][:MAX_PROBLEMS]:
        print(f"  issued by {shown(certificate_facts(issuer)['subject'])}")
    tsa_named = shown(tsa_anchors if tsa_cafile or cafile else "the system's trust anchors")
    if stamped:
        print(f"  timestamped, and the timestamp verifies: {stamp['time']:%Y-%m-%d %H:%M:%S} UTC, by "
              f"{shown(certificate_facts(stamp['signer'])['subject'])}, which chains to {tsa_named} for time "
              "stamping")
    elif stamp:
        print(f"  it holds a timestamp by {shown(certificate_facts(stamp['signer'])['subject'])} that does "
              f"not chain to {tsa_named} for time stamping ({shown(stamp_reason)}): it does not count, so "
              "the signature is valid only while the certificate is")
    else:
        print("  not timestamped: valid only while the certificate is")
    if cafile and not vouched:
        raise differs(f"FAILED: its signature does not verify against {shown(cafile)}, which you named "
                      "with --cafile: its signer's certificate does not chain to it")
    if stamp and not stamped and (cafile or tsa_cafile):
        raise differs(f"FAILED: its timestamp's signer does not chain to {tsa_named}, which you named: "
                      "the timestamp is anyone's")
    return der, facts


# git as this check runs it: nothing of the caller's git environment (GIT_DIR,
# GIT_WORK_TREE, ...), no replace refs, no grafts, no hooks.
GIT_ENV = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
GIT_ENV.update(GIT_NO_REPLACE_OBJECTS="1", GIT_GRAFT_FILE=os.devnull, GIT_CONFIG_NOSYSTEM="1",
               GIT_TERMINAL_PROMPT="0")
GIT = ["git", "--no-replace-objects", "-c", f"core.hooksPath={os.devnull}"]


def git(source, *arguments):
    return subprocess.run([*GIT, "-C", source, *arguments], capture_output=True, text=True, env=GIT_ENV)


def check_trust(source, trusted):
    """--trust names exact refs; one that is no ref of the source is an error."""
    for ref in trusted:
        if not ref.startswith("refs/") or \
                git(source, "show-ref", "--verify", "--quiet", "--", ref).returncode != 0:
            raise Refused(2, f"--trust {shown(ref)} names no ref of {shown(source)}: give a full ref "
                             "name, such as refs/heads/NAME or refs/tags/NAME")


def check_commit(source, commit, trusted):
    """The commit must be on a ref the user vouches for."""
    if git(source, "cat-file", "-e", commit + "^{commit}").returncode != 0:
        raise bad_input(f"commit {commit} is not in {shown(source)}: fetch the branch it was released "
                        "from first")
    for ref in (*TRUSTED_REFS, *trusted):
        if git(source, "show-ref", "--verify", "--quiet", "--", ref).returncode != 0:
            continue
        if git(source, "merge-base", "--is-ancestor", commit, ref).returncode == 0:
            print(f"commit {commit} is on {ref}")
            return
    holders = git(source, "for-each-ref", "--contains", commit, "--format=%(refname)").stdout.split()
    vouched = ", ".join(list(TRUSTED_REFS) + [shown(ref) for ref in trusted])
    named = ", ".join(shown(ref) for ref in holders[:MAX_PROBLEMS]) + \
        (f" and {len(holders) - MAX_PROBLEMS} more" if len(holders) > MAX_PROBLEMS else "")
    raise bad_input(
        f"commit {commit} is on no ref you vouch for ({vouched}), so it is not built: "
        + (f"only {named} hold{'s' if len(holders) == 1 else ''} it"
           if holders else "no branch or tag holds it (a dangling commit)")
        + "; if you trust it, name its ref with --trust")


def run(command, what, cwd=None, env=None):
    result = subprocess.run(command, capture_output=True, text=True, cwd=cwd,
                            env=GIT_ENV if env is None else env)
    if result.returncode != 0:
        tail = "\n".join(shown(line) for line in (result.stdout + result.stderr).splitlines()[-15:])
        raise Refused(2, f"{what} failed:", tail)
    return result


def write_new(path, data):
    """Writes a file of this check's own: whatever stood at path (a link
    into another folder, say) is removed first, never written through."""
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            raise Refused(2, f"{shown(path)} is a folder: give --keep a new folder")
        os.unlink(path)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o644)
    with os.fdopen(descriptor, "wb") as out:
        out.write(data)


def leave_in(work, keep):
    """What this check made, left in the kept folder for a look, each name
    replacing what stood there (a link is removed, never written through)."""
    for name in sorted(os.listdir(work)):
        target = os.path.join(keep, name)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        elif os.path.lexists(target):
            os.unlink(target)
        shutil.move(os.path.join(work, name), target)


def prepare_root(readme, work, packages_dir, mirror):
    """The Debian 12 root to build in, made afresh in work for this check.
    With --root, the packages it is made from are kept there for the next
    check, which reuses only those whose SHA-256 is the archive's."""
    if os.geteuid() != 0:
        # The root's owner, a subordinate id, must reach it through this folder.
        os.chmod(work, 0o711)
    root = os.path.join(work, "debian-12-root")
    toolchain = readme["toolchain"]
    cache, made_folder = None, False
    if packages_dir:
        if os.path.lexists(packages_dir) and (os.path.islink(packages_dir) or not os.path.isdir(packages_dir)):
            raise Refused(2, f"--root {shown(packages_dir)} is not a folder")
        made_folder = not os.path.exists(packages_dir)
        os.makedirs(packages_dir, exist_ok=True)
        marker = os.path.join(packages_dir, debian_root.MARKER)
        if os.listdir(packages_dir) and (os.path.islink(marker) or not os.path.isfile(marker)):
            # Never removed: it may be anything of the user's.
            raise Refused(2, f"--root {shown(packages_dir)} holds files but no packages that verify-release "
                             "kept: give it a new or empty folder")
        cache = os.path.join(packages_dir, "packages")
        kept = len([name for name in os.listdir(cache) if name.endswith(".deb")]) if os.path.isdir(cache) else 0
        print(f"making a Debian 12 root with exactly {', '.join(debian_root.wanted(toolchain))}"
              + (f", from the {kept} packages kept in {shown(packages_dir)} each used only when its SHA-256 "
                 "is the archive's, and the rest downloaded" if kept else
                 f", its packages kept in {shown(packages_dir)}"))
    else:
        print(f"making a Debian 12 root in {shown(root)} with exactly {', '.join(debian_root.wanted(toolchain))}")
    try:
        fetched = debian_root.make(root, toolchain, mirror, cache)
        print(f"the root is made: apt fetched {fetched} package(s)"
              + (", the others were kept and verified" if cache else ""))
    except debian_root.RootError as error:
        if made_folder:  # this check's own, and nothing came of it
            shutil.rmtree(packages_dir, ignore_errors=True)
        raise Refused(error.code, shown(str(error), 600))
    if packages_dir:
        with open(os.path.join(packages_dir, debian_root.MARKER), "w", encoding="utf-8") as marker:
            marker.write("packages that verify-release made a Debian 12 root from; each is used again "
                         "only when its SHA-256 is the archive's\n")
    problem = debian_root.check(root, toolchain)
    if problem is not None:
        raise Refused(2, f"the Debian 12 root just made does not check out: {shown(problem)}")
    return root


def rebuild(source, readme, der, work, trusted=(), root=None):
    """The release zip that the commit makes, with this signature on it."""
    clone = os.path.join(work, "qlookup")  # work is this check's own, new folder
    run([*GIT, "clone", "--quiet", "--no-checkout", "--no-tags", "--no-hardlinks", "--", source, clone],
        f"cloning {shown(source)}")
    # The refs named with --trust, where the commit may be when not on a branch.
    for number, ref in enumerate(trusted):
        run([*GIT, "-C", clone, "fetch", "--quiet", "--no-tags", source, f"+{ref}:refs/trusted/{number}"],
            f"fetching {shown(ref)} from {shown(source)}")
    run([*GIT, "-C", clone, "checkout", "--quiet", "--force", "--detach", readme["commit"]],
        "checking out the commit")
    with open(os.path.join(clone, "package", "make_zip.py"), encoding="utf-8") as packer:
        if der is not None and "--attach-signature" not in packer.read():
            raise Refused(2, f"commit {readme['commit']} packs its release without a way to attach "
                             "a signature: check it with that commit's own scripts/verify-release")
    if root is None:
        tree, signature_file, python = clone, os.path.join(work, "signature.p7"), sys.executable
        # The release's time is its commit's; nothing from this shell may change it.
        env = {key: value for key, value in GIT_ENV.items()
               if key not in ("SOURCE_DATE_EPOCH", "QLOOKUP_SIGN_PIN")}

        def build_step(command):
            return subprocess.run(command, capture_output=True, text=True, env=env)
        where = shown(clone)
    else:
        # The checked-out tree, history and all (README.txt names its commit),
        # copied into the root afresh; its build reaches no network.
        try:
            tree = debian_root.copy_in(root, clone)
        except debian_root.RootError as error:
            raise Refused(error.code, str(error))
        signature_file, python = f"{debian_root.INSIDE}/signature.p7", "/usr/bin/python3"

        def build_step(command):
            return debian_root.inside(root, command)
        where = f"a Debian 12 root ({shown(root)}), as nobody, isolated, with no network"
    # Every setting that decides the package, each time: a kept build
    # folder must not carry one over from an earlier check.
    settings = [f"-DQLOOKUP_ENGINE_ID={readme['engine id']}", f"-DQLOOKUP_SEARCH_HOST={readme['host']}",
                "-DQLOOKUP_SIGN_KEY=", "-DQLOOKUP_SIGN_ATTACH="]
    if der is not None:
        if root is None:
            write_new(signature_file, der)
        else:
            debian_root.write_file(root, signature_file.lstrip("/"), der)
        settings[-1] = f"-DQLOOKUP_SIGN_ATTACH={signature_file}"
    build = f"{tree}/build/win32"
    print(f"building commit {readme['commit'][:12]} for i686 in {where}")

    def step(command, what):
        result = build_step(command)
        if result.returncode != 0:
            tail = "\n".join(shown(line) for line in (result.stdout + result.stderr).splitlines()[-15:])
            raise Refused(2, f"{what} failed:", tail)
        return result

    def configure(*values):
        step(["cmake", "-S", tree, "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={tree}/cmake/mingw-i686.cmake",
              "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DQLOOKUP_BUILD_TESTS=OFF",
              f"-DPython3_EXECUTABLE={python}", *values], "configuring the build")
    package = ["cmake", "--build", build, "--target", "package", "-j", str(os.cpu_count() or 1)]
    configure(*settings)
    packed = build_step(package)
    if packed.returncode != 0 and der is not None and "not this file's" in packed.stdout + packed.stderr:
        # The commit builds another qlookup.exe than the one the signature
        # was made over: packed unsigned, the comparison says where.
        print("the zip's signature is not of the qlookup.exe this commit builds; packing it unsigned "
              "to show where they differ")
        configure(*settings[:-1], "-DQLOOKUP_SIGN_ATTACH=")
        step(package, "building and packing the release")
    elif packed.returncode != 0:
        tail = "\n".join(shown(line) for line in (packed.stdout + packed.stderr).splitlines()[-15:])
        raise Refused(2, "building and packing the release failed:", tail)
    build = build if root is None else os.path.join(root, build.lstrip("/"))
    # This version's zip: a kept folder may hold an older version's too.
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(\S+)$", cache.read(), re.M)
    made = os.path.join(build, f"qlookup-{version.group(1)}-win32.zip") if version else ""
    if not made or not os.path.isfile(made) or os.path.islink(made):
        raise Refused(2, f"the build of commit {readme['commit']} made no release zip")
    with open(made, "rb") as rebuilt:
        return rebuilt.read()


def region(data, offset):
    """The part of a PE file that a file offset falls in."""
    try:
        pe = pe_layout.Layout(data)
    except pe_layout.PEError:
        return "a file that is no PE file"
    if offset < 0x40:
        return "the DOS header"
    if offset < pe.pe:
        return "the DOS stub"
    if offset < pe.optional:
        return "the PE signature and COFF file header"
    if offset < pe.optional_end:
        if pe.checksum <= offset < pe.checksum + 4:
            return "the optional header's CheckSum"
        entry = pe.directory_entry(pe_layout.CERTIFICATE_TABLE)
        if entry <= offset < entry + 8:
            return "the optional header's certificate table entry"
        if offset >= pe.directories:
            return f"the optional header's data directory {(offset - pe.directories) // 8}"
        return "the optional header"
    if offset < pe.section_table + 40 * len(pe.sections):
        return f"the section table (entry {(offset - pe.section_table) // 40 + 1})"
    cert_offset, cert_size = pe.directory(pe_layout.CERTIFICATE_TABLE)
    if cert_size and cert_offset <= offset < cert_offset + cert_size:
        return "the certificate table (the signature)"
    for name, _, _, raw, raw_size in pe.sections:
        if raw <= offset < raw + raw_size:
            return f"section {name} (+{offset - raw:#x})"
    return "no section: padding or data after the last section"


def exe_difference(released, rebuilt):
    offset = next((n for n, (a, b) in enumerate(zip(released, rebuilt)) if a != b),
                  min(len(released), len(rebuilt)))
    lines = [f"qlookup.exe: the zip's ({len(released)} bytes) and the rebuilt one ({len(rebuilt)} "
             f"bytes) first differ at offset {offset:#x} ({offset}), in {region(released, offset)}"]
    # The CheckSum follows any change; say where the change itself is.
    beyond = next((n for n, (a, b) in enumerate(zip(released, rebuilt))
                   if a != b and "CheckSum" not in region(released, n)), None)
    if beyond is not None and beyond != offset:
        lines.append(f"qlookup.exe: past the CheckSum, they first differ at offset {beyond:#x} "
                     f"({beyond}), in {region(released, beyond)}")
    return lines


def text_difference(name, released, rebuilt):
    ours = released.decode("utf-8", "replace").splitlines()
    theirs = rebuilt.decode("utf-8", "replace").splitlines()
    for number, (a, b) in enumerate(zip(ours, theirs), 1):
        if a != b:
            return [f"{name} differs from the release's at line {number}:",
                    f"  the zip:     \"{shown(a)}\"", f"  the release: \"{shown(b)}\""]
    longer = "the zip's" if len(ours) > len(theirs) else "the release's"
    return [f"{name}: {longer} goes on past line {min(len(ours), len(theirs))}"
            if len(ours) != len(theirs) else f"{name} differs from the release's in its line ends"]


ENTRY_FIELDS = (("date_time", "time"), ("external_attr", "attributes"), ("create_system", "system"),
                ("extra", "extra field"), ("comment", "comment"), ("flag_bits", "flags"),
                ("internal_attr", "internal attributes"), ("create_version", "version made by"),
                ("extract_version", "version needed"))


def entry_field(info, field):
    value = getattr(info, field)
    if field == "date_time":
        return "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}".format(*value)
    if isinstance(value, int):
        return f"{value:#x}"
    return shown(repr(value))


def explain(given, rebuilt):
    """Where two zips with the same entry names differ."""
    with zipfile.ZipFile(rebuilt) as release, zipfile.ZipFile(given) as zip_file:
        lines = []
        for ours, theirs in zip(zip_file.infolist(), release.infolist()):
            for field, what in ENTRY_FIELDS:
                if getattr(ours, field) != getattr(theirs, field):
                    lines.append(f"{ours.filename}: its {what} is {entry_field(ours, field)}, the "
                                 f"release's {entry_field(theirs, field)}")
            a, b = zip_file.read(ours), release.read(theirs)
            if a != b:
                lines += exe_difference(a, b) if ours.filename == "qlookup.exe" \
                    else text_difference(ours.filename, a, b)
        if zip_file.comment != release.comment:
            lines.append(f"the zip's comment is {shown(repr(zip_file.comment))}, the release's "
                         f"{shown(repr(release.comment))}")
    return lines


def trust(exe, cafile, work, facts, root=None):
    """Whether the signature's chain verifies against cafile (or the
    system's anchors); exe is the rebuilt one, the zip's bytes. osslsigncode
    must find the same signer as this check did. Where this system has no
    osslsigncode, the root's runs, on this system's anchors."""
    anchors = cafile or sign.SYSTEM_BUNDLE
    if root is None or shutil.which("osslsigncode"):
        path = os.path.join(work, "checked.exe")
        write_new(path, exe)
        command = sign.verify_command("osslsigncode", sign.osslsigncode_version("osslsigncode"), path,
                                      anchors)
        result = subprocess.run(command, capture_output=True, text=True)
    else:
        base = debian_root.INSIDE.lstrip("/")
        debian_root.write_file(root, f"{base}/checked.exe", exe)
        with open(anchors, "rb") as bundle:
            debian_root.write_file(root, f"{base}/anchors.pem", bundle.read())
        said = debian_root.inside(root, ["osslsigncode", "--version"])
        found = re.search(r"osslsigncode (\d+)\.(\d+)", said.stdout + said.stderr)
        version = (int(found.group(1)), int(found.group(2))) if found else (2, 5)
        result = debian_root.inside(root, sign.verify_command(
            "osslsigncode", version, f"{debian_root.INSIDE}/checked.exe", f"{debian_root.INSIDE}/anchors.pem"))
    said = result.stdout.split("Signer's certificate:", 1)[-1]
    serial = re.search(r"Signer #0:.*?Serial\s*:\s*([0-9A-Fa-f]+)", said, re.S)
    if serial and serial.group(1).upper().lstrip("0") != facts["serial"].lstrip("0"):
        raise differs(f"FAILED: osslsigncode names another signer (serial {shown(serial.group(1))}) than the "
                      f"certificate that signed (serial {facts['serial']}): the signature is refused")
    return result.returncode == 0 and not sign.verdict_failed(result.stdout)


def compare(args, readme, files, der, facts, work, given_bytes, root):
    """The release rebuilt and compared byte for byte; whether its signature
    verifies against the anchors (None when unsigned)."""
    rebuilt = rebuild(args.source, readme, der, work, args.trust, root)
    write_new(os.path.join(work, "rebuilt.zip"), rebuilt)
    if rebuilt != given_bytes:
        lines = explain(args.zip, os.path.join(work, "rebuilt.zip")) or [
            "the entries are the same, but the zip's own structure (its headers or its layout) "
            "is not what the release's packer writes"]
        raise differs(f"FAILED: {zip_name} is not the release that commit {readme['commit']} "
                      "makes:", *lines)
    if der is None:
        return None
    trusted = trust(files["qlookup.exe"], args.cafile, work, facts, root)
    anchors = shown(args.cafile) if args.cafile else "the system's trust anchors"
    print("signature: " + (f"verifies against {anchors}" if trusted else
                           f"does not verify against {anchors}"
                           + ("" if args.cafile else " (a company CA? --cafile)")))
    return trusted


VALUED = ("--source", "--cafile", "--tsa-cafile", "--trust", "--keep", "--root", "--mirror")


def main():
    global zip_name
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("zip")
    parser.add_argument("--source", default=root, help="the git repository to build from")
    parser.add_argument("--cafile", help="the trust anchors the signature must verify against")
    parser.add_argument("--tsa-cafile", help="the trust anchors a timestamp's authority must chain to "
                        "(default: --cafile, else the system's)")
    parser.add_argument("--trust", action="append", default=[], metavar="REF",
                        help="a further ref whose commits you vouch for, by its full name "
                        "(refs/heads/NAME, refs/tags/NAME)")
    parser.add_argument("--keep", help="leave what the check made (the clone, its build, the rebuilt "
                        "zip) in this folder; nothing in it is read by a later check")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--in-root", action="store_true",
                       help="build in a Debian 12 root with exactly the toolchain README.txt names, even "
                       "where this system has it")
    where.add_argument("--host", action="store_true",
                       help="build with this system's toolchain, whatever README.txt names")
    parser.add_argument("--root", help="keep the packages the Debian 12 root is made from in this folder, "
                        "for later checks (the root itself is made afresh each time)")
    parser.add_argument("--mirror", help="the Debian mirror to make the root from: an http or https "
                        "address, or a file of apt sources (default: this Debian system's own sources)")
    arguments = sys.argv[1:]
    # A zip whose name starts with "-" is a zip, not an option.
    for index, argument in enumerate(arguments):
        if argument == "--":
            break  # everything after it is the zip already, as POSIX has it
        if argument.startswith("-") and argument not in ("-h", "--help") and \
                not argument.split("=", 1)[0] in VALUED and \
                (index == 0 or arguments[index - 1] not in VALUED) \
                and os.path.isfile(argument):
            arguments = arguments[:index] + arguments[index + 1:] + ["--", argument]
            break
    args = parser.parse_args(arguments)
    zip_name = shown(args.zip)
    # A relative folder means the same folder whatever a step's own folder is.
    args.source = os.path.abspath(args.source)
    for folder in ("keep", "root"):
        if getattr(args, folder):
            setattr(args, folder, os.path.abspath(getattr(args, folder)))
    if args.cafile and not os.path.isfile(args.cafile):
        raise Refused(2, f"--cafile {shown(args.cafile)}: no such file")
    check_trust(args.source, args.trust)

    files, _ = read_zip(args.zip)
    with open(args.zip, "rb") as given:
        given_bytes = given.read(MAX_ZIP + 1)
    check_sums(files)
    readme = read_readme(files)
    if args.tsa_cafile and not os.path.isfile(args.tsa_cafile):
        raise Refused(2, f"--tsa-cafile {shown(args.tsa_cafile)}: no such file")
    der, facts = read_signature(files["qlookup.exe"], args.cafile, args.tsa_cafile)
    if args.cafile and der is None:
        raise differs(f"qlookup.exe is not signed, and --cafile asks for a signer from {shown(args.cafile)}")
    # Where the build runs: with this system's toolchain only where it is
    # exactly the one README.txt names, on Debian 12, or when asked to.
    differing = [f"{package} {shown(named)} ({installed_version(package) or 'not installed'} here)"
                 for package, named in readme["toolchain"].items()
                 if installed_version(package) != named]
    in_root = args.in_root or (not args.host and (bool(differing) or not debian_root.is_debian_12()))
    if in_root:
        missing = debian_root.missing_tools()
        if missing:
            raise Refused(2, f"building in a Debian 12 root needs {', '.join(missing)}, which this system "
                             "lacks: install mmdebstrap (and util-linux), or check with --host")
        try:
            debian_root.mirror_arguments(args.mirror)
        except debian_root.RootError as error:
            raise Refused(error.code, str(error))
        print("building in a Debian 12 root with exactly the toolchain README.txt names"
              + (f", since this system has {'; '.join(differing)}" if differing and not args.in_root else ""))
    else:
        for line in differing:
            print(f"NOTE: the zip was built with {line}; the rebuilt files can differ for that alone")
    check_commit(args.source, readme["commit"], args.trust)

    with tempfile.TemporaryDirectory() as temporary:
        # A kept folder is output, never input: each check clones and builds
        # in a new folder of its own, and leaves what it made in the kept one.
        work = os.path.join(temporary, "check")
        os.makedirs(work)
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
        # Two checks on one kept folder take turns.
        with open(os.path.join(args.keep or temporary, ".verify-release.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            # The root is this check's own and goes with it; --root keeps its packages.
            root = prepare_root(readme, temporary, args.root, args.mirror) if in_root else None
            try:
                trusted = compare(args, readme, files, der, facts, work, given_bytes, root)
            finally:
                if root is not None:
                    debian_root.remove(root)
                if args.keep:
                    leave_in(work, args.keep)
    toolchain = ", ".join(f"{package}={version}" for package, version in readme["toolchain"].items())
    print(f"verify-release: {zip_name} is, byte for byte, the release that commit {readme['commit']} "
          f"makes with engine {readme['engine id']} on {readme['host']}"
          + ((f", signed by {shown(facts['subject'])}" if facts["vouched"] else
              f", signed by a certificate that names itself {shown(facts['subject'])}, which nobody vouches for")
             if facts else ", not signed")
          + f"; built with {toolchain}, " + ("in a Debian 12 root." if in_root else "as installed here."))
    print(f"SHA-256 {hashlib.sha256(files['qlookup.exe']).hexdigest()}  qlookup.exe")
    if args.cafile and not trusted:
        raise differs(f"FAILED: its signature does not verify against {shown(args.cafile)}, which "
                      "you named with --cafile")
    return 0


if __name__ == "__main__":
    # What is printed never fails to encode: a path's bytes that are not
    # UTF-8 are escaped by shown(), anything else left is escaped here.
    sys.stdout.reconfigure(errors="backslashreplace")
    sys.stderr.reconfigure(errors="backslashreplace")
    try:
        sys.exit(main())
    except Refused as refusal:
        for line in refusal.lines:
            print(line if line.startswith(("verify-release", "  ")) else f"verify-release: {line}")
        sys.exit(refusal.code)
