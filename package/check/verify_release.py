#!/usr/bin/env python3
"""Checks a release zip against the source it names (scripts/verify-release).

    verify_release.py ZIP [--source REPO] [--cafile PEM] [--trust REF]... [--keep DIR]
                      [--in-root | --host] [--root DIR] [--mirror URL|FILE] [--archive-key FILE]

--keep DIR leaves in DIR what the check made (the clone, its build, the
rebuilt zip) to look at; a later check reads nothing from it, and builds
afresh.
Where the toolchain README.txt names is not installed here at exactly
those versions, or this is not Debian 12, the build runs in a Debian 12
root made afresh for each check that holds exactly those versions
(debian_root.py); --root DIR keeps the packages it is made from for later
checks, --mirror names where they come from, and --archive-key a key
other than Debian's archive keys that signed them (the verdict then says so).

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
import dataclasses
import fcntl
import hashlib
import os
import sys
import tempfile

if __name__ == "__main__":  # run as a script: the rooms and their floor are imported from package/
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from check import debian_root  # noqa: E402
from floor import refusals  # noqa: E402
from floor.tools import installed_version  # noqa: E402
from floor.refusals import CannotCheck, NotTheRelease, shown, write_new  # noqa: E402
from check import difference, entries, readme as readme_reader, rebuild, signer, source  # noqa: E402
from check.context import Check  # noqa: E402


def compare(check, work, root):
    """The release rebuilt and compared byte for byte; whether its signature
    verifies against the anchors (None when unsigned)."""
    args = check.args
    rebuilt = rebuild.rebuild(check, work, root)
    write_new(os.path.join(work, "rebuilt.zip"), rebuilt)
    if rebuilt != check.given:
        lines = difference.explain(args.zip, os.path.join(work, "rebuilt.zip")) or [
            "the entries are the same, but the zip's own structure (its headers or its layout) "
            "is not what the release's packer writes"]
        raise NotTheRelease(f"FAILED: {check.zip_name} is not the release that commit "
                            f"{check.readme['commit']} makes:", *lines)
    if check.der is None:
        return None
    trusted = signer.trust(check, work, root)
    anchors = shown(args.cafile) if args.cafile else "the system's trust anchors"
    print("signature: " + (f"verifies against {anchors}" if trusted else
                           f"does not verify against {anchors}"
                           + ("" if args.cafile else " (a company CA? --cafile)")))
    return trusted


VALUED = ("--source", "--cafile", "--tsa-cafile", "--trust", "--keep", "--root", "--mirror", "--archive-key")


def arguments(argv):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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
    parser.add_argument("--archive-key", help="a keyring file whose key signed the --mirror's Release files, "
                        "used instead of Debian's archive keys on purpose (the verdict names it)")
    arguments = list(argv)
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
    # A relative folder means the same folder whatever a step's own folder is.
    args.source = os.path.abspath(args.source)
    for folder in ("keep", "root"):
        if getattr(args, folder):
            setattr(args, folder, os.path.abspath(getattr(args, folder)))
    if args.archive_key:
        args.archive_key = os.path.abspath(args.archive_key)
        if not os.path.isfile(args.archive_key):
            raise CannotCheck(f"--archive-key {shown(args.archive_key)}: no such file")
    if args.cafile and not os.path.isfile(args.cafile):
        raise CannotCheck(f"--cafile {shown(args.cafile)}: no such file")
    return args


def where_to_build(check):
    """Whether the build runs in a Debian 12 root: with this system's
    toolchain only where it is exactly the one README.txt names, on Debian
    12, or when asked to."""
    args, readme = check.args, check.readme
    differing = [f"{package} {shown(named)} ({installed_version(package) or 'not installed'} here)"
                 for package, named in readme["toolchain"].items()
                 if installed_version(package) != named]
    in_root = args.in_root or (not args.host and (bool(differing) or not debian_root.is_debian_12()))
    if in_root:
        missing = debian_root.missing_tools()
        if missing:
            raise CannotCheck(f"building in a Debian 12 root needs {', '.join(missing)}, which this system "
                              "lacks: install mmdebstrap (and util-linux), or check with --host")
        try:
            check.archive.sources()
        except debian_root.RootError as error:
            raise CannotCheck(str(error))
        print("building in a Debian 12 root with exactly the toolchain README.txt names"
              + (f", since this system has {'; '.join(differing)}" if differing and not args.in_root else ""))
    else:
        for line in differing:
            print(f"NOTE: the zip was built with {line}; the rebuilt files can differ for that alone")
    return in_root


def rebuild_and_compare(check):
    args = check.args
    parent = debian_root.temporary_parent() if check.in_root else tempfile.gettempdir()
    # What a check killed with SIGKILL left, no process of it still running.
    for path in debian_root.sweep([parent, tempfile.gettempdir()]):
        print(f"removed what an earlier check left when it was killed: {shown(path)}")
    with debian_root.check_folder(parent) as temporary:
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
            root = rebuild.prepare_root(check, temporary) if check.in_root else None
            try:
                return compare(check, work, root)
            finally:
                if root is not None:
                    debian_root.remove(root)
                if args.keep:
                    source.leave_in(work, args.keep)


def verdict(check, key=None):
    readme, facts = check.readme, check.facts
    toolchain = ", ".join(f"{package}={version}" for package, version in readme["toolchain"].items())
    return (f"verify-release: {check.zip_name} is, byte for byte, the release that commit "
            f"{readme['commit']} makes with engine {readme['engine id']} on {readme['host']}"
            + ((f", signed by {shown(facts['subject'])}" if facts["vouched"] else
                f", signed by a certificate that names itself {shown(facts['subject'])}, which nobody "
                "vouches for") if facts else ", not signed")
            + f"; built with {toolchain}, " + (("in a Debian 12 root" + (
                f", from packages signed by {shown(key)}, not Debian's archive keys" if key else "") + ".")
                if check.in_root else "as installed here."))


def read(args):
    """The zip read and checked as far as it can be without a build."""
    source.check_trust(args.source, args.trust)
    files, _ = entries.read_zip(args.zip)
    with open(args.zip, "rb") as given:
        given_bytes = given.read(entries.MAX_ZIP + 1)
    entries.check_sums(files)
    readme = readme_reader.read_readme(files)
    if args.tsa_cafile and not os.path.isfile(args.tsa_cafile):
        raise CannotCheck(f"--tsa-cafile {shown(args.tsa_cafile)}: no such file")
    der, facts = signer.read_signature(files["qlookup.exe"], args.cafile, args.tsa_cafile)
    signer.check_claims(readme["signature"], facts)
    if args.cafile and der is None:
        raise NotTheRelease(f"qlookup.exe is not signed, and --cafile asks for a signer from {shown(args.cafile)}")
    return Check(args, shown(args.zip), files, given_bytes, readme, der, facts)


def main(argv):
    args = arguments(argv)
    try:
        check = read(args)
        check = dataclasses.replace(check, in_root=where_to_build(check))
        source.check_commit(args.source, check.readme["commit"], args.trust)
        trusted = rebuild_and_compare(check)
    except refusals.OfTheZip as refusal:
        raise refusal.named(shown(args.zip))
    if args.cafile and not trusted:
        raise NotTheRelease(f"FAILED: its signature does not verify against {shown(args.cafile)}, which "
                            "you named with --cafile")
    # Only the whole verdict says "byte for byte": every check before it passed.
    print(verdict(check, args.archive_key))
    print(f"SHA-256 {hashlib.sha256(check.files['qlookup.exe']).hexdigest()}  qlookup.exe")
    return 0


def run(argv):
    """verify-release with these arguments: its exit status, every refusal
    printed as its lines."""
    try:
        return main(argv)
    except refusals.Refusal as refusal:
        for line in refusal.lines:
            print(line if line.startswith(("verify-release", "  ")) else f"verify-release: {line}")
        return refusal.code
    except debian_root.RootError as error:
        print(f"verify-release: {shown(str(error), 600)}")
        return 2
    except refusals.Stopped as stopped:
        print(f"verify-release: stopped by signal {stopped.number}; what the check made is removed, and "
              "it gives no verdict")
        return 128 + stopped.number
    except Exception as error:  # a fault no step foresaw: still one line, and no verdict
        print(f"verify-release: the check stopped on a fault of its own and gives no verdict: "
              f"{type(error).__name__}: {shown(str(error).splitlines()[0] if str(error) else '')}")
        return 2


def cli(argv):
    """run() as the command runs it: what is printed never fails to encode
    (a path's bytes that are not UTF-8 are escaped by shown(), anything
    else left is escaped here), and a signal stops the check."""
    sys.stdout.reconfigure(errors="backslashreplace")
    sys.stderr.reconfigure(errors="backslashreplace")
    refusals.stop_on_signals()
    return run(argv)


if __name__ == "__main__":
    sys.exit(cli(sys.argv[1:]))
