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
import glob
import hashlib
import os
import re
import shutil
import subprocess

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


def mirror_arguments(mirror):
    """mmdebstrap's MIRROR arguments: the --mirror given, else the host's
    sources on a Debian system."""
    if mirror:
        if os.path.isfile(mirror) and mirror.endswith((".list", ".sources")):
            return [os.path.abspath(mirror)]
        if re.fullmatch(r"https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~%/+-]*)?", mirror):
            return [mirror]
        raise RootError(2, "--mirror must be the http or https address of a Debian mirror, or a file of "
                           "apt sources ending in .list or .sources")
    sources = host_sources()
    if not sources:
        raise RootError(2, "this system has no apt sources for Debian 12: name a Debian mirror with "
                           "--mirror URL (one that keeps old versions, if the release is not new)")
    return sources


def remove(root):
    """Removes a root; one made in unshare mode holds files of this user's
    subordinate ids, which only a namespace that maps them may remove."""
    if not os.path.lexists(root):
        return
    if os.geteuid() != 0:
        subprocess.run(as_owner(["rm", "-rf", "--", root]), capture_output=True)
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
    result = subprocess.run(as_owner(["sh", "-c", 'rm -f -- "$1" && cat > "$1"', "sh", target]),
                            input=data, capture_output=True)
    if result.returncode != 0:
        raise RootError(2, f"{target} could not be written: {result.stderr.decode(errors='replace')[:200]}")


def copy_in(root, tree):
    """The build's folder in the root made afresh, holding a copy of tree
    (less its own build folder); returns the copy's path inside the root.
    The tree is read as this user and unpacked as the root's owner."""
    inside_path = os.path.join(root, INSIDE.lstrip("/"))
    copy = os.path.join(inside_path, "qlookup")
    packer = subprocess.Popen(["tar", "-C", tree, "--exclude=./build", "-cf", "-", "."],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The build's folder is nobody's, who builds there; the rest of the root is not.
    script = ('rm -rf -- "$1" && mkdir -p -- "$2" && tar -xf - -C "$2" --no-same-owner && '
              f'chown -R {BUILD_ID}:{BUILD_ID} -- "$1"')
    result = subprocess.run(as_owner(["sh", "-c", script, "sh", inside_path, copy]), stdin=packer.stdout,
                            capture_output=True, text=True)
    packer.stdout.close()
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
    return subprocess.run(enter(root) + base + command, capture_output=True, text=True)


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


# Run in a new root before its packages are kept: every .deb in apt's
# archive is kept only when its SHA-256 is the one the index just fetched
# (and verified against the signed Release file) gives for a package of that
# name, version and architecture installed in the root. apt itself takes a
# cached .deb on its size alone, so the hash is checked here: a kept file of
# the right size but not the archive's makes the root fail, and is dropped.
KEEP_VERIFIED = r"""
import hashlib, os, subprocess, sys
archives, kept = "/var/cache/apt/archives", "/tmp/qlookup-kept"
os.makedirs(kept, exist_ok=True)
installed = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Package} ${Version} ${Architecture}\n"],
                           capture_output=True, text=True, check=True).stdout.split("\n")
wanted = {}
for line in installed:
    words = line.split()
    if len(words) == 4 and words[0] == "installed":
        _, name, version, arch = words
        wanted[f"{name}:{arch}={version}"] = f"{name}_{version}_{arch}.deb".replace(":", "%3a")
shown = subprocess.run(["apt-cache", "show", "--no-all-versions", *wanted], capture_output=True, text=True).stdout
digests = {}
for stanza in shown.split("\n\n"):
    fields = dict(line.split(": ", 1) for line in stanza.splitlines() if ": " in line and not line.startswith(" "))
    if {"Package", "Version", "Architecture", "SHA256"} <= set(fields):
        selector = f"{fields['Package']}:{fields['Architecture']}={fields['Version']}"
        digests.setdefault(selector, fields["SHA256"])
for selector in [selector for selector in wanted if selector not in digests]:  # one by one, where the batch missed it
    one = subprocess.run(["apt-cache", "show", "--no-all-versions", selector], capture_output=True, text=True).stdout
    found = [line[8:] for line in one.splitlines() if line.startswith("SHA256: ")]
    if found:
        digests[selector] = found[0]
tainted = False
for selector, file in wanted.items():
    path = os.path.join(archives, file)
    if not os.path.isfile(path):
        continue
    with open(path, "rb") as deb:
        have = hashlib.sha256(deb.read()).hexdigest()
    if digests.get(selector) == have:
        os.rename(path, os.path.join(kept, file))
    else:
        print(f"qlookup: a kept package is not the archive's (its SHA-256): {file}")
        tainted = True
# apt took such a file on its size alone: this root is not the archive's.
sys.exit(1 if tainted else 0)
"""


def _debs(folder):
    """name -> SHA-256 of the .deb files in folder."""
    found = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        path = os.path.join(folder, name)
        if name.endswith(".deb") and os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as deb:
                found[name] = hashlib.sha256(deb.read()).hexdigest()
    return found


def make(root, toolchain, mirror, cache=None, again=True):
    """Makes the root: the toolchain at exactly README.txt's versions and
    what the build needs. Refuses, before any root is left, a version the
    mirror does not have. With cache, a folder of .deb files kept from an
    earlier root, apt takes them from there, and the packages of this root
    whose SHA-256 is the archive's replace what the folder held. Returns how
    many of those were not in the folder before (fetched now), or None."""
    mode = "root" if os.geteuid() == 0 else "unshare"
    hooks, fresh = [], None
    if cache is not None:
        os.makedirs(cache, exist_ok=True)
        fresh = cache + ".new"
        shutil.rmtree(fresh, ignore_errors=True)
        os.makedirs(fresh)
        script = cache + ".keep.py"
        with open(script, "w", encoding="utf-8") as out:
            out.write(KEEP_VERIFIED)
        hooks = ["--skip=essential/unlink", "--skip=download/empty",
                 '--setup-hook=mkdir -p "$1"/var/cache/apt/archives/',
                 f"--setup-hook=sync-in {cache} /var/cache/apt/archives/",
                 f"--customize-hook=upload {script} /tmp/qlookup-keep.py",
                 '--customize-hook=chroot "$1" python3 /tmp/qlookup-keep.py',
                 f"--customize-hook=sync-out /tmp/qlookup-kept {fresh}"]
    # Not --quiet: apt's own reasons (a version not found, a fetch that
    # failed) are what the refusal names.
    command = ["mmdebstrap", "--variant=apt", f"--mode={mode}",
               "--include=" + ",".join(wanted(toolchain) + list(BUILD_PACKAGES)), *hooks,
               SUITE, root, *mirror_arguments(mirror)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    said = result.stdout + result.stderr
    if cache is not None:
        os.remove(script)
    if result.returncode == 0:
        write_file(root, MARKER, ("\n".join(wanted(toolchain)) + "\n").encode())
        if cache is None:
            return None
        before, kept = _debs(cache), _debs(fresh)
        shutil.rmtree(cache)
        os.rename(fresh, cache)
        return len([name for name, digest in kept.items() if before.get(name) != digest])
    absent = re.search(r"Version '([^']+)' for '([^']+)' was not found", said)
    if fresh is not None:
        shutil.rmtree(fresh, ignore_errors=True)
        tainted = re.findall(r"^qlookup: a kept package is not the archive's \(its SHA-256\): (\S+)$", said, re.M)
        if again and not absent:
            # A kept file apt took on its size but that is not the archive's,
            # or one dpkg could not unpack: dropped (all of them, where the
            # failure names none), and the root made again from the archive.
            names = [os.path.basename(name) for name in tainted] or list(_debs(cache))
            for name in names:
                if os.path.isfile(os.path.join(cache, name)):
                    os.remove(os.path.join(cache, name))
            remove(root)
            return make(root, toolchain, mirror, cache, again=False)
    remove(root)
    if absent:
        raise RootError(2, f"the mirror has no {absent.group(2)} {absent.group(1)}, which README.txt names: "
                           "give --mirror a Debian mirror that keeps old versions (a snapshot archive)")
    fetch = re.search(r"(Failed to fetch .*|The repository .* does not have a Release file.*|"
                      r"Unable to locate package .*|Package .* has no installation candidate.*)", said)
    reason = fetch.group(1) if fetch else (said.strip().splitlines() or ["mmdebstrap failed"])[-1]
    raise RootError(2, f"no Debian 12 root could be made from {' '.join(mirror_arguments(mirror))[:200]}: "
                       f"{reason[:300]}")
