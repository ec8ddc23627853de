#!/usr/bin/env python3
"""Makes the publishable set of the commit at HEAD (scripts/release).

    release.py [--unsigned] [--local]

From the settings that `cmake --preset win32 -D...` left in build/win32 of
this checkout, in this order, each refusing with one line that says what to
do and leaving no tag and no dist/<version>/:

1. One release at a time in a checkout (a second one refuses); what an
   interrupted or killed one left is cleared first.
2. The tree has no changes and no untracked files, HEAD is on main, and main
   is the commit of its upstream, fetched (a release nobody else can check
   only with --local).
3. The version of CMakeLists.txt's project() at HEAD; the settings: a real
   engine id, QLOOKUP_RELEASE_URL, QLOOKUP_HOMEPAGE, and a signing key (an
   unsigned release only with --unsigned).
4. A tag v<version> that exists points at HEAD; dist/<version>/ is not there.
5. The package target of a fresh clone of HEAD (nothing of the working tree
   gets in); the set written and read back by this script's own modules
   (HEAD's, by the check in 2, read only as source), into a folder of its
   own beside dist/<version>; scripts/verify-release run on the zip (with
   --cafile when QLOOKUP_SIGN_CAFILE is set), which must pass.
6. Only then the annotated tag v<version> is made at HEAD and the set moved
   into dist/<version>/. Nothing is pushed.

The set and the tag come together or not at all: a failure or a signal
(SIGINT, SIGTERM, SIGHUP) undoes what was done, and what a SIGKILL left is
undone by the next run. The PIN comes from QLOOKUP_SIGN_PIN, as for the
package target.
"""
import os
import sys

# No byte-code cache is read or written: an ignored __pycache__ in this
# checkout must not stand in for the source that was checked and built.
sys.dont_write_bytecode = True
sys.pycache_prefix = os.path.join(os.devnull, "no-cache")
NO_CACHE = {"PYTHONDONTWRITEBYTECODE": "1", "PYTHONPYCACHEPREFIX": sys.pycache_prefix}
# scripts/release runs this with -I: no PYTHON* variable, no user site, not
# this folder first. Its modules come from this folder after the standard
# library (a package/argparse.py stands in for nothing), and only as .py
# source (no .pyc, no extension module beside one), which the tree check
# compares with HEAD by content before any step runs.
if __name__ == "__main__":
    import importlib.machinery  # noqa: E402

    HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # package/, the rooms' floor's parent

    def sources_only(path):
        """package/ and the rooms in it: .py source, nothing else."""
        if not (os.path.abspath(path) + os.sep).startswith(HERE + os.sep):
            raise ImportError(path)
        return importlib.machinery.FileFinder(path, (importlib.machinery.SourceFileLoader, [".py"]))
    sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or ".") != HERE] + [HERE]
    sys.path_hooks.insert(0, sources_only)
    sys.path_importer_cache.clear()

import argparse  # noqa: E402
import fcntl  # noqa: E402
import hashlib  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
from dataclasses import dataclass  # noqa: E402

from floor import build_release  # noqa: E402
from floor import contract  # noqa: E402
from publish import release_set  # noqa: E402
from floor import settings  # noqa: E402
from floor.refusals import Stopped, shown, stop_on_signals  # noqa: E402

ROOT = settings.TOP
SETTINGS = settings.read()  # every one goes to the release's build as -D<name>=<value>
REQUIRED = [setting for setting in SETTINGS if setting.release == "required"]
PLACEHOLDER = next(setting.default for setting in SETTINGS if setting.check == "engine_id")
CONFIGURE = "cmake --preset win32 " + " ".join(f"-D{setting.name}={setting.example}" for setting in REQUIRED)
# git with nothing of the caller's git environment (GIT_DIR and the like)
# and none of the user's or the system's configuration: only the
# repository's own. No hook runs, and no setting changes what git prints.
GIT_ENV = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
GIT_ENV.update(NO_CACHE, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1", GIT_TERMINAL_PROMPT="0")
# Talking to the remote takes the user's configuration (credentials, URL
# rewriting), never a hook: what is fetched is named exactly.
REMOTE_ENV = {key: value for key, value in GIT_ENV.items() if key not in ("GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")}
GIT = ["git", "-c", f"core.hooksPath={os.devnull}", "-c", "log.showSignature=false", "-c", "core.fsmonitor=false"]
NOTHING_MADE = "no tag and no set were made"


class Refused(Exception):
    def __init__(self, message, status=1, context=""):
        super().__init__(message)
        self.status, self.context = status, context


def run(command, what, env=None, cwd=None, own_group=True):
    """(exit status, output and errors together) of a command; a refusal
    naming what failed, when what is given. In a process group of its own,
    so that a signal to this script ends the whole build under it, not only
    its first process."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env=GIT_ENV if env is None else env, cwd=cwd,
                               process_group=0 if own_group else None)
    try:
        output, _ = process.communicate()
    except BaseException:
        try:
            os.killpg(process.pid, signal.SIGKILL) if own_group else process.kill()
        except ProcessLookupError:
            pass
        process.wait()
        raise
    if what and process.returncode != 0:
        tail = "\n".join(f"  {line}" for line in output.strip().splitlines()[-12:])
        raise Refused(f"{what} failed (its last lines above); {NOTHING_MADE}", context=tail)
    return process.returncode, output


def git(*arguments, cwd=None, env=None, input=None):
    return subprocess.run([*GIT, "-C", cwd or ROOT, *arguments], capture_output=True, text=True,
                          env=env or GIT_ENV, errors="replace", input=input)


def git_dir():
    """The checkout's git folder and the repository's common one (the same
    but in a linked worktree)."""
    said = git("rev-parse", "--absolute-git-dir", "--git-common-dir")
    paths = said.stdout.split("\n")
    if said.returncode != 0 or len(paths) < 2:
        if "dubious ownership" in said.stderr:
            raise Refused(f"git refuses {shown(ROOT)}: it is owned by another user (git's safe.directory); "
                          "release as the user who owns the checkout")
        raise Refused(f"{shown(ROOT)} is not a git checkout: release from a clone of qlookup")
    return paths[0], os.path.join(ROOT, paths[1]) if not os.path.isabs(paths[1]) else paths[1]


class Lock:
    """One release at a time in a repository, whichever worktree it runs in
    (they share the tags): a lock on its common git folder, which the kernel
    lets go of however the holder ends."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise Refused("another scripts/release is running in this repository (this checkout or a "
                          "worktree of it): let it finish, then run it again")


# Where code of this release runs from: nothing may stand there that git
# does not track, ignored or not (a byte-code cache aside, which is never read).
CODE_FOLDERS = ("package", "scripts", "cmake")


def check_tree():
    """HEAD, once the working tree is HEAD's by content: every file git
    tracks hashed as it stands (git's index flags such as assume-unchanged
    and skip-worktree hide nothing), nothing untracked, and nothing ignored
    where code runs from."""
    if git("rev-parse", "--show-toplevel").stdout.strip() != os.path.realpath(ROOT):
        raise Refused(f"{shown(ROOT)} is not a git checkout: release from a clone of qlookup")
    head = git("rev-parse", "--verify", "HEAD^{commit}").stdout.strip()
    if not head:
        raise Refused("the checkout has no commit to release")
    status = git("status", "--porcelain", "--untracked-files=all").stdout.splitlines()
    status += [f"!! {line}" for line in git("ls-files", "--others", "--ignored", "--exclude-standard", "--",
                                            *CODE_FOLDERS).stdout.splitlines()
               if "__pycache__/" not in line]
    status += [f" M {name}" for name in changed_by_content(head)]
    if status:
        first = status[0][3:]
        raise Refused(f"the tree has changes or untracked files ({shown(first)} and "
                      f"{len(status) - 1} more): commit or remove them, then release")
    if git("merge-base", "--is-ancestor", head, "refs/heads/main").returncode != 0:
        raise Refused(f"HEAD ({head[:12]}) is not on main: releases are made from main; "
                      "merge it, then release from main")
    return head


def changed_by_content(head):
    """The files of HEAD whose bytes in the working tree are not HEAD's."""
    tree = git("ls-tree", "-r", "-z", "--full-tree", head).stdout.split("\0")
    blobs, links, changed = {}, {}, []
    for entry in filter(None, tree):
        meta, name = entry.split("\t", 1)
        mode, kind, blob = meta.split()
        if kind != "blob":
            continue
        (links if mode == "120000" else blobs)[name] = blob
    for name, blob in links.items():
        path = os.path.join(ROOT, name)
        target = git("cat-file", "blob", blob).stdout
        if not os.path.islink(path) or os.readlink(path) != target:
            changed.append(name)
    names = [name for name in blobs if os.path.isfile(os.path.join(ROOT, name))
             and not os.path.islink(os.path.join(ROOT, name))]
    changed += [name for name in blobs if name not in names]
    hashed = git("hash-object", "--stdin-paths", input="\n".join(names) + "\n").stdout.split()
    if len(hashed) != len(names):
        return names[:1] or ["(the tree could not be read)"]
    changed += [name for name, digest in zip(names, hashed) if digest != blobs[name]]
    return sorted(changed)


UPSTREAM_REF = "refs/qlookup-release/upstream-main"  # the remote's main, as fetched now


def push_remote():
    """The remote a push of main goes to, as git chooses it: main's
    pushRemote, the default push remote, main's remote (a local branch's
    "." is no remote), else origin."""
    for key in ("branch.main.pushRemote", "remote.pushDefault", "branch.main.remote"):
        remote = git("config", "--get", key).stdout.strip()
        if remote and remote != ".":
            return remote
    return "origin"


def check_upstream(local):
    """main is the main of the remote the release is pushed to, fetched now
    whatever main tracks, so that the commit a release names is one that
    others can check. Returns that remote."""
    remote = push_remote()
    if local:
        return remote
    if git("remote", "get-url", "--", remote).returncode != 0:
        raise Refused(f"main has no upstream, so nobody else has the commit this release would name "
                      f"and scripts/verify-release elsewhere refuses its zip: push main and set its "
                      f"upstream (git push -u origin main), or release with --local on purpose "
                      f"(there is no remote {shown(remote)})")
    # Only the remote's main, into a ref of this script's: no tag comes with
    # it, and no remote.*.tagOpt or single-branch setting decides what is seen.
    code, said = run([*GIT, "-C", ROOT, "fetch", "--quiet", "--no-tags", "--no-write-fetch-head", "--", remote,
                      f"+refs/heads/main:{UPSTREAM_REF}"], None, env=REMOTE_ENV)
    if code != 0:
        first = (said.strip().splitlines() or ["no reason given"])[0]
        raise Refused(f"git could not fetch main's upstream from {shown(remote)} ({shown(first)}): "
                      "release when it can, or with --local on purpose")
    counts = git("rev-list", "--left-right", "--count", f"refs/heads/main...{UPSTREAM_REF}").stdout.split()
    git("update-ref", "-d", UPSTREAM_REF)
    ahead, behind = (int(count) for count in counts)
    upstream = f"{remote}/main"
    if ahead and behind:
        raise Refused(f"main and its upstream {shown(upstream)} have diverged ({ahead} and {behind} commits of "
                      "their own): bring them together and push, then release")
    if ahead:
        raise Refused(f"main is {ahead} commit(s) ahead of its upstream {shown(upstream)}, so nobody else has "
                      "the commit this release would name: push main first (or release with --local "
                      "on purpose)")
    if behind:
        raise Refused(f"main is {behind} commit(s) behind its upstream {shown(upstream)}: pull, then release "
                      "what others have")
    return remote


# A cache entry as CMake's own reader takes it: KEY:TYPE=VALUE or
# "KEY":TYPE=VALUE, the blanks, tabs and CRs that end it dropped (unless
# they are all of it).
CACHE_LINE = re.compile(r'(?:"([^"]*)"|([^=:]*)):([^=]*)=(.*[^\r\t ]|[\t ]*)[\r\t ]*')


def cache_entry(line):
    """(KEY, VALUE) of a cache line as CMake reads it, or None: then one pair
    of single quotes around the value goes, which CMake writes around a
    value that ends in a blank."""
    if not line or line.startswith(("#", "//")):
        return None
    found = CACHE_LINE.fullmatch(line)
    if not found:
        return None
    value = found.group(4)
    if len(value) >= 2 and value[0] == value[-1] == "'":
        value = value[1:-1]
    return found.group(1) if found.group(1) is not None else found.group(2), value


def read_cache(build):
    cache = os.path.join(build, "CMakeCache.txt")
    if not os.path.isfile(cache):
        raise Refused(f"{shown(build)} is not configured: {CONFIGURE}")
    with open(cache, "rb") as data:
        raw = data.read()
    values = {}
    for number, line in enumerate(raw.split(b"\n"), 1):
        problem = "a NUL byte" if b"\0" in line else None
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            problem = problem or "a byte that is not UTF-8"
        if problem:
            raise Refused(f"{shown(cache)} line {number} holds {problem}, which no value of CMake's "
                          f"settings has: configure again ({CONFIGURE})")
        entry = cache_entry(text)
        if entry:
            values[entry[0]] = entry[1]
    return values


def check_settings(cache, unsigned):
    for setting in REQUIRED:
        value = cache.get(setting.name, "")
        if setting.check == "engine_id" and (not value or value.replace(":", "%3A") == PLACEHOLDER):
            raise Refused("build/win32 has the placeholder engine id, which searches nowhere: "
                          f"configure your own, cmake --preset win32 -D{setting.name}={setting.example}")
        if not value:
            raise Refused(f"{setting.name} is not set: cmake --preset win32 -D{setting.name}={setting.example}")
    # The configure step's own checks, on what the cache holds now.
    result = subprocess.run(
        ["cmake", *(f"-D{setting.name}={cache.get(setting.name, '')}" for setting in SETTINGS if setting.check),
         "-P", os.path.join(ROOT, "cmake", "QlookupSettings.cmake")], capture_output=True, text=True)
    if result.returncode != 0:
        said = " ".join(result.stderr.split())
        found = re.search(r"(QLOOKUP_[A-Z_]+ is .*? but it must be .*?\.)(?= Call Stack|$)", said)
        raise Refused((found.group(1) if found else said) + " Configure it again with a good value.")
    if cache.get("QLOOKUP_SIGN_ATTACH"):
        raise Refused("QLOOKUP_SIGN_ATTACH is set in build/win32 (verify-release's setting): "
                      "configure with -DQLOOKUP_SIGN_ATTACH= to release")
    if unsigned and cache.get("QLOOKUP_SIGN_KEY"):
        raise Refused("--unsigned, but QLOOKUP_SIGN_KEY is set: drop --unsigned to sign, or "
                      "configure with -DQLOOKUP_SIGN_KEY= for an unsigned release")
    if not unsigned and not cache.get("QLOOKUP_SIGN_KEY"):
        raise Refused("no signing settings (QLOOKUP_SIGN_KEY, QLOOKUP_SIGN_CERTS): set them "
                      "(README.md, \"Signing a release\"), or release unsigned with --unsigned")


def head_version(head):
    try:
        return release_set.project_version(git("show", f"{head}:CMakeLists.txt").stdout)
    except release_set.ReleaseError as error:
        raise Refused(str(error))


def check_tag(head, version, remote, local):
    """Whether the annotated tag v<version> is at HEAD already. A tag of that
    name elsewhere, a lightweight one, or one the remote has that is not
    this one, is refused, naming it."""
    tag = f"v{version}"
    here = git("rev-parse", "-q", "--verify", f"refs/tags/{tag}").stdout.strip()
    if here:
        tagged = git("rev-parse", "--verify", f"refs/tags/{tag}^{{commit}}").stdout.strip()
        if tagged != head:
            raise Refused(f"the tag {tag} exists and points at {tagged[:12]}, not at HEAD "
                          f"({head[:12]}): raise the version in CMakeLists.txt, or release {tag}'s commit")
        if git("cat-file", "-t", here).stdout.strip() != "tag":
            raise Refused(f"the tag {tag} at HEAD is a lightweight tag, and a release's tag is annotated: "
                          f"delete it (git tag -d {tag}), then release")
    if not local:
        said = git("ls-remote", "--tags", "--", remote, f"refs/tags/{tag}", env=REMOTE_ENV)
        if said.returncode != 0:
            raise Refused(f"git could not ask {shown(remote)} for its tags ({shown(said.stderr.strip()[:200])}): "
                          "release when it can, or with --local on purpose")
        theirs = said.stdout.split()[0] if said.stdout.split() else ""
        if theirs and theirs != here:
            raise Refused(f"{shown(remote)} has a tag {tag} already ({theirs[:12]}), which is not "
                          + (f"this checkout's ({here[:12]})" if here else "in this checkout")
                          + f": raise the version in CMakeLists.txt, or fetch that tag and release its commit")
    return bool(here)


def drop_tag(tag, head):
    """Deletes the tag a release made, if it still points at head."""
    if git("rev-parse", "-q", "--verify", f"refs/tags/{tag}^{{commit}}").stdout.strip() == head:
        git("tag", "-d", tag)


def digests(folder):
    """Every file below folder, by its path there, and its SHA-256."""
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as data:
                found[os.path.relpath(path, folder)] = hashlib.sha256(data.read()).hexdigest()
    return found


def tagger_env():
    """GIT_ENV with the user's own name and address as the tagger: the one
    thing of the user's git configuration a tag takes."""
    plain = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
    said = subprocess.run(["git", "-C", ROOT, "var", "GIT_COMMITTER_IDENT"], capture_output=True, text=True,
                          env=plain, errors="replace").stdout
    found = re.match(r"(.*) <(.*)> [0-9]+ [+-][0-9]{4}$", said.strip())
    if not found:
        raise Refused("git knows no name and address to make the tag with: set them (git config --global "
                      f"user.name and user.email), then release; {NOTHING_MADE}")
    return {**GIT_ENV, "GIT_COMMITTER_NAME": found.group(1), "GIT_COMMITTER_EMAIL": found.group(2)}


def remove(path):
    """Whatever stands at path: a folder whole, a file or a link itself
    (never what it points to)."""
    if os.path.islink(path) or (os.path.lexists(path) and not os.path.isdir(path)):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


class Work:
    """Where a release is made: the clone and the journal in the checkout's
    .git, the set beside dist/<version>. Each run starts by undoing what an
    earlier one that was killed left."""

    def __init__(self, gitdir, dist):
        self.folder = os.path.join(gitdir, "qlookup-release")
        self.journal = os.path.join(self.folder, "tag-in-progress")
        self.dist = dist

    def stage(self, version):
        return os.path.join(self.dist, f".{version}-stage")

    def end_orphans(self):
        """A run killed outright leaves its build running: each process
        whose working folder is inside this run's folder is ended."""
        inside = os.path.realpath(self.folder) + os.sep
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                cwd = os.readlink(f"/proc/{pid}/cwd")
            except OSError:
                continue
            if (cwd + os.sep).startswith(inside) and int(pid) != os.getpid():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass

    def clear_leftovers(self):
        if os.path.isdir(self.folder) and not os.path.islink(self.folder):
            self.end_orphans()
        if os.path.isfile(self.journal) and not os.path.islink(self.journal):
            with open(self.journal, encoding="utf-8", errors="replace") as text:
                fields = text.read().split()
            # A set that was moved into place has its tag; one that was not,
            # loses the tag this run's predecessor made for it.
            if len(fields) == 3 and not os.path.isdir(os.path.join(self.dist, fields[2])):
                drop_tag(fields[0], fields[1])
        remove(self.folder)
        if os.path.isdir(self.dist) and not os.path.islink(self.dist):
            for name in os.listdir(self.dist):
                # Stages of this script, and of its earlier form (.<version>-<random>).
                if re.fullmatch(r"\.[0-9]+\.[0-9]+\.[0-9]+-.+", name):
                    remove(os.path.join(self.dist, name))

    def begin_tag(self, tag, head, version):
        with open(self.journal + ".partial", "w", encoding="utf-8") as text:
            text.write(f"{tag} {head} {version}\n")
            text.flush()
            os.fsync(text.fileno())
        os.replace(self.journal + ".partial", self.journal)


def temporary(work):
    """A temporary folder inside the work folder: a compiler stopped by a
    signal leaves its files there, and they go with the rest."""
    path = os.path.join(work, "tmp")
    os.makedirs(path, exist_ok=True)
    return path


def build_package(head, cache, work):
    clone = os.path.join(work, "qlookup")
    run([*GIT, "clone", "--quiet", "--no-checkout", "--no-hardlinks", "--", ROOT, clone], "cloning HEAD")
    run([*GIT, "-C", clone, "checkout", "--quiet", "--detach",
         head], "checking out HEAD")
    build = os.path.join(clone, "build", "win32")
    values = [f"-D{setting.name}={cache.get(setting.name, '')}" for setting in SETTINGS] + ["-DQLOOKUP_SIGN_ATTACH="]
    env = build_release.release_env(GIT_ENV)
    env["TMPDIR"] = temporary(work)
    print(f"release: building commit {head[:12]} from a fresh clone", flush=True)
    run(build_release.configure_command(clone, build, sys.executable, values), "configuring the build",
        env=env, cwd=work)
    _, made = run(build_release.package_command(build), "building and packing the release", env=env, cwd=work)
    for line in made.splitlines():
        if line.startswith("make_zip.py:"):
            print("release: " + line.split(":", 1)[1].strip())
    return release_set.Built(clone, build)


def write_set(built, stage, head, version, cache):
    """The set written and read back, in this process: its modules are the
    commit's that was built, compared by content and read only as source."""
    commit_time = int(git("log", "-1", "--format=%ct", head).stdout.strip())
    # The settings the set is made from; never the signing ones.
    values = {setting.name: cache.get(setting.name, "") for setting in SETTINGS if setting.release != "signing"}
    try:
        return release_set.write(stage, built, version, head, commit_time, values)
    except release_set.FAULTS as error:
        raise Refused(f"{' '.join(str(error).split())}; {NOTHING_MADE}") from None


def verify(stage, zip_name, cache, work):
    command = [os.path.join(ROOT, "scripts", "verify-release"), os.path.join(stage, zip_name), "--source", ROOT]
    if cache.get("QLOOKUP_SIGN_CAFILE"):
        command += ["--cafile", cache["QLOOKUP_SIGN_CAFILE"]]
    print(f"release: checking {zip_name} with scripts/verify-release", flush=True)
    code, said = run(command, None, env={**GIT_ENV, "TMPDIR": temporary(work)})
    if code != 0:
        tail = "\n".join(f"  {line}" for line in said.strip().splitlines()[-8:])
        raise Refused(f"scripts/verify-release refused the zip (exit {code}, its last lines above); "
                      f"{NOTHING_MADE}", context=tail)
    for line in said.splitlines():
        if line.startswith(("signature:", "verify-release:")):
            print(f"release: {line}", flush=True)  # before any later line on standard error


@dataclass(frozen=True)
class Release:
    """What the checks found: the one value every later step reads."""
    head: str
    remote: str
    version: str
    cache: dict
    unsigned: bool
    tagged: bool  # the annotated tag is at HEAD already
    work: Work

    @property
    def tag(self):
        return f"v{self.version}"

    @property
    def target(self):
        return os.path.join(self.work.dist, self.version)

    @property
    def stage(self):
        return self.work.stage(self.version)


def checked(args, work):
    """Every check before the build, in order; the release they describe."""
    head = check_tree()
    remote = check_upstream(args.local)
    version = head_version(head)
    cache = read_cache(os.path.join(ROOT, "build", "win32"))
    check_settings(cache, args.unsigned)
    tagged = check_tag(head, version, remote, args.local)
    made = Release(head, remote, version, cache, args.unsigned, tagged, work)
    dist = work.dist
    if os.path.lexists(dist) and not os.path.isdir(dist):
        raise Refused(f"{shown(dist)} is not a folder{' (a link to nothing)' if os.path.islink(dist) else ''}: "
                      "the set is made in dist/; move it away, then release")
    if os.path.lexists(made.target):
        raise Refused(f"{shown(made.target)} exists already: remove it to make the set again")
    return made


def make_tag(release):
    """The annotated tag at HEAD, in this process group: a PIN prompt for
    a signed tag reads the terminal."""
    code, said = run([*GIT, "-C", ROOT, "tag", "-a", release.tag, "-m", f"qlookup {release.version}",
                      release.head], None, env=tagger_env(), own_group=False)
    if code != 0:
        raise Refused(f"git could not make the tag {release.tag} ({shown(' '.join(said.split()))}); "
                      f"{NOTHING_MADE}")


def publish(release):
    """The set built, written, read back and verified, then tagged and moved
    into place; on any failure or signal, undone. Returns the set as written."""
    dist, work = release.work.dist, release.work
    made_dist = not os.path.isdir(dist)
    tag_made = moved = False
    try:
        os.makedirs(work.folder)
        os.makedirs(release.stage)
        built = build_package(release.head, release.cache, work.folder)
        written = write_set(built, release.stage, release.head, release.version, release.cache)
        sums = digests(release.stage)
        verify(release.stage, written.facts.zip, release.cache, work.folder)
        work.begin_tag(release.tag, release.head, release.version)
        if not release.tagged:
            # The tag did not exist, and the lock keeps any other release of
            # this repository out: if it exists now, it is this one.
            tag_made = True
            make_tag(release)
        # What is published is the set as it was written and read back.
        if digests(release.stage) != sums:
            raise Refused(f"the set in {shown(release.stage)} changed after it was read back; {NOTHING_MADE}")
        os.rename(release.stage, release.target)
        moved = True
        os.remove(work.journal)
    except BaseException:
        # Undo, with no signal cutting the undoing short; then the signals
        # as they were (a process this one starts later inherits the mask).
        before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
        try:
            if moved:
                shutil.rmtree(release.target, ignore_errors=True)
            if tag_made:
                drop_tag(release.tag, release.head)
            shutil.rmtree(release.stage, ignore_errors=True)
            if made_dist and os.path.isdir(dist) and not os.listdir(dist):
                os.rmdir(dist)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, before)
        raise
    finally:
        shutil.rmtree(work.folder, ignore_errors=True)
    return written


def closing_lines(release, written):
    """What was made, and what to do with it."""
    place = os.path.relpath(release.target, os.getcwd())
    facts = written.facts
    print(f"release: qlookup {release.version}, commit {release.head}, in {place}/"
          + (" (UNSIGNED)" if release.unsigned else ""))
    print(f"  SHA-256 {facts.zip_sha256}  {facts.zip}")
    print(f"  upload to {facts.folder}: {', '.join(written.uploads)}")
    if written.latest:
        print(f"  then put {place}/latest/{contract.LATEST} at {written.latest} (Scoop's checkver reads it)")
    # Exactly this commit as main and exactly this tag, whatever main is by then.
    print(f"  publish main and the tag: git push {release.remote} {release.head}:refs/heads/main "
          f"refs/tags/{release.tag}")
    print(f"  winget: copy {place}/{written.winget_folder}/ into a clone of winget-pkgs at the same path, "
          "run winget validate on it on Windows, and open a pull request")
    print(f"  Scoop: put {place}/scoop/qlookup.json into your bucket's bucket/ folder and commit it")


def make(args):
    """The release's steps: one at a time in the repository, what a killed
    run left cleared, the checks, the set and its tag, the closing lines."""
    gitdir, common = git_dir()
    lock = Lock(common)  # noqa: F841 (held until the process ends)
    work = Work(gitdir, os.path.join(ROOT, "dist"))
    work.clear_leftovers()
    release = checked(args, work)
    if release.unsigned:
        print("release: WARNING: this release is NOT SIGNED. Windows will name no publisher, "
              "SmartScreen will warn every user, and publisher rules cannot allow it.")
    closing_lines(release, publish(release))
    return 0


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refused(f"{message} (usage: scripts/release [--unsigned] [--local])", status=2)


def release(argv):
    """scripts/release with these arguments: its exit status, a refusal
    printed as its one line (after what a failed step said)."""
    parser = Parser(description="Makes the publishable set of HEAD in dist/<version>/.")
    parser.add_argument("--unsigned", action="store_true",
                        help="release without a signature (Windows then names no publisher)")
    parser.add_argument("--local", action="store_true",
                        help="release a main that its upstream does not have (or that has none)")
    try:
        return make(parser.parse_args(argv))
    except Refused as refusal:
        if refusal.context:
            print("\n".join(shown(line, 1000) for line in refusal.context.splitlines()), file=sys.stderr)
        print(f"release: {shown(str(refusal), 2000)}", file=sys.stderr)
        return refusal.status
    except OSError as error:  # the file system's: the release's undo has run
        where = f"{shown(error.filename)}: " if error.filename else ""
        print(f"release: {where}{error.strerror or error}: free the folder or give it room, then release; "
              f"{NOTHING_MADE}", file=sys.stderr)
        return 1
    except (Exception, RecursionError) as error:  # a fault of its own: still one line
        print(f"release: stopped on a fault of its own ({type(error).__name__}: "
              f"{shown(str(error).splitlines()[0] if str(error) else '')}); {NOTHING_MADE}", file=sys.stderr)
        return 1
    except Stopped as stopped:
        name = signal.Signals(stopped.number).name
        print(f"release: stopped by {name}; {NOTHING_MADE}", file=sys.stderr)
        return 128 + stopped.number


def main():
    stop_on_signals()
    os.umask(0o022)  # the set's files readable by all, whatever this shell's umask
    return release(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
