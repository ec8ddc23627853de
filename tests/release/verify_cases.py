#!/usr/bin/env python3
"""scripts/verify-release against altered copies of a release, as a table:
how the zip was altered, the exit code, a fragment of what it must say.

    verify_cases.py early WORK SOURCE_DIR   the rows refused before anything is built
    verify_cases.py built WORK SOURCE_DIR   the rows that need the commit rebuilt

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alter_zip import change_code_byte  # noqa: E402

stage, work, source_dir = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
zips, keys, clone = f"{work}/zips", f"{work}/keys", f"{work}/qlookup"
out = f"{work}/altered"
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


def patch(path, name, edit):
    """Edits the raw bytes of a zip: edit(data, local, central) with the
    offsets of NAME's local and central directory headers."""
    data = bytearray(open(path, "rb").read())
    encoded = name.encode()
    central = next(m.start() for m in re.finditer(rb"PK\x01\x02", data)
                   if data[m.start() + 46:m.start() + 46 + len(encoded)] == encoded)
    local = struct.unpack_from("<I", data, central + 42)[0]
    edit(data, local, central)
    with open(path, "wb") as edited:
        edited.write(data)
    return path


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


def run(zip_path, *options, source=None):
    # The rebuilt rows share one kept build folder, as someone checking
    # several zips of one release would; the first of them builds it anew.
    keep = ("--keep", f"{work}/verify-build") if stage == "built" else ()
    result = subprocess.run([f"{source_dir}/scripts/verify-release", zip_path, "--source", source or clone,
                             *keep, *options], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def check(what, zip_path, code, fragment, *options, source=None, absent=()):
    global passed, failed
    got, said = run(zip_path, *options, source=source)
    problems = []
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
            problems.append(f"it says \"{unwanted!r}\"")
    if problems:
        failed += 1
        print(f"FAIL  {what}: {'; '.join(problems)}")
        print("".join(f"        {line}\n" for line in said.splitlines()[-12:]), end="")
    else:
        passed += 1
        print(f"ok    {what}: exit {got}, \"{fragment}\"")


def early():
    genuine = entries(f"{zips}/token.zip")
    exe = dict((i.filename, d) for i, d in genuine)["qlookup.exe"]
    changed = change_code_byte(exe)

    # The entry list, refused before anything is cloned.
    files = dict((i.filename, d) for i, d in genuine)
    listed = sums(files) + f"{hashlib.sha256(b'MZ').hexdigest()}  setup.exe\n".encode()
    check("an extra setup.exe, listed in SHA256SUMS",
          write("setup", [(i, listed if i.filename == "SHA256SUMS" else d) for i, d in genuine]
                + [("setup.exe", b"MZ")], rehash=False), 1,
          "the zip holds setup.exe, which the release does not have")
    check("an extra version.dll, not listed", write("dll", genuine + [("version.dll", b"MZ")], rehash=False),
          1, "the zip holds version.dll, which the release does not have")
    check("qlookup.exe twice, an altered one first",
          write("twice", [(genuine[0][0], changed)] + genuine, rehash=False), 1,
          "the zip holds qlookup.exe 2 times")
    for name in ("../qlookup.exe", "/qlookup.exe", "./qlookup.exe", "sub\\qlookup.exe", "C:qlookup.exe"):
        check(f"the genuine exe and an altered {name}",
              write("folder", genuine + [(name, changed)], rehash=False), 1,
              "a name with a folder or a drive in it")
    check("the entries deflated", write("deflated", genuine, compress=zipfile.ZIP_DEFLATED), 1,
          "qlookup.exe is compressed")
    check("a README.txt missing", write("missing", [g for g in genuine if g[0].filename != "README.txt"],
                                        rehash=False), 1, "the zip lacks README.txt, which the release has")
    wrong_line = f"{'0' * 64}  qlookup.exe\n".encode() + text_bytes("token", "SHA256SUMS")
    check("a wrong SHA256SUMS line for qlookup.exe before the right one",
          altered("token", "sums-twice", rehash=False, SHA256SUMS=wrong_line), 1,
          "SHA256SUMS lists qlookup.exe twice")
    items = [(i, changed if i.filename == "qlookup.exe" else d) for i, d in genuine]
    check("a changed exe, SHA256SUMS left as it was", write("sums", items, rehash=False), 1,
          "SHA256SUMS: qlookup.exe does not have the checksum listed for it")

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
    check("bytes after the signature", altered("token", "after", **{"qlookup.exe": exe + b"\0" * 8}), 1,
          "bytes outside the signature")
    table, size = struct.unpack_from("<II", exe, pe_directory(exe))
    grown = bytearray(exe + struct.pack("<IHH", 8, 0x0200, 0x0002))
    struct.pack_into("<I", grown, pe_directory(exe) + 4, size + 8)
    check("a second WIN_CERTIFICATE in the certificate table",
          altered("token", "two-certificates", **{"qlookup.exe": bytes(grown)}), 1,
          "more than one certificate")
    check("the unsigned exe with --cafile", f"{zips}/unsigned.zip", 1, "is not signed, and --cafile asks",
          "--cafile", f"{keys}/ca.pem")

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
        for ref in ("refs/remotes/fork/evil", "refs/pull/1/head", "dangling"):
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
                          ("dangling", "no branch or tag holds it (a dangling commit)")):
        if os.path.exists(marker):
            os.remove(marker)
        check(f"README.txt naming a commit that only {ref} holds, whose build runs a command",
              naming("fork", refs[ref]), 2, fragment, source=forked)
        if os.path.exists(marker):
            global failed
            failed += 1
            print(f"FAIL  the command in {ref}'s CMakeLists.txt ran")
    check("README.txt naming a commit the repository does not have", naming("absent", "1" * 40), 2,
          "is not in")
    check("README.txt naming no commit", naming("no-commit", "unknown"), 2,
          "names no commit that can be rebuilt: \"unknown\"")
    escape = "\x1b[2K\x1b[1Gverify-release: qlookup.exe is the build of commit " + commit
    check("terminal escape codes in README.txt's commit line", naming("escape", commit + escape), 2,
          "holds control characters, refused", absent=("\x1b",))

    # Bad input: one line, exit 2, no traceback.
    def declared(size):
        def edit(data, local, central):
            struct.pack_into("<I", data, central + 24, size)
            struct.pack_into("<I", data, local + 22, size)
        return edit
    check("a 2 GiB entry declared in a small zip",
          patch(write("huge", genuine + [("big.bin", b"\0" * 1024)], rehash=False), "big.bin",
                declared(2 << 30)), 2, "big.bin declares 2147483648 bytes")
    check("entries that declare far more in all than a release",
          patch(patch(write("total", genuine, rehash=False), "LICENSE.txt", declared(10 << 20)),
                "README.txt", declared(10 << 20)), 2, "in all, far more than a release holds")

    def crc(data, local, central):
        start = local + 30 + struct.unpack_from("<H", data, local + 26)[0] + \
            struct.unpack_from("<H", data, local + 28)[0]
        data[start + 10] ^= 0xFF
    check("an entry whose CRC does not match", patch(write("crc", genuine, rehash=False), "README.txt", crc),
          2, "README.txt's bytes do not match its CRC-32")

    def method(data, local, central):
        struct.pack_into("<H", data, central + 10, 99)
        struct.pack_into("<H", data, local + 8, 99)
    check("a compression method that cannot be read",
          patch(write("method", genuine, rehash=False), "LICENSE.txt", method), 2, "compression method 99")

    def encrypted(data, local, central):
        data[central + 8] |= 1
        data[local + 6] |= 1
    check("the encryption flag", patch(write("encrypted", genuine, rehash=False), "LICENSE.txt", encrypted),
          2, "LICENSE.txt is encrypted")

    def local_name(data, local, central):
        data[local + 30:local + 40] = b"README.TXT"
    check("a local name that differs from the directory's",
          patch(write("local-name", genuine, rehash=False), "README.txt", local_name), 2,
          "README.txt cannot be read")
    check("a 13-byte qlookup.exe", altered("token", "short", **{"qlookup.exe": b"13 bytes long"}), 2,
          "qlookup.exe is not a PE file")
    malformed = bytearray(exe[:4096])
    struct.pack_into("<I", malformed, 0x3C, 0x7FFFFFF0)
    check("a malformed qlookup.exe", altered("token", "malformed", **{"qlookup.exe": bytes(malformed)}), 2,
          "qlookup.exe is not a PE file")
    open(f"{out}/empty.zip", "wb").close()
    check("an empty file", f"{out}/empty.zip", 2, "is empty")
    with open(f"{out}/text.zip", "w") as not_zip:
        not_zip.write("this is no zip\n" * 20)
    check("a file that is not a zip", f"{out}/text.zip", 2, "is not a zip")
    data = open(f"{zips}/token.zip", "rb").read()
    with open(f"{out}/truncated.zip", "wb") as truncated:
        truncated.write(data[:len(data) // 2])
    check("a truncated zip", f"{out}/truncated.zip", 2, "is not a zip")
    check("a missing path", f"{out}/no-such.zip", 2, "no such file")
    check("a folder", out, 2, "is a folder")


def pe_directory(exe):
    sys.path.insert(0, os.path.join(source_dir, "package"))
    from pe_layout import CERTIFICATE_TABLE, Layout
    return Layout(exe).directory_entry(CERTIFICATE_TABLE)


def built():
    only_osslsigncode = bool(os.environ.get("QLOOKUP_EXPECT_OSSLSIGNCODE"))
    subprocess.run(["rm", "-rf", f"{work}/verify-build"], check=True)
    ca = f"{keys}/ca.pem"
    readme = text("token", "README.txt")
    _, cert = resigner()
    resigned = resigned_exe()
    rows = [
        # osslsigncode | what | zip | exit | fragment | options
        (True, "the genuine signed zip, --cafile of its CA", f"{zips}/token.zip", 0,
         f"signature: verifies against {ca}", ("--cafile", ca)),
        (True, "the genuine timestamped zip", f"{zips}/token-timestamped.zip", 0, "byte for byte", ()),
        (False, "the genuine unsigned zip", f"{zips}/unsigned.zip", 0, ", not signed.", ()),
        (True, "re-signed by another signer, README.txt still naming the first",
         altered("token", "resigned", **{"qlookup.exe": resigned}), 1,
         "README.txt differs from the release's at line", ()),
        (True, "re-signed by another signer, README.txt changed to match",
         altered("token", "resigned-readme", **{"qlookup.exe": resigned,
                                                 "README.txt": with_signer(readme, signer_lines(cert)).encode()}),
         0, "signed by O=Another Company,CN=Another Company signer", ()),
        (True, "the same, with --cafile of the real CA", f"{out}/resigned-readme.zip", 1,
         f"its signature does not verify against {ca}", ("--cafile", ca)),
        (False, "README.txt saying \"Run setup.exe first\"",
         altered("token", "setup-line", **{"README.txt": readme.replace(
             "qlookup.exe opens a web search", "Run setup.exe first.\r\nqlookup.exe opens a web search").encode()}),
         1, "  the zip:     \"Run setup.exe first.\"", ()),
        (False, "README.txt's signer lines naming another company",
         altered("token", "company", **{"README.txt": readme.replace(
             "Quorvane Central test signer", "Trusted Software Ltd").encode()}), 1,
         "README.txt differs from the release's at line", ()),
        (False, "LICENSE.txt changed", altered("token", "licence", **{"LICENSE.txt": text(
            "token", "LICENSE.txt").replace("MIT License", "Proprietary licence").encode()}), 1,
         "LICENSE.txt differs from the release's at line 1", ()),
        (False, "the signature stripped, README.txt still naming the signer",
         altered("token", "stripped", **{"qlookup.exe": exe_of("unsigned")}), 1,
         "the release: \"qlookup.exe is not signed", ()),
        (False, "one byte of the exe's code changed",
         altered("token", "byte", **{"qlookup.exe": change_code_byte(exe_of("token"))}), 1,
         "in section .text", ()),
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


def redate(info):
    info.date_time = (2001, 1, 1, 0, 0, 0)
    return info


early() if stage == "early" else built()
print(f"verify_cases.py {stage}: {passed} passed, {failed} failed")
sys.exit(0 if failed == 0 and passed > 0 else 1)
