"""A Debian 12 root that holds exactly the toolchain a release names, for
verify-release on a system whose own toolchain is another (or is none).

A release's bytes depend on the exact mingw-w64 compiler, binutils and run
time, and README.txt names them. Rather than build with whatever is
installed, verify-release can build inside a root that mmdebstrap makes
from Debian's archive with exactly those versions: as root in root mode,
as another user in unshare mode (user namespaces, no daemon, no image
registry). The build inside runs in a network namespace of its own, so it
reaches nothing.

A root kept with --root is trusted for nothing: before each use its marker
must name the same packages and versions, dpkg inside it must report them
installed at those versions, and dpkg --verify must find their files as the
packages shipped them.
"""
import glob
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
    return [tool for tool in ("mmdebstrap", "unshare") if shutil.which(tool) is None] + \
        ([] if shutil.which("chroot") or os.path.exists("/usr/sbin/chroot") else ["chroot"])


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


# A root made in unshare mode has no device nodes (only root may make them):
# the build's /dev/null and the like are this system's, bound in for the run.
BIND_DEVICES = ('root=$1; shift; for node in null zero full random urandom; do '
                '[ -e "$root/dev/$node" ] || : > "$root/dev/$node" || exit 1; '
                'mount --bind "/dev/$node" "$root/dev/$node" || exit 1; done; exec "$0" "$root" "$@"')


def enter(root):
    """The command that runs a command inside the root, with no network."""
    chroot = shutil.which("chroot") or "/usr/sbin/chroot"
    if os.geteuid() == 0:
        return ["unshare", "--net", "--mount", "--fork", chroot, root]
    return as_owner(["unshare", "--net", "--mount", "--fork", "sh", "-c", BIND_DEVICES, chroot, root])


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
    script = 'rm -rf -- "$1" && mkdir -p -- "$2" && tar -xf - -C "$2" --no-same-owner'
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
    """Whether a kept root is one this check can use: its marker, the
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


def make(root, toolchain, mirror):
    """Makes the root: the toolchain at exactly README.txt's versions and
    what the build needs. Refuses, before any root is left, a version the
    mirror does not have."""
    mode = "root" if os.geteuid() == 0 else "unshare"
    # Not --quiet: apt's own reasons (a version not found, a fetch that
    # failed) are what the refusal names.
    command = ["mmdebstrap", "--variant=apt", f"--mode={mode}",
               "--include=" + ",".join(wanted(toolchain) + list(BUILD_PACKAGES)),
               SUITE, root, *mirror_arguments(mirror)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    said = result.stdout + result.stderr
    if result.returncode == 0:
        write_file(root, MARKER, ("\n".join(wanted(toolchain)) + "\n").encode())
        return
    remove(root)
    absent = re.search(r"Version '([^']+)' for '([^']+)' was not found", said)
    if absent:
        raise RootError(2, f"the mirror has no {absent.group(2)} {absent.group(1)}, which README.txt names: "
                           "give --mirror a Debian mirror that keeps old versions (a snapshot archive)")
    fetch = re.search(r"(Failed to fetch .*|The repository .* does not have a Release file.*|"
                      r"Unable to locate package .*|Package .* has no installation candidate.*)", said)
    reason = fetch.group(1) if fetch else (said.strip().splitlines() or ["mmdebstrap failed"])[-1]
    raise RootError(2, f"no Debian 12 root could be made from {' '.join(command[6:])[:200]}: "
                       f"{reason[:300]}")
