#!/usr/bin/env python3
"""scripts/verify-release against altered copies of a release, as a table:
how the zip was altered, the exit code, a fragment of what it must say.

    verify_cases.py early WORK SOURCE_DIR   the rows refused before anything is built
    verify_cases.py built WORK SOURCE_DIR   the rows that need the commit rebuilt

Only rows that need what this fixture has are here: the built exe, a real
signature made by osslsigncode, or git repositories. A row about the zip's
layout, its bounds or README.txt's text is verify_checks_test.py's, on a
small release made in-process.

WORK is the signing fixture's: its zips (token.zip signed, token-timestamped
.zip, unsigned.zip), its keys and its clone, the source verify-release
builds from. With QLOOKUP_EXPECT_OSSLSIGNCODE set (a run on another
osslsigncode), "built" runs only the rows where osslsigncode does the work.
"""
import copy
import hashlib
import os
import re
import struct
import subprocess
import sys
import warnings
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from alter_zip import change_code_byte  # noqa: E402

stage, work, source_dir = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
zips, keys, clone = f"{work}/zips", f"{work}/keys", f"{work}/qlookup"
out = f"{work}/altered-{stage}"  # each stage's own: the two run side by side
os.makedirs(out, exist_ok=True)
NAMES = ["qlookup.exe", "README.txt", "LICENSE.txt", "SHA256SUMS"]
warnings.filterwarnings("ignore", "Duplicate name")  # a zip with a name twice is made on purpose
PROGRAM_NAME = "Google Search for Quorvane"
passed = failed = 0


def entries(zip_path):
    with zipfile.ZipFile(zip_path) as archive:
        return [(info, archive.read(info)) for info in archive.infolist()]


def sums(files):
    return "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n"
                   for name in NAMES[:3]).encode("ascii")


def write(name, items, rehash=True, compress=None):
    """A zip of (ZipInfo or name, bytes), in that order; SHA256SUMS made to
    match the three files, as someone who altered them would."""
    files = {info if isinstance(info, str) else info.filename: data for info, data in items}
    path = f"{out}/{name}.zip"
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in items:
            info = zipfile.ZipInfo(info, date_time=items[0][0].date_time) if isinstance(info, str) \
                else copy.copy(info)
            if rehash and info.filename == "SHA256SUMS":
                data = sums(files)
            if compress is not None:
                info.compress_type = compress
            archive.writestr(info, data)
    return path


def altered(base, name, rehash=True, **changes):
    """BASE's entries with some contents replaced."""
    items = [(info, changes.get(info.filename, data)) for info, data in entries(f"{zips}/{base}.zip")]
    return write(name, items, rehash)


def text(base, entry):
    return dict((info.filename, data) for info, data in entries(f"{zips}/{base}.zip"))[entry].decode()


def tool(*command):
    # osslsigncode will not write over a file: a rerun starts from none.
    if "-out" in command and os.path.exists(command[command.index("-out") + 1]):
        os.remove(command[command.index("-out") + 1])
    subprocess.run(command, check=True, capture_output=True)


def exe_of(base):
    return text_bytes(base, "qlookup.exe")


def text_bytes(base, entry):
    return dict((info.filename, data) for info, data in entries(f"{zips}/{base}.zip"))[entry]


def resigner():
    """Another signer, from a CA of its own: key and certificate."""
    key, cert = f"{out}/resigner.key", f"{out}/resigner.pem"
    if not os.path.exists(cert):
        tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
             "-days", "3650", "-subj", "/CN=Another Company signer/O=Another Company",
             "-addext", "basicConstraints=critical,CA:FALSE",
             "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning")
    return key, cert


def signer_lines(cert):
    """README.txt's signer lines for CERT, written out here."""
    def openssl(*options):
        return subprocess.run(["openssl", "x509", "-in", cert, "-noout", *options], capture_output=True,
                              text=True, check=True).stdout.strip()
    subject = openssl("-subject", "-nameopt", "RFC2253").partition("=")[2].strip()
    sha256 = openssl("-fingerprint", "-sha256").partition("=")[2].replace(":", "")
    sha1 = openssl("-fingerprint", "-sha1").partition("=")[2].replace(":", "")
    end = subprocess.run(["date", "-u", "-d", openssl("-enddate").partition("=")[2], "+%Y-%m-%d"],
                         capture_output=True, text=True, check=True).stdout.strip()
    return (f"qlookup.exe is signed by: {subject}\r\n"
            f"Its certificate's SHA-256 fingerprint: {sha256}\r\n"
            f"and SHA-1 thumbprint (as Windows shows it): {sha1}\r\n"
            f"The signature is not timestamped: it is valid until the certificate expires on {end}.")


def with_signer(readme, lines):
    start = readme.index("qlookup.exe is signed by: ") if "qlookup.exe is signed by: " in readme \
        else readme.index("qlookup.exe is not signed")
    end = readme.index("\r\n\r\n", start)
    return readme[:start] + lines + readme[end:]


def commit_time():
    return subprocess.run(["git", "-C", clone, "log", "-1", "--format=%ct"], capture_output=True,
                          text=True, check=True).stdout.strip()


def resigned_exe():
    key, cert = resigner()
    path = f"{out}/resigned.exe"
    with open(f"{out}/unsigned.exe", "wb") as unsigned:
        unsigned.write(exe_of("unsigned"))
    if os.path.exists(path):
        os.remove(path)
    tool("osslsigncode", "sign", "-h", "sha256", "-n", PROGRAM_NAME, "-time", commit_time(),
         "-certs", cert, "-key", key, "-in", f"{out}/unsigned.exe", "-out", path)
    return open(path, "rb").read()


def signed_file(name, data):
    path = f"{out}/{name}"
    with open(path, "wb") as exe:
        exe.write(data)
    return path


def run(zip_path, *options, source=None, env=None, cwd=None, reuse=True):
    # The rebuilt rows share one kept build folder, as someone checking
    # several zips of one release would; the first of them builds it anew.
    keep = ("--keep", f"{work}/verify-build") if stage == "built" else ()
    # A rebuilt row takes an earlier row's build of the same tree, settings
    # and signature (kept_rebuild.py), unless it is about the build itself;
    # it still clones the commit. The early rows run the script.
    reuse = reuse and stage == "built"
    checker = [sys.executable, "-I", os.path.join(here, "kept_rebuild.py"), f"{work}/rebuilt", source_dir] \
        if reuse else [f"{source_dir}/scripts/verify-release"]
    result = subprocess.run([*checker, zip_path, "--source", source or clone, *keep, *options],
                            capture_output=True, env=env, cwd=cwd)
    said = (result.stdout + result.stderr).decode("utf-8", "backslashreplace")
    return result.returncode, said


def check(what, zip_path, code, fragment, *options, source=None, absent=(), env=None, cwd=None,
          after=None, reuse=True):
    """One row: the exit code, a fragment of the output, what must not be
    said, and after (a function) what must hold once it has run."""
    global passed, failed
    got, said = run(zip_path, *options, source=source, env=env, cwd=cwd, reuse=reuse)
    problems = []
    if after is not None:
        problems += after()
    if got != code:
        problems.append(f"exit {got}, expected {code}")
    if fragment not in said:
        problems.append(f"it does not say \"{fragment}\"")
    if stage == "early" and "building commit" in said:
        problems.append("it built the commit")
    if "Traceback" in said:
        problems.append("a Python traceback")
    for unwanted in absent:
        if unwanted in said:
            problems.append(f"it says {unwanted!r}")
    if len(said) > 20000:
        problems.append(f"it printed {len(said)} characters")
    if problems:
        failed += 1
        print(f"FAIL  {what}: {'; '.join(problems)}")
        print("".join(f"        {line}\n" for line in said.splitlines()[-12:]), end="")
    else:
        passed += 1
        print(f"ok    {what}: exit {got}, \"{fragment}\"")


def with_signature(exe, der):
    """EXE with its certificate table replaced by one WIN_CERTIFICATE
    holding DER, as a signer writes it. The Authenticode digest leaves the
    table out, so the signed digest still is the file's."""
    entry = pe_directory(exe)
    table, _ = struct.unpack_from("<II", exe, entry)
    if table == 0:  # unsigned: the table goes after the file, padded to 8 bytes
        exe = exe + b"\0" * (-len(exe) % 8)
        table = len(exe)
    padded = der + b"\0" * (-len(der) % 8)
    out = bytearray(exe[:table] + struct.pack("<IHH", 8 + len(padded), 0x0200, 0x0002) + padded)
    struct.pack_into("<II", out, entry, table, 8 + len(padded))
    # The CheckSum as signing tools write it: the file's 16-bit words, that
    # field taken as zero, summed with end-around carry, plus its length.
    sys.path.insert(0, os.path.join(source_dir, "package"))
    from floor.pe_layout import Layout
    at = Layout(bytes(out)).checksum
    struct.pack_into("<I", out, at, 0)
    total = sum(word for (word,) in struct.iter_unpack("<H", bytes(out) + b"\0" * (len(out) % 2)))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("<I", out, at, total + len(out))
    return bytes(out)


def signature_of(exe):
    sys.path.insert(0, os.path.join(source_dir, "package"))
    from floor.pe_layout import Layout
    return Layout(exe).signature()


def edited_signature(exe, edit):
    """EXE with its signature parsed by asn1crypto, edited by edit(signed
    data), and put back."""
    from asn1crypto import cms
    info = cms.ContentInfo.load(signature_of(exe))
    edit(info["content"])
    return with_signature(exe, info.dump())  # what changed encoded again, the rest as it was


def look_alike_certificate(serial):
    """A certificate for "Microsoft Corporation" with the genuine signer's
    serial number, issued by a CA whose name looks like the genuine CA's
    (a full-width letter), from a key of our own."""
    path = f"{out}/look-alike.der"
    if not os.path.exists(path):
        tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{out}/fake-ca.key",
             "-out", f"{out}/fake-ca.pem", "-days", "3650", "-utf8", "-subj", "/CN=qlookup test \uff43a")
        tool("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{out}/fake.key",
             "-out", f"{out}/fake.csr", "-subj", "/CN=Microsoft Corporation/O=Microsoft Corporation")
        tool("openssl", "x509", "-req", "-in", f"{out}/fake.csr", "-CA", f"{out}/fake-ca.pem",
             "-CAkey", f"{out}/fake-ca.key", "-set_serial", str(serial), "-days", "3650",
             "-outform", "DER", "-out", path)
    return open(path, "rb").read()


def early():
    global failed
    genuine = entries(f"{zips}/token.zip")
    exe = dict((i.filename, d) for i, d in genuine)["qlookup.exe"]
    changed = change_code_byte(exe)

    # The signature, checked before any tool sees it.
    key, cert = resigner()
    nested = f"{out}/nested.exe"
    tool("osslsigncode", "sign", "-nest", "-h", "sha256", "-certs", cert, "-key", key,
         "-in", signed_file("signed.exe", exe), "-out", nested)
    check("a second, nested signature from another key",
          altered("token", "nested", **{"qlookup.exe": open(nested, "rb").read()}), 1, "a nested signature")
    blob = f"{out}/blob.exe"
    tool("osslsigncode", "add", "-addUnauthenticatedBlob", "-in", signed_file("signed.exe", exe), "-out", blob)
    check("an unauthenticated blob added to the signature",
          altered("token", "blob", **{"qlookup.exe": open(blob, "rb").read()}), 1, "an unauthenticated blob")
    # What the signature claims, checked against the file before anything is built.
    check("the genuine signature on an exe with one byte of code changed",
          altered("token", "byte", **{"qlookup.exe": changed}), 1, "the signature is not of this file",
          "--cafile", f"{keys}/ca.pem", absent=("signed by", "byte for byte"))
    other_build = change_code_byte(exe_of("unsigned"))  # its bytes are not the signed ones
    check("the genuine signature moved onto another build",
          altered("token", "moved", **{"qlookup.exe": with_signature(other_build, signature_of(exe))}),
          1, "the signature is not of this file", absent=("signed by",))

    def flip_signer_signature(signed):
        value = bytearray(signed["signer_infos"][0]["signature"].native)
        value[len(value) // 2] ^= 0x01
        signed["signer_infos"][0]["signature"] = bytes(value)
    check("a signer's signature that its certificate's key did not make",
          altered("token", "forged-signer", **{"qlookup.exe": edited_signature(exe, flip_signer_signature)}), 1,
          "that certificate's key did not sign it", absent=("signed by",))

    def two_signers(signed):
        from asn1crypto import cms
        signed["signer_infos"] = cms.SignerInfos([signed["signer_infos"][0], signed["signer_infos"][0]])
    check("a signature with two SignerInfos",
          altered("token", "two-signers", **{"qlookup.exe": edited_signature(exe, two_signers)}), 1,
          "it has 2 signers")
    timestamped = exe_of("token-timestamped")

    def token_of(signed):
        from asn1crypto import cms
        attribute = signed["signer_infos"][0]["unsigned_attrs"][0]
        return attribute, cms.ContentInfo.load(attribute["values"][0].dump())

    def forge_token(edit):
        def change(signed):
            attribute, token = token_of(signed)
            edit(token["content"])
            attribute["values"] = [token]
        return change

    def flip_token_signature(token):
        value = bytearray(token["signer_infos"][0]["signature"].native)
        value[len(value) // 2] ^= 0x01
        token["signer_infos"][0]["signature"] = bytes(value)

    def no_token_signer(token):
        from asn1crypto import cms
        token["signer_infos"] = cms.SignerInfos([])

    key, cert = resigner()
    with open(f"{out}/unsigned.exe", "wb") as unsigned:
        unsigned.write(exe_of("unsigned"))
    tool("osslsigncode", "sign", "-h", "sha256", "-certs", cert, "-key", key, "-ts",
         open(f"{work}/tsa/url").read().strip(), "-in", f"{out}/unsigned.exe", "-out", f"{out}/other-ts.exe")
    from asn1crypto import cms as other_cms
    other_token = token_of(other_cms.ContentInfo.load(signature_of(open(f"{out}/other-ts.exe", "rb").read()))[
        "content"])[1]

    def another_signatures_token(token):
        for field in ("encap_content_info", "certificates", "signer_infos"):
            token[field] = other_token["content"][field]
    for name, edit, fragment in (("a timestamp whose signature its certificate did not make",
                                  flip_token_signature, "its timestamp does not verify"),
                                 ("a timestamp with no signer", no_token_signer, "its timestamp has 0 signers"),
                                 ("another signature's timestamp", another_signatures_token,
                                  "its timestamp is of another signature")):
        check(name, altered("token-timestamped", name.replace(" ", "-"),
                            **{"qlookup.exe": edited_signature(timestamped, forge_token(edit))}), 1, fragment,
              absent=("timestamped",))

    # README.txt's commit, and which refs hold it.
    readme = text("token", "README.txt")
    commit = re.search(r"It was built from commit (\S+)", readme).group(1)

    def naming(name, new_commit):
        return altered("token", name, **{"README.txt": readme.replace(commit, new_commit).encode()})

    forked = f"{work}/forked"
    marker = f"{work}/the-command-ran"
    if not os.path.isdir(forked):
        subprocess.run(["git", "clone", "-q", clone, forked], check=True)
        refs = {}
        for ref in ("refs/remotes/fork/evil", "refs/pull/1/head", "refs/tags/v1.0.1-rc1", "refs/tags/vendor-sync",
                    "refs/heads/topic", "dangling"):
            subprocess.run(["git", "-C", forked, "checkout", "-q", "--detach", "main"], check=True)
            with open(f"{forked}/CMakeLists.txt", "a") as cmake:
                cmake.write(f'execute_process(COMMAND touch "{marker}")\n')
            subprocess.run(["git", "-C", forked, "-c", "user.name=someone", "-c", "user.email=x@example.org",
                            "commit", "-q", "-am", f"{ref}: runs a command"], check=True)
            refs[ref] = subprocess.run(["git", "-C", forked, "rev-parse", "HEAD"], capture_output=True,
                                       text=True, check=True).stdout.strip()
            if ref != "dangling":
                subprocess.run(["git", "-C", forked, "update-ref", ref, refs[ref]], check=True)
        subprocess.run(["git", "-C", forked, "checkout", "-q", "main"], check=True)
        with open(f"{forked}/refs.txt", "w") as listed:
            listed.write("".join(f"{ref} {sha}\n" for ref, sha in refs.items()))
    refs = dict(line.split() for line in open(f"{forked}/refs.txt"))
    for ref, fragment in (("refs/remotes/fork/evil", "only refs/remotes/fork/evil holds it"),
                          ("refs/pull/1/head", "only refs/pull/1/head holds it"),
                          ("refs/tags/v1.0.1-rc1", "only refs/tags/v1.0.1-rc1 holds it"),
                          ("refs/tags/vendor-sync", "only refs/tags/vendor-sync holds it"),
                          ("refs/heads/topic", "only refs/heads/topic holds it"),
                          ("dangling", "no branch or tag holds it (a dangling commit)")):
        if os.path.exists(marker):
            os.remove(marker)
        check(f"README.txt naming a commit that only {ref} holds, whose build runs a command",
              naming("fork", refs[ref]), 2, fragment, source=forked)
        if os.path.exists(marker):
            failed += 1
            print(f"FAIL  the command in {ref}'s CMakeLists.txt ran")
    check("README.txt naming a commit the repository does not have", naming("absent", "1" * 40), 2,
          "is not in")
    for name in ("v1.0.0", "HEAD", "main", "refs/heads/no-such-branch"):
        check(f"--trust {name}, a name that is no full ref", f"{zips}/unsigned.zip", 2, "names no ref",
              "--trust", name)
    env = dict(os.environ, GIT_DIR=f"{forked}/.git", GIT_WORK_TREE=forked)
    forked_head = git_head(forked)
    check("GIT_DIR and GIT_WORK_TREE of another repository in the caller's shell",
          naming("git-dir", refs["dangling"]), 2, "is not in", env=env,
          after=lambda: [] if git_head(forked) == forked_head else ["the other repository's HEAD moved"])
    subprocess.run(["git", "-C", forked, "replace", "-f", git_head(forked), refs["dangling"]], check=True)
    check("a replace ref that makes the dangling commit stand for main's",
          naming("replaced", refs["dangling"]), 2, "is on no ref you vouch for", source=forked)
    subprocess.run(["git", "-C", forked, "replace", "-d", git_head(forked)], check=True, capture_output=True)
    # A replacement for main's commit whose parent is the dangling commit:
    # that commit is reachable from main only through the replacement.
    main_commit = git_head(forked)
    tree = subprocess.run(["git", "-C", forked, "rev-parse", f"{main_commit}^{{tree}}"], capture_output=True,
                          text=True, check=True).stdout.strip()
    replacement = subprocess.run(["git", "-C", forked, "-c", "user.name=someone", "-c", "user.email=x@example.org",
                                  "commit-tree", tree, "-p", refs["dangling"], "-m", "main, replaced"],
                                 capture_output=True, text=True, check=True).stdout.strip()
    subprocess.run(["git", "-C", forked, "replace", "-f", main_commit, replacement], check=True)
    check("a replace ref of main's commit whose parent is the dangling commit",
          naming("replaced-parent", refs["dangling"]), 2, "is on no ref you vouch for", source=forked)
    subprocess.run(["git", "-C", forked, "replace", "-d", main_commit], check=True, capture_output=True)


def git_head(repository):
    return subprocess.run(["git", "-C", repository, "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()


def pe_directory(exe):
    sys.path.insert(0, os.path.join(source_dir, "package"))
    from floor.pe_layout import CERTIFICATE_TABLE, Layout
    return Layout(exe).directory_entry(CERTIFICATE_TABLE)


def built():
    """The genuine zips and altered ones, each judged against the commit
    rebuilt, most through kept_rebuild.py, so that one build serves each
    tree, settings and signature (each check still clones the commit); the
    rows about the build itself (the shell's environment, two checks at
    once) through the script, each with a build of its own."""
    only_osslsigncode = bool(os.environ.get("QLOOKUP_EXPECT_OSSLSIGNCODE"))
    subprocess.run(["rm", "-rf", f"{work}/verify-build", f"{work}/rebuilt"], check=True)
    ca = f"{keys}/ca.pem"
    readme = text("token", "README.txt")
    _, cert = resigner()
    resigned = resigned_exe()
    rows = [
        # osslsigncode | what | zip | exit | fragment | options
        (True, "the genuine signed zip, --cafile of its CA", f"{zips}/token.zip", 0,
         f"signature: verifies against {ca}", ("--cafile", ca)),
        (True, "the genuine timestamped zip, --tsa-cafile of its authority's CA", f"{zips}/token-timestamped.zip", 0,
         "byte for byte", ("--tsa-cafile", ca)),
        # Its README.txt says "timestamped"; without the authority's anchors
        # the timestamp does not count, so that claim is more than the check finds.
        (True, "the genuine timestamped zip, no anchors for its authority", f"{zips}/token-timestamped.zip", 1,
         "README.txt says the signature is timestamped", ()),
        (False, "the genuine unsigned zip", f"{zips}/unsigned.zip", 0, ", not signed; built with", ()),
        (True, "re-signed by another signer, README.txt still naming the first",
         altered("token", "resigned", **{"qlookup.exe": resigned}), 1,
         "README.txt's signer is \"O=Quorvane Central,CN=Quorvane Central test signer\"; the certificate that "
         "signed has O=Another Company", ()),
        (True, "re-signed by another signer, README.txt changed to match",
         altered("token", "resigned-readme", **{"qlookup.exe": resigned,
                                                 "README.txt": with_signer(readme, signer_lines(cert)).encode()}),
         0, "names itself O=Another Company,CN=Another Company signer; that name is its own claim", ()),
        (True, "the same, with --cafile of the real CA", f"{out}/resigned-readme.zip", 1,
         f"its signature does not verify against {ca}", ("--cafile", ca)),
        (False, "README.txt saying \"Run setup.exe first\"",
         altered("token", "setup-line", **{"README.txt": readme.replace(
             "qlookup.exe opens a web search", "Run setup.exe first.\r\nqlookup.exe opens a web search").encode()}),
         1, "  the zip:     \"Run setup.exe first.\"", ()),
        (False, "README.txt's signer lines naming another company",
         altered("token", "company", **{"README.txt": readme.replace(
             "Quorvane Central test signer", "Trusted Software Ltd").encode()}), 1,
         "CN=Trusted Software Ltd\"; the certificate that signed has", ()),
        (False, "LICENSE.txt changed", altered("token", "licence", **{"LICENSE.txt": text(
            "token", "LICENSE.txt").replace("MIT License", "Proprietary licence").encode()}), 1,
         "LICENSE.txt differs from the release's at line 1", ()),
        (False, "the signature stripped, README.txt still naming the signer",
         altered("token", "stripped", **{"qlookup.exe": exe_of("unsigned")}), 1,
         "README.txt names a signer, and qlookup.exe is not signed", ()),
        (False, "README.txt naming another engine id",
         altered("token", "engine", **{"README.txt": re.sub(r"engine \S+ on", "engine b1bd162924030a980 on",
                                                             readme).encode()}), 1,
         "qlookup.exe: the zip's", ()),
        (False, "the entries dated 2001", write("dated", [(redate(i), d) for i, d in entries(
            f"{zips}/token.zip")]), 1, "qlookup.exe: its time is 2001-01-01 00:00:00", ()),
    ]
    for osslsigncode, what, zip_path, code, fragment, options in rows:
        if osslsigncode or not only_osslsigncode:
            check(what, zip_path, code, fragment, *options)
    # The rebuilds the rows made, fewer than the rows: some were reused.
    global passed, failed
    made = len([name for name in os.listdir(f"{work}/rebuilt") if name.endswith(".zip")])
    compiled = len([name for name in os.listdir(f"{work}/rebuilt")
                    if name.startswith("tree-") and not name.endswith(".new")])
    ran = len([row for row in rows if row[0] or not only_osslsigncode])
    if 0 < compiled <= made < ran:
        passed += 1
        print(f"ok    {ran} rows judged against {made} rebuilds, of {compiled} builds")
    else:
        failed += 1
        print(f"FAIL  {ran} rows made {made} rebuilds, of {compiled} builds")
    if only_osslsigncode:
        return

    # A certificate that did not sign, added to the signature's set: one with
    # the genuine serial number, a look-alike issuer and another subject.
    from asn1crypto import cms, x509
    exe = exe_of("token")
    serial = cms.ContentInfo.load(signature_of(exe))["content"]["signer_infos"][0]["sid"].chosen[
        "serial_number"].native

    def add_look_alike(signed):
        certificates = list(signed["certificates"])
        certificates.insert(0, cms.CertificateChoices("certificate", x509.Certificate.load(
            look_alike_certificate(serial))))
        signed["certificates"] = cms.CertificateSet(certificates)
    check("a look-alike certificate for \"Microsoft Corporation\" with the signer's serial, added first",
          altered("token", "look-alike", **{"qlookup.exe": edited_signature(exe, add_look_alike)}), 1,
          # Its issuer is the genuine CA's name as X.509 compares names
          # (NFKC folds the full-width letter): two certificates match.
          "which one signed is ambiguous, so it is refused",
          "--cafile", ca, absent=("signed by O=Microsoft", "signed by CN=Microsoft"))

    # The kept folder is trusted for nothing, and genuine zips pass however
    # the check is started.
    kept = f"{work}/verify-build"
    kept_clone = f"{kept}/qlookup"
    outside = f"{work}/outside"
    os.makedirs(outside, exist_ok=True)
    for name in ("checked.exe", "rebuilt.zip"):
        with open(f"{outside}/{name}", "w") as marker:
            marker.write("not to be written\n")
        if os.path.lexists(f"{kept}/{name}"):
            os.remove(f"{kept}/{name}")
        os.symlink(f"{outside}/{name}", f"{kept}/{name}")
    hook = f"{kept_clone}/.git/hooks/post-checkout"
    hook_ran = f"{work}/the-hook-ran"
    with open(hook, "w") as script:
        script.write(f"#!/bin/sh\ntouch '{hook_ran}'\n")
    os.chmod(hook, 0o755)
    os.makedirs(f"{kept_clone}/build/win32", exist_ok=True)  # a reused build left none
    with open(f"{kept_clone}/build/win32/qlookup-0.9.0-win32.zip", "wb") as older:
        older.write(b"an older version's zip\n")

    def untouched():
        problems = [f"{name} outside the folder was written through a link" for name in ("checked.exe", "rebuilt.zip")
                    if open(f"{outside}/{name}").read() != "not to be written\n"]
        return problems + (["the clone's post-checkout hook ran"] if os.path.exists(hook_ran) else [])
    check("the genuine zip, the kept folder's files links to outside, a hook, an older version's zip",
          f"{zips}/token.zip", 0, "byte for byte", "--cafile", ca, after=untouched)
    spaced = f"{work}/a folder/é"
    os.makedirs(spaced, exist_ok=True)
    subprocess.run(["cp", f"{zips}/token.zip", spaced], check=True)
    env = dict(os.environ, SOURCE_DATE_EPOCH="1234567890", GIT_DIR=f"{work}/nowhere/.git")
    check("the genuine zip from a folder with a blank, SOURCE_DATE_EPOCH and GIT_DIR set in the shell",
          f"{spaced}/token.zip", 0, "byte for byte", env=env, reuse=False)
    check("the genuine zip with a relative --source, from the work folder", f"{zips}/token.zip", 0,
          "byte for byte", source="qlookup", cwd=work)
    # Sources of other shapes: a shallow clone, a worktree, a tag named with --trust.
    for folder in ("shallow", "worktree"):
        subprocess.run(["rm", "-rf", f"{work}/{folder}"], check=True)
    subprocess.run(["git", "clone", "-q", "--depth", "1", "--branch", "main", f"file://{clone}", f"{work}/shallow"],
                   check=True)
    subprocess.run(["git", "-C", clone, "worktree", "prune"], check=True)
    subprocess.run(["git", "-C", clone, "worktree", "add", "-q", "--detach", f"{work}/worktree", "main"], check=True)
    check("the genuine zip from a shallow clone", f"{zips}/token.zip", 0, "byte for byte", source=f"{work}/shallow")
    check("the genuine zip from a worktree", f"{zips}/token.zip", 0, "byte for byte", source=f"{work}/worktree")
    subprocess.run(["git", "-C", f"{work}/shallow", "tag", "-f", "v1.0.0-test", "HEAD"], check=True,
                   capture_output=True)
    check("the genuine zip with --trust of a tag", f"{zips}/token.zip", 0, "byte for byte", "--trust",
          "refs/tags/v1.0.0-test", source=f"{work}/shallow")
    subprocess.run(["git", "-C", clone, "worktree", "remove", "--force", f"{work}/worktree"], check=True)
    # Two checks on one kept folder: the second waits for the first.
    command = [f"{source_dir}/scripts/verify-release", f"{zips}/unsigned.zip", "--source", clone, "--keep", kept]
    both = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for _ in range(2)]
    codes = [p.wait() for p in both]
    if codes == [0, 0]:
        passed += 1
        print("ok    two checks at once on one kept folder: both exit 0")
    else:
        failed += 1
        print(f"FAIL  two checks at once on one kept folder: exit {codes}")
        for process in both:
            print("".join(f"        {line}\n" for line in process.stdout.read().decode().splitlines()[-8:]), end="")
    # What a kept folder holds counts for nothing: its clone's index flags,
    # files, .git config and objects are never read by the next check.
    fsmonitor_ran = f"{work}/the-fsmonitor-ran"
    with open(f"{work}/fsmonitor", "w") as script:
        script.write(f"#!/bin/sh\ntouch '{fsmonitor_ran}'\n")
    os.chmod(f"{work}/fsmonitor", 0o755)
    subprocess.run(["git", "-C", kept_clone, "update-index", "--skip-worktree", "package/pack/README.txt.in"], check=True)
    subprocess.run(["git", "-C", kept_clone, "config", "core.fsmonitor", f"{work}/fsmonitor"], check=True)
    with open(f"{kept_clone}/package/pack/README.txt.in", "a") as template:
        template.write("Run setup.exe first.\n")
    with open(f"{kept_clone}/package/untracked.cmake", "w") as untracked:
        untracked.write("message(FATAL_ERROR planted)\n")
    objects = f"{kept_clone}/.git/objects"
    for top, _, names in os.walk(objects):
        for name in names:
            os.chmod(os.path.join(top, name), 0o644)
            with open(os.path.join(top, name), "r+b") as packed:
                packed.seek(0)
                packed.write(b"\0")  # every object and pack made unreadable
    for what, zip_path, code, fragment in (
            ("the genuine zip", f"{zips}/token.zip", 0, "byte for byte"),
            ("README.txt saying \"Run setup.exe first\"", f"{out}/setup-line.zip", 1,
             "  the zip:     \"Run setup.exe first.\"")):
        check(f"{what}, after a kept clone's skip-worktree edit, core.fsmonitor, an untracked file and "
              "broken objects", zip_path, code, fragment,
              after=lambda: ["the kept clone's core.fsmonitor ran"] if os.path.exists(fsmonitor_ran) else [])


def redate(info):
    info.date_time = (2001, 1, 1, 0, 0, 0)
    return info


early() if stage == "early" else built()
print(f"verify_cases.py {stage}: {passed} passed, {failed} failed")
sys.exit(0 if failed == 0 and passed > 0 else 1)
