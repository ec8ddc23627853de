"""A Debian 12 root that holds exactly the toolchain a release names, for
verify-release on a system whose own toolchain is another (or is none).

A release's bytes depend on the exact mingw-w64 compiler, binutils and run
time, and README.txt names them. Rather than build with whatever is
installed, verify-release can build inside a root that mmdebstrap makes
from Debian's archive with exactly those versions: as root in root mode,
as another user in unshare mode (user namespaces, no daemon, no image
registry). The build inside runs as nobody, with no capability, in user,
PID, mount and network namespaces of its own with its own /proc, so it
reaches no network and no file of this system outside the root.

A root is made afresh for each check and removed after it. What --root
keeps is only the .deb files it was made from, each kept only when its
SHA-256 is the one the archive's signed index gives; one that is not makes
the next root fail, and is dropped. Each root just made must have its marker, report
the toolchain at exactly those versions, and pass dpkg --verify.
"""
import base64
import contextlib
import fcntl
import glob
import hashlib
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
from dataclasses import dataclass

SUITE = "bookworm"  # Debian 12
# What the package target needs beside the toolchain README.txt names.
# openssl: attaching a signature reads its certificate with it; and
# osslsigncode writes the signed file only where it finds a CA bundle to
# check the chain against (the verdict is verify-release's own).
BUILD_PACKAGES = ("cmake", "make", "python3", "python3-asn1crypto", "python3-cryptography", "git",
                  "osslsigncode", "openssl", "ca-certificates")
MARKER = ".qlookup-root"
INSIDE = "/build"  # where the source goes inside the root


class RootError(Exception):
    def __init__(self, code, line):
        super().__init__(line)
        self.code = code


GUARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guard.py")
PREFIX = "qlookup-verify-"  # a check's own folder in the temporary folder
OWNER = ".owner"  # in it: held by the check and every process it runs


def run(command, data=None, stdin=None, env=None, hold=""):
    """Runs a command for the check: standard input /dev/null (or data, or
    stdin), its output captured, in a session of its own with no
    controlling terminal, so that nothing it runs reaches the terminal the
    check was started from (no keystrokes pushed into its input). Under
    guard.py, holding hold (a check folder's OWNER): nothing it starts
    outlives it or the check, and when the check is stopped it is ended
    with all it started before this returns."""
    guarded = [sys.executable, "-I", GUARD, str(os.getpid()), hold, *command]
    process = subprocess.Popen(guarded, stdin=subprocess.PIPE if data is not None else stdin or subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=env)
    try:
        out, err = process.communicate(data)
    except BaseException:
        process.terminate()  # the guard ends everything below it, then itself
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        raise
    return subprocess.CompletedProcess(command, process.returncode, out.decode(errors="replace"),
                                       err.decode(errors="replace"))


def holder(path):
    """The OWNER of the check folder path (a root, a clone) is in, or ""."""
    owner = os.path.join(os.path.dirname(path), OWNER)
    return owner if os.path.isfile(owner) else ""


@contextlib.contextmanager
def check_folder(parent):
    """A new folder of this check's own in parent, its OWNER held (shared)
    for as long as the check runs: removed when the check ends, however it
    ends; after a SIGKILL, by the next check (sweep)."""
    path = tempfile.mkdtemp(prefix=PREFIX, dir=parent)
    # Locked before it has its name, so that no sweep takes it for a dead one.
    descriptor = os.open(os.path.join(path, OWNER + ".new"), os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o644)
    fcntl.flock(descriptor, fcntl.LOCK_SH)
    os.rename(os.path.join(path, OWNER + ".new"), os.path.join(path, OWNER))
    try:
        yield path
    finally:
        remove_tree(path)
        os.close(descriptor)


def sweep(parents):
    """Removes what checks that were killed left: in each of parents, each
    folder of this user's named PREFIX... whose OWNER nothing holds, no
    check and no process of one. Returns their paths."""
    removed = []
    for parent in dict.fromkeys(parents):
        try:
            names = sorted(os.listdir(parent))
        except OSError:
            continue
        for name in names:
            path = os.path.join(parent, name)
            try:
                if not name.startswith(PREFIX) or os.lstat(path).st_uid != os.geteuid() or \
                        not stat.S_ISDIR(os.lstat(path).st_mode):
                    continue
                descriptor = os.open(os.path.join(path, OWNER), os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue  # a check that runs
            finally:
                os.close(descriptor)
            remove_tree(path)
            removed.append(path)
    return removed


def remove_tree(path):
    """Removes a check's folder whole: a root in it made in unshare mode
    through the user namespace whose ids own it."""
    if os.geteuid() != 0 and os.path.isdir(path) and not os.path.islink(path):
        for name in os.listdir(path):
            inner = os.path.join(path, name)
            with contextlib.suppress(OSError):
                if os.lstat(inner).st_uid != os.geteuid():
                    remove(inner)
    shutil.rmtree(path, ignore_errors=True)


def temporary_parent():
    """Where the check's temporary folder goes: TMPDIR's, unless in unshare
    mode a folder on its way is closed to others (a TMPDIR of mode 700),
    which the root's owner, a subordinate id, must pass; then /var/tmp or
    /tmp, which every user may pass."""
    chosen = tempfile.gettempdir()
    if os.geteuid() == 0:
        return chosen
    for candidate in (chosen, "/var/tmp", "/tmp"):
        path, passable = os.path.abspath(candidate), True
        while True:
            try:
                passable = passable and bool(os.stat(path).st_mode & stat.S_IXOTH)
            except OSError:
                passable = False
            if path == os.path.dirname(path):
                break
            path = os.path.dirname(path)
        if passable:
            return candidate
    return chosen


def is_debian_12():
    try:
        with open("/etc/os-release", encoding="utf-8") as release:
            fields = dict(line.rstrip("\n").split("=", 1) for line in release if "=" in line)
    except OSError:
        return False
    return fields.get("ID") == "debian" and fields.get("VERSION_ID", "").strip('"') == "12"


def missing_tools():
    """What building in a root needs on this system, by command name."""
    return [tool for tool in ("mmdebstrap", "unshare", "setpriv") if shutil.which(tool) is None]


def host_sources():
    """This Debian system's own apt sources, as files mmdebstrap reads."""
    found = []
    candidates = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list") +
                                                    glob.glob("/etc/apt/sources.list.d/*.sources"))
    for path in candidates:
        try:
            with open(path, encoding="utf-8") as sources:
                text = sources.read()
        except OSError:
            continue
        if re.search(r"^\s*(deb\s|Types:.*\bdeb\b)", text, re.M) and re.search(r"\b" + SUITE + r"\b", text):
            found.append(path)
    return found


# What weakens apt's checks of an archive's signature, as a .list line's
# options and as a .sources field name them.
WEAKENING = ("trusted", "allow-insecure", "allow-weak", "allow-downgrade-to-insecure")
DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def weakened(text, key=None):
    """What in a file of apt sources weakens or replaces the check of the
    archive's signature by Debian's keys (or by key, the one asked for), as
    a reason; None for none."""
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        options = re.match(r"deb(-src)?\s+\[([^\]]*)\]", line)
        pairs = re.findall(r"([A-Za-z-]+)=(\S+)", options.group(2)) if options else []
        field = re.match(r"([A-Za-z-]+):\s*(.*)", line)
        if field:
            pairs.append((field.group(1), field.group(2)))
        for name, value in pairs:
            name = name.lower()
            if name in WEAKENING and value.strip().lower() in ("yes", "true", "1"):
                return f"it sets {name}={value.strip()}, which turns off apt's check of the archive's signature"
            if name == "signed-by" and not re.fullmatch(r"/usr/share/keyrings/debian-archive-[a-z0-9-]+\.gpg",
                                                        value.strip()) and value.strip() != key:
                return (f"it names its own key (signed-by {value.strip()[:120]}), not Debian's archive keyring "
                        f"{DEBIAN_KEYRING}: name that key with --archive-key to use it on purpose")
    return None


@dataclass(frozen=True)
class Archive:
    """Where the root's packages come from, and whose key vouches for
    them: mirror (an address, a file of apt sources, or None for this
    system's own sources) and key (a keyring file asked for with
    --archive-key, or None for Debian's archive keys)."""
    mirror: str = None
    key: str = None

    def sources(self):
        """mmdebstrap's MIRROR arguments: the --mirror given, else the host's
        sources on a Debian system. An address gives the suites a Debian 12
        system has: bookworm, bookworm-updates and, where the address is a
        .../debian mirror, the security archive beside it. Sources that
        weaken apt's check of the archive's signature, or name a key other
        than Debian's or the one asked for, are refused."""
        mirror = self.mirror
        if mirror:
            if os.path.isfile(mirror) and mirror.endswith((".list", ".sources")):
                sources = [os.path.abspath(mirror)]
            elif re.fullmatch(r"https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~%/+-]*)?", mirror):
                address = mirror.rstrip("/")
                lines = [f"deb {address} {SUITE} main", f"deb {address} {SUITE}-updates main"]
                if address.endswith("/debian"):
                    lines.append(f"deb {address}-security {SUITE}-security main")
                return lines
            else:
                raise RootError(2, "--mirror must be the http or https address of a Debian mirror, or a file of "
                                   "apt sources ending in .list or .sources")
        else:
            sources = host_sources()
            if not sources:
                raise RootError(2, "this system has no apt sources for Debian 12: name a Debian mirror with "
                                   "--mirror URL (one that keeps old versions, if the release is not new)")
        for path in sources:
            try:
                with open(path, encoding="utf-8", errors="replace") as text:
                    reason = weakened(text.read(), self.key)
            except OSError as error:
                raise RootError(2, f"the apt sources {path} cannot be read: {error}")
            if reason:
                raise RootError(2, f"the apt sources {path} are refused: {reason}; the toolchain must be one "
                                   "Debian's archive keys signed")
        return sources

    def keyring(self):
        """Only Debian's archive keys (or the key asked for) vouch for the
        root's Release files, not whatever else this system's apt trusts."""
        if self.key:
            return [f"--keyring={self.key}"]
        return [f"--keyring={DEBIAN_KEYRING}"] if os.path.isfile(DEBIAN_KEYRING) else []

    def signer(self):
        """Whose keys signed the toolchain, for the output."""
        if self.key:
            return f"the key {self.key}, not Debian's archive keys"
        return "Debian's archive keys (" + (DEBIAN_KEYRING if self.keyring() else "this system's apt keys") + ")"

    def named(self):
        """The archive and key the root is made from, for the output."""
        return f"{'; '.join(self.sources())}, signed by {self.signer()}"


def remove(root):
    """Removes a root; one made in unshare mode holds files of this user's
    subordinate ids, which only a namespace that maps them may remove."""
    if not os.path.lexists(root):
        return
    if os.geteuid() != 0:
        run(as_owner(["rm", "-rf", "--", root]), hold=holder(root))
    shutil.rmtree(root, ignore_errors=True)


def wanted(toolchain):
    return sorted(f"{package}={version}" for package, version in toolchain.items())


def as_owner(command):
    """command as the root's owner: as root, root itself; otherwise in the
    user namespace mmdebstrap's unshare mode made the root's files in (its
    root is this user's first subordinate id: this user's own files are
    reached there as anyone's, so they go in through standard input)."""
    return command if os.geteuid() == 0 else ["mmdebstrap", "--unshare-helper", *command]


# The build runs as nobody: uid 65534 outside in root mode, the subordinate
# id 65534 maps to in unshare mode (whose range mmdebstrap needs to be
# 65536 ids).
BUILD_ID = 65534
# In PID, mount, IPC, UTS and network namespaces of its own, with its own
# /proc (no other process of this system is there to read or to join), in
# the root, with no capability left: a setns() into another namespace is
# refused, and no network is reached, not even this system's loopback.
ISOLATED = ["unshare", "--pid", "--net", "--mount", "--ipc", "--uts", "--fork", "--kill-child",
            "--mount-proc=/proc"]
NO_CAPABILITIES = ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]
# Root mode: the root bound at /mnt in a mount namespace of this command's,
# as the path to it may pass folders that only root enters; then nobody,
# and a user namespace of nobody's own (made before the root is entered:
# a process in a chroot may make none).
AS_NOBODY = ('mount --bind "$1" /mnt || exit 1; shift; '
             f'exec setpriv --reuid={BUILD_ID} --regid={BUILD_ID} --clear-groups -- '
             'unshare --user --map-root-user "$@"')
# A root made in unshare mode has no device nodes (only root may make them):
# the build's /dev/null and the like are this system's, bound in for the run.
BIND_DEVICES = ('root=$1; shift; for node in null zero full random urandom; do '
                '[ -e "$root/dev/$node" ] || : > "$root/dev/$node" || exit 1; '
                'mount --bind "/dev/$node" "$root/dev/$node" || exit 1; done; '
                'exec "$@"')


def enter(root):
    """The command that runs a command inside the root, as nobody, isolated."""
    if os.geteuid() == 0:
        return ["unshare", "--mount", "--propagation=private", "--", "sh", "-c", AS_NOBODY, "sh", root,
                *ISOLATED, "--root=/mnt", *NO_CAPABILITIES]
    # In the subordinate ids' user namespace, made for this check: nobody of it.
    return as_owner(["sh", "-c", BIND_DEVICES, "sh", root, *ISOLATED, f"--root={root}", "setpriv",
                     f"--reuid={BUILD_ID}", f"--regid={BUILD_ID}", "--clear-groups", *NO_CAPABILITIES[1:]])


def write_file(root, path, data):
    """Writes path inside the root (relative to it), as the root's owner;
    whatever stood there is replaced, never written through."""
    target = os.path.join(root, path)
    result = run(as_owner(["sh", "-c", 'rm -f -- "$1" && cat > "$1"', "sh", target]), data=data, hold=holder(root))
    if result.returncode != 0:
        raise RootError(2, f"{target} could not be written: {result.stderr[:200]}")


def copy_in(root, tree):
    """The build's folder in the root made afresh, holding a copy of tree
    (less its own build folder); returns the copy's path inside the root.
    The tree is read as this user and unpacked as the root's owner."""
    inside_path = os.path.join(root, INSIDE.lstrip("/"))
    copy = os.path.join(inside_path, "qlookup")
    packer = subprocess.Popen(["tar", "-C", tree, "--exclude=./build", "-cf", "-", "."],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              start_new_session=True)
    # The build's folder is nobody's, who builds there; the rest of the root is not.
    script = ('rm -rf -- "$1" && mkdir -p -- "$2" && tar -xf - -C "$2" --no-same-owner && '
              f'chown -R {BUILD_ID}:{BUILD_ID} -- "$1"')
    try:
        result = run(as_owner(["sh", "-c", script, "sh", inside_path, copy]), stdin=packer.stdout,
                     hold=holder(root))
    finally:
        packer.stdout.close()
        if packer.poll() is None:
            os.killpg(packer.pid, signal.SIGKILL)
    packed = packer.wait()
    if result.returncode != 0 or packed != 0:
        said = (result.stderr or packer.stderr.read().decode(errors="replace"))[:300]
        raise RootError(2, f"the source could not be copied into the root: {said}")
    return f"{INSIDE}/qlookup"


def inside(root, command, env=None):
    """Runs command inside the root with a clean environment."""
    base = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", f"HOME={INSIDE}", "LC_ALL=C.UTF-8",
            # The tree was copied in by another user than the one who builds.
            "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*"]
    base += [f"{key}={value}" for key, value in (env or {}).items()]
    return run(enter(root) + base + command, hold=holder(root))


def check(root, toolchain):
    """What is wrong with a root just made, or None: its marker, the
    versions dpkg reports inside it, and its packages' files."""
    marker = os.path.join(root, MARKER)
    if os.path.islink(marker) or not os.path.isfile(marker):
        return "it has no marker of a root made by verify-release"
    with open(marker, encoding="utf-8") as text:
        if text.read().split() != wanted(toolchain):
            return "it was made for other versions"
    packages = list(toolchain)
    said = inside(root, ["dpkg-query", "-W", "-f=${Package}=${Version}\\n", *packages])
    if said.returncode != 0 or sorted(said.stdout.split()) != wanted(toolchain):
        return "dpkg inside it reports other versions: " + " ".join(said.stdout.split())
    verified = inside(root, ["dpkg", "--verify", *packages, *BUILD_PACKAGES])
    if verified.returncode != 0 or verified.stdout.strip():
        changed = (verified.stdout + verified.stderr).strip().splitlines()[:3]
        return "files of its packages are not as shipped: " + "; ".join(changed)
    return None


# Runs with this system's python3 (never one of the root's) in mmdebstrap's
# hooks, on the indexes apt has just fetched and verified against the signed
# Release files in the root being made: "offer ROOT FOLDER" copies into the
# root's apt archive each .deb of FOLDER whose size and then SHA-256 are the
# index's for its name, version and architecture (one of another size is not
# read); "keep ROOT FOLDER" copies the root's own archive's that verify so
# into FOLDER. apt takes a cached .deb on its size alone: only these reach it.
VERIFIED_DEBS = r"""
import glob, hashlib, os, re, shutil, sys
action, root, folder = sys.argv[1:4]
archives = os.path.join(root, "var/cache/apt/archives")
source, target = (folder, archives) if action == "offer" else (archives, folder)
names = [name for name in sorted(os.listdir(source))
         if re.fullmatch(r"[a-z0-9][a-z0-9+.-]*_[A-Za-z0-9.+~%-]+_[a-z0-9-]+\.deb", name)]
# The index is read as text mode would read it (newlines made \n, UTF-8
# with replacement), but only the stanzas that name one of these packages
# are decoded and parsed: decoding all of its tens of megabytes takes
# seconds. Any stanza whose Package field is such a name has a
# "Package: NAME" that the pattern finds.
wanted = {name.split("_", 1)[0].encode() for name in names}
package = re.compile(rb"Package: ([a-z0-9+.-]*)")
index = {}
for path in glob.glob(os.path.join(root, "var/lib/apt/lists", "*_Packages")):
    with open(path, "rb") as raw:
        data = raw.read().replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    for block in data.split(b"\n\n"):
        if wanted.isdisjoint(package.findall(block)):
            continue
        stanza = block.decode("utf-8", "replace")
        fields = dict(line.split(": ", 1) for line in stanza.splitlines() if ": " in line and line[:1] != " ")
        if {"Package", "Version", "Architecture", "SHA256", "Size"} <= set(fields):
            name = f"{fields['Package']}_{fields['Version']}_{fields['Architecture']}.deb".replace(":", "%3a")
            index.setdefault(name, set()).add((int(fields["Size"]), fields["SHA256"].strip()))
os.makedirs(target, exist_ok=True)
count = 0
for name in names:
    path = os.path.join(source, name)
    if name not in index:
        continue
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        continue
    with os.fdopen(descriptor, "rb") as deb:
        size = os.fstat(deb.fileno()).st_size
        if not os.path.stat.S_ISREG(os.fstat(deb.fileno()).st_mode) or size not in {s for s, _ in index[name]}:
            continue
        digest = hashlib.sha256()
        for block in iter(lambda: deb.read(1 << 20), b""):
            digest.update(block)
        if (size, digest.hexdigest()) not in index[name]:
            print(f"qlookup: a kept package is not the archive's (its SHA-256), left out: {name}")
            continue
        deb.seek(0)
        with open(os.path.join(target, name + ".part"), "wb") as out:
            shutil.copyfileobj(deb, out)
        os.replace(os.path.join(target, name + ".part"), os.path.join(target, name))
        count += 1
print(f"qlookup: {action}: {count} package(s) verified")
"""


def _host_python(action, folder):
    """A hook command: VERIFIED_DEBS run by this system's python3, isolated
    from any environment or site folder, on the root ("$1") and folder (a
    word of the shell's)."""
    code = base64.b64encode(VERIFIED_DEBS.encode()).decode()
    return f"/usr/bin/python3 -I -c 'import base64; exec(base64.b64decode(\"{code}\"))' {action} \"$1\" {folder}"


def _debs(folder):
    """name -> SHA-256 of the .deb files in folder."""
    found = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        path = os.path.join(folder, name)
        if name.endswith(".deb") and os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as deb:
                found[name] = hashlib.file_digest(deb, "sha256").hexdigest()
    return found


def make(root, toolchain, archive, offered=None, kept=None):
    """Makes the root: the toolchain at exactly README.txt's versions and
    what the build needs. Refuses, before any root is left, a version the
    mirror does not have. With offered, a folder of this check's own holding
    copies of .deb files kept from an earlier root, apt is handed those whose
    SHA-256 is the verified index's; every package of the new root that
    verifies so is copied into kept, another folder of this check's own.
    Returns how many of kept's were not among offered (fetched now), or None."""
    mode = "root" if os.geteuid() == 0 else "unshare"
    packages = wanted(toolchain) + list(BUILD_PACKAGES)
    # The indexes fetched and verified first: apt then says at once if a
    # version is missing (apt installs what --include names only once the
    # essential packages are in), and the offered files are checked before
    # apt sees any of them.
    hooks = ['--setup-hook=env APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" apt-get update -q </dev/null',
             '--setup-hook=env APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" apt-get install --simulate -q '
             + " ".join(shlex.quote(package) for package in packages) + " </dev/null >/dev/null"]
    if offered is not None:
        hooks += ["--skip=essential/unlink", "--skip=download/empty",
                  '--setup-hook=mkdir -p "$1"/var/cache/apt/archives/',
                  "--setup-hook=" + _host_python("offer", shlex.quote(offered)),
                  '--customize-hook=mkdir -p "$1"/tmp/qlookup-kept',
                  "--customize-hook=" + _host_python("keep", '"$1"/tmp/qlookup-kept'),
                  f"--customize-hook=sync-out /tmp/qlookup-kept {shlex.quote(kept)}"]
    # Not --quiet: apt's own reasons (a version not found, a fetch that
    # failed) are what the refusal names.
    command = ["mmdebstrap", "--variant=apt", f"--mode={mode}", *archive.keyring(),
               "--include=" + ",".join(packages), *hooks,
               SUITE, root, *archive.sources()]
    if mode == "root":
        # Its mounts in a namespace of their own: they go with its last process.
        command = ["unshare", "--mount", "--propagation=private", "--", *command]
    # Its own temporary files (a gpg home) in the check's folder, which
    # the next check removes should this one be killed.
    env = dict(os.environ, TMPDIR=os.path.dirname(root))
    try:
        result = run(command, env=env, hold=holder(root))
    except BaseException:
        remove(root)
        raise
    said = result.stdout + result.stderr
    if result.returncode == 0:
        write_file(root, MARKER, ("\n".join(wanted(toolchain)) + "\n").encode())
        if offered is None:
            return None
        before, now = _debs(offered), _debs(kept)
        return len([name for name, digest in now.items() if before.get(name) != digest])
    remove(root)
    absent = re.search(r"Version '([^']+)' for '([^']+)' was not found", said)
    if absent:
        raise RootError(2, f"the mirror has no {absent.group(2)} {absent.group(1)}, which README.txt names: "
                           "give --mirror a Debian mirror that keeps old versions (a snapshot archive)")
    raise RootError(2, f"no Debian 12 root could be made from {' '.join(archive.sources())[:200]}: "
                       f"{failure_reason(said)[:300]}")


def failure_reason(said):
    """mmdebstrap's own reason for a root it could not make: apt's line that
    failed, the permission or folder it names; its last line only where it
    names none of these."""
    lines = [line.strip() for line in said.splitlines() if line.strip()]
    patterns = (r"Failed to fetch .*", r"The repository .* does not have a Release file.*",
                r"Unable to locate package .*", r"Package .* has no installation candidate.*",
                r".*NO_PUBKEY.*", r".*(signature|Signature).*(invalid|not valid|could not be verified).*",
                r"E: .*", r".*[Pp]ermission denied.*", r".*No such file or directory.*", r"mmdebstrap: error: .*")
    for pattern in patterns:
        found = [line for line in lines if re.fullmatch(pattern, line)
                 and line not in ("E: mmdebstrap failed to run", "E: mmdebstrap failed")]
        if found:
            return found[0]
    return lines[-1] if lines else "mmdebstrap failed and said nothing"
