#!/usr/bin/env python3
"""Packs the release zip: qlookup.exe, README.txt, LICENSE.txt, SHA256SUMS.

    make_zip.py --out ZIP --exe EXE --readme README.txt.in --license LICENSE
                --map qlookup.map --components linked-components.tsv
                --version X.Y.Z --source-dir DIR --search-host HOST --engine-id ID
                [--sign-key KEY --sign-certs PEM [--sign-pkcs11-module SO]
                 [--sign-cafile PEM] [--sign-timestamp-url URL] [--osslsigncode PATH]]
                [--attach-signature PKCS7]

README.txt names the host and the engine id (as the control panel shows it)
that the exe searches with, the commit and toolchain it was built from, and
who signed it, or that it is not signed. LICENSE.txt is our licence, then
the notices of the toolchain's parts that the link map shows in the exe
(notices.py); a part that linked-components.tsv does not cover stops the
package before anything is signed or packed. With a signing key,
qlookup.exe is signed first (sign.py); the PIN comes from QLOOKUP_SIGN_PIN.
With --attach-signature, the given signature is put on it instead and
README.txt names the signer that signature holds: how verify-release packs
a release again, with the same code that packed it.

The same inputs give the same bytes on any machine: the entries come in a
fixed order, carry the time of the last commit (SOURCE_DATE_EPOCH when it is
set), record no owner or permissions, only the archive attribute, and are
stored, not deflated: deflate output differs between zlib builds (zlib-ng, for
one), so a packer linked to another zlib would give other bytes. The two texts
get CR LF line ends, for Notepad. The signature's time is the same release
time, so a signed zip is the same bytes each time too, unless it is
timestamped: a timestamp holds a random serial number.

Any zip from before is removed first: a failure leaves none.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile

if __name__ == "__main__":  # run as a script: the rooms and their floor are imported from package/
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from floor import contract  # noqa: E402
from floor import notices  # noqa: E402
from pack import sign  # noqa: E402
from floor.tools import installed_version  # noqa: E402


def source_date_epoch(source_dir):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        # Only the time, whatever log.showSignature says (a signed merge prints gpg's lines).
        out = subprocess.run(["git", "-c", "log.showSignature=false", "-C", source_dir, "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout.strip()
        return int(out)
    except (OSError, subprocess.CalledProcessError, ValueError):
        sys.exit("make_zip.py: no commit time in " + source_dir +
                 "; set SOURCE_DATE_EPOCH to the time the entries should carry")


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def source_commit(source_dir):
    """The commit the tree is, and whether it has local changes."""
    def git(*arguments):
        return subprocess.run(["git", "-C", source_dir, *arguments], capture_output=True,
                              text=True).stdout.strip()
    try:
        commit = git("rev-parse", "--verify", "HEAD")
        if not commit or git("rev-parse", "--show-toplevel") != os.path.realpath(source_dir):
            return "unknown"
        changed = git("status", "--porcelain", "--untracked-files=no")
    except OSError:
        return "unknown"
    return f"{commit} with local changes" if changed else commit


def toolchain_versions():
    """The pinned toolchain's packages as installed: package -> version."""
    return {package: installed_version(package) or "unknown" for package in contract.toolchain_pins()}


def toolchain():
    """The mingw-w64 packages as installed, package=version each."""
    return ", ".join(f"{package}={version}" for package, version in toolchain_versions().items())


def arguments():
    parser = argparse.ArgumentParser()
    for option in ("--out", "--exe", "--readme", "--license", "--map", "--components", "--version",
                   "--source-dir", "--search-host", "--engine-id"):
        parser.add_argument(option, required=True)
    for option in ("--sign-key", "--sign-certs", "--sign-pkcs11-module", "--sign-cafile",
                   "--sign-timestamp-url"):
        parser.add_argument(option, default="")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("--attach-signature", default="")
    return parser.parse_args()


def signed_exe(args, epoch):
    """qlookup.exe as it goes into the zip: signed with the key, with the
    signature attached, or as built; and the signature's facts (None when
    unsigned)."""
    if args.sign_key and args.attach_signature:
        sys.exit("make_zip.py: no zip was made: a signing key and a signature to attach are "
                 "both set (QLOOKUP_SIGN_KEY, QLOOKUP_SIGN_ATTACH); set one")
    facts = None
    with tempfile.TemporaryDirectory() as work:
        exe_path = args.exe
        try:
            if args.attach_signature:
                exe_path = os.path.join(work, "qlookup.exe")
                facts = sign.attach(args.exe, exe_path, args.attach_signature, args.osslsigncode,
                                    args.sign_cafile)
            elif args.sign_key:
                exe_path = os.path.join(work, "qlookup.exe")
                settings = {"key": args.sign_key, "pkcs11_module": args.sign_pkcs11_module,
                            "certs": args.sign_certs, "cafile": args.sign_cafile,
                            "timestamp_url": args.sign_timestamp_url}
                facts = sign.sign(args.exe, exe_path, settings, epoch, args.osslsigncode)
                said_signed(facts)
        except sign.SigningError as error:
            sys.exit(f"make_zip.py: no zip was made: {error}")
        with open(exe_path, "rb") as exe:
            return exe.read(), facts


def said_signed(facts):
    print(f"make_zip.py: qlookup.exe signed by {facts['subject']}, certificate "
          f"SHA-256 {facts['sha256']}")
    if not facts["timestamped"]:
        print("make_zip.py: no timestamp (QLOOKUP_SIGN_TIMESTAMP_URL is not set): the "
              "signature ends with the certificate, on "
              f"{time.strftime('%Y-%m-%d', time.gmtime(facts['not after']))}")


def readme_text(args, facts):
    """README.txt from its template: the version and the build's facts."""
    with open(args.readme, encoding="utf-8") as readme:
        text = readme.read()
    fields = {"engine_id": args.engine_id.replace("%3A", ":"), "host": args.search_host,
              "commit": source_commit(args.source_dir), "toolchain": toolchain()}
    for key, value in (("VERSION", args.version), ("BUILD_FACTS", contract.build_facts(fields, facts))):
        text = text.replace(f"@{key}@", value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        sys.exit(f"make_zip.py: {args.readme} has placeholders with no value: {sorted(set(left))}")
    return crlf(text)


def write_zip(files, epoch, out):
    """The entries stored, in the release's order, beside out and then renamed."""
    partial = out + ".partial"
    # Zip times are DOS times, local with no zone and in steps of 2 s: the
    # commit's UTC time, so that the build machine's zone cannot change the
    # bytes, and no earlier than 1980, where DOS time begins.
    stamp = time.gmtime(max(epoch, 315532800) // 2 * 2)[:6]
    with zipfile.ZipFile(partial, "w") as archive:
        for name in contract.ENTRIES:
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.create_system = 0  # MS-DOS: no Unix mode or owner
            entry.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE, as Windows packs a file
            entry.compress_type = zipfile.ZIP_STORED
            archive.writestr(entry, files[name])
    os.replace(partial, out)


def main():
    args = arguments()
    for old in (args.out, args.out + ".partial"):
        if os.path.exists(old):
            os.remove(old)
    epoch = source_date_epoch(args.source_dir)
    try:
        with open(args.map, encoding="utf-8") as link_map:
            third_party = notices.notices(link_map.read(), args.components, toolchain_versions())
    except (OSError, notices.NoticeError) as error:
        sys.exit(f"make_zip.py: no zip was made: {error}")
    exe, facts = signed_exe(args, epoch)
    files = {contract.EXE: exe, "README.txt": readme_text(args, facts)}
    with open(args.license, encoding="utf-8") as license_file:
        licence = license_file.read().rstrip("\n") + "\n"
    files["LICENSE.txt"] = crlf(licence + ("\n\n" + third_party if third_party else ""))
    # sha256sum's own format; "sha256sum -c" and Get-FileHash both read it.
    sums = "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n" for name in contract.SUMMED)
    files["SHA256SUMS"] = sums.encode("ascii")
    write_zip(files, epoch, args.out)


if __name__ == "__main__":
    main()
