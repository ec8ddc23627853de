#!/usr/bin/env python3
"""scripts/release's refusals before the build, in-process, on a small
repository made here: a CMakeLists.txt with the project's version, the
settings' checks, and a build/win32/CMakeCache.txt written as CMake writes
one, so that no row configures or builds anything. Each row must exit 1
(a usage error 2) with one line, and leave no tag, no dist/<version>/ and
no work folder. A repository with nothing wrong passes every check and is
stopped only where the build starts: the positive control.

    release_checks_test.py SOURCE_DIR

The rows that need the build (a check that fails after it, a signal
during it, two releases the same bytes) are release.sh's.
"""
import contextlib
import fcntl
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from types import SimpleNamespace

from processes import alive  # tests/release/processes.py

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
sys.dont_write_bytecode = True
from publish import release, release_set  # noqa: E402

VERSION = "1.0.0"
SETTINGS = {
    "QLOOKUP_ENGINE_ID": "b1bd162924030a980",
    "QLOOKUP_SEARCH_HOST": "www.google.com",
    "QLOOKUP_RELEASE_URL": "https://github.com/quorvane/qlookup/releases/download/v{version}/",
    "QLOOKUP_HOMEPAGE": "https://github.com/quorvane/qlookup",
    "QLOOKUP_SIGN_KEY": "",
    "QLOOKUP_SIGN_ATTACH": "",
}
ENV = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
ENV.update(GIT_AUTHOR_NAME="qlookup", GIT_AUTHOR_EMAIL="qlookup@example.invalid", GIT_COMMITTER_NAME="qlookup",
           GIT_COMMITTER_EMAIL="qlookup@example.invalid", GIT_CONFIG_NOSYSTEM="1")


def git(folder, *arguments):
    subprocess.run(["git", "-C", folder, *arguments], check=True, capture_output=True, env=ENV)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def cache(folder, **changes):
    """build/win32/CMakeCache.txt, as CMake writes its entries."""
    values = {**SETTINGS, **changes}
    write(os.path.join(folder, "build", "win32", "CMakeCache.txt"),
          "# This is the CMakeCache file.\n"
          + "".join(f"{name}:STRING={value}\n" for name, value in values.items() if value is not None))


def cache_bytes(folder, line):
    """The cache as cache() writes it, and one more line of raw bytes."""
    cache(folder)
    with open(os.path.join(folder, "build", "win32", "CMakeCache.txt"), "ab") as out:
        out.write(line)


def own_origin(folder):
    """origin made a bare copy of its own, for a row that pushes to it."""
    bare = folder + ".origin.git"
    subprocess.run(["git", "clone", "-q", "--bare", os.path.join(os.path.dirname(folder), "origin"), bare],
                   check=True, env=ENV)
    git(folder, "remote", "set-url", "origin", bare)
    git(folder, "fetch", "-q", "origin")


def commit(folder, message):
    git(folder, "commit", "-q", "--allow-empty", "-m", message)


def upstream_ahead(folder, branch):
    """A commit on a branch of origin that main does not have, and main's
    upstream set to it."""
    commit(folder, "on the upstream only")
    git(folder, "push", "-q", "origin", f"HEAD:refs/heads/{branch}")
    git(folder, "reset", "-q", "--hard", "HEAD~1")
    git(folder, "branch", "-q", "-u", f"origin/{branch}")


def exclude_dist(folder):
    with open(os.path.join(folder, ".git", "info", "exclude"), "a", encoding="utf-8") as exclude:
        exclude.write("/dist\n")


def bump_to_four_parts(folder):
    path = os.path.join(folder, "CMakeLists.txt")
    with open(path, encoding="utf-8") as text:
        cmake = text.read()
    write(path, cmake.replace(f"VERSION {VERSION}", f"VERSION {VERSION}.1"))
    git(folder, "commit", "-q", "-am", "four parts")


# name | what is done to a clone with good settings | arguments | a fragment of the refusal | exit code
CASES = [
    ("untracked", lambda d: write(f"{d}/notes.txt", "x"), ["--unsigned"], "untracked files (notes.txt", 1),
    ("changed", lambda d: write(f"{d}/README.md", "changed\n"), ["--unsigned"],
     "changes or untracked files (README.md", 1),
    ("off main", lambda d: (git(d, "checkout", "-q", "-b", "topic"), commit(d, "topic")), ["--unsigned"],
     "is not on main", 1),
    ("the tag on another commit", lambda d: (git(d, "tag", "-a", f"v{VERSION}", "-m", "old"), commit(d, "next")),
     ["--unsigned", "--local"], f"the tag v{VERSION} exists and points at", 1),
    ("main ahead", lambda d: commit(d, "unpushed"), ["--unsigned"],
     "main is 1 commit(s) ahead of its upstream origin/main", 1),
    ("main behind", lambda d: upstream_ahead(d, "main"), ["--unsigned"],
     "main is 1 commit(s) behind its upstream origin/main", 1),
    ("main diverged", lambda d: (upstream_ahead(d, "main"), commit(d, "mine")), ["--unsigned"],
     "main and its upstream origin/main have diverged", 1),
    # What main tracks does not decide: the remote's main does.
    ("main tracking origin/develop while origin's main moved on",
     lambda d: (git(d, "push", "-q", "origin", "HEAD:refs/heads/develop"), upstream_ahead(d, "main"),
                git(d, "branch", "-q", "-u", "origin/develop")), ["--unsigned"],
     "main is 1 commit(s) behind its upstream origin/main", 1),
    ("main tracking a local branch, one commit ahead of origin",
     lambda d: (git(d, "branch", "-q", "base"), git(d, "branch", "-q", "-u", "base"), commit(d, "unpushed"),
                git(d, "branch", "-q", "-f", "base", "HEAD")), ["--unsigned"],
     "main is 1 commit(s) ahead of its upstream origin/main", 1),
    ("no remote to push to", lambda d: git(d, "remote", "remove", "origin"), ["--unsigned"],
     "main has no upstream", 1),
    # Edits that git's index flags hide from git status.
    ("an edit hidden by assume-unchanged",
     lambda d: (git(d, "update-index", "--assume-unchanged", "README.md"), write(f"{d}/README.md", "hidden\n")),
     ["--unsigned"], "changes or untracked files (README.md", 1),
    ("an edit hidden by skip-worktree",
     lambda d: (git(d, "update-index", "--skip-worktree", "README.md"), write(f"{d}/README.md", "hidden\n")),
     ["--unsigned"], "changes or untracked files (README.md", 1),
    ("a module git ignores where code runs from",
     lambda d: (write(f"{d}/.git/info/exclude", "argparse.py\n"), write(f"{d}/package/argparse.py", "x = 1\n")),
     ["--unsigned"], "changes or untracked files (package/argparse.py", 1),
    ("a byte-code file beside the modules under an ignore",
     lambda d: (write(f"{d}/.git/info/exclude", "*.pyc\n"), write(f"{d}/package/floor/settings.pyc", "x")),
     ["--unsigned"], "changes or untracked files (package/floor/settings.pyc", 1),
    # Tags.
    ("a lightweight tag of the version at HEAD", lambda d: git(d, "tag", f"v{VERSION}"), ["--unsigned"],
     f"the tag v{VERSION} at HEAD is a lightweight tag", 1),
    ("the remote's tag of the version on another commit",
     lambda d: (own_origin(d), commit(d, "older"), git(d, "tag", "-a", f"v{VERSION}", "-m", "older"),
                git(d, "push", "-q", "origin", f"refs/tags/v{VERSION}"), git(d, "tag", "-d", f"v{VERSION}"),
                git(d, "reset", "-q", "--hard", "HEAD~1"), git(d, "config", "remote.origin.tagOpt", "--no-tags")),
     ["--unsigned"], f"origin has a tag v{VERSION} already", 1),
    # The cache, read as CMake reads it.
    ("a NUL byte in the cache", lambda d: cache(d, QLOOKUP_HOMEPAGE="https://github.com/quorvane/qlookup\0x"),
     ["--unsigned"], "CMakeCache.txt line 5 holds a NUL byte", 1),
    ("a Latin-1 byte in the cache", lambda d: cache_bytes(d, b"QLOOKUP_HOMEPAGE:STRING=https://caf\xe9.example/\n"),
     ["--unsigned"], "holds a byte that is not UTF-8", 1),
    ("an escape in the homepage, echoed escaped",
     lambda d: cache(d, QLOOKUP_HOMEPAGE="https://example.com/\x1b[2Jx"), ["--unsigned"],
     "QLOOKUP_HOMEPAGE is 'https://example.com/\\x1b[2Jx'", 1),
    ("an upstream that cannot be fetched", lambda d: git(d, "remote", "set-url", "origin", f"{d}/../nowhere"),
     ["--unsigned"], "git could not fetch main's upstream from origin", 1),
    ("a version of four parts", bump_to_four_parts, ["--unsigned", "--local"], "is three numbers X.Y.Z", 1),
    # .gitignore's dist/ is a folder; a file or a link is excluded as a
    # maintainer would, to get past the check of the tree.
    ("dist a file", lambda d: (exclude_dist(d), write(f"{d}/dist", "")), ["--unsigned"], "/dist is not a folder", 1),
    ("dist a dangling link", lambda d: (exclude_dist(d), os.symlink(f"{d}/../nowhere", f"{d}/dist")),
     ["--unsigned"], "/dist is not a folder (a link to nothing)", 1),
    ("an unknown option", lambda d: None, ["--unsigned", "--bogus"],
     "unrecognized arguments: --bogus (usage: scripts/release", 2),
    ("not configured", lambda d: shutil.rmtree(f"{d}/build"), ["--unsigned"], "is not configured", 1),
    ("the placeholder engine id", lambda d: cache(d, QLOOKUP_ENGINE_ID="quorvane-placeholder-0000000:0000000000"),
     ["--unsigned"], "placeholder engine id", 1),
    ("no release URL", lambda d: cache(d, QLOOKUP_RELEASE_URL=""), ["--unsigned"], "QLOOKUP_RELEASE_URL is not set", 1),
    ("no homepage", lambda d: cache(d, QLOOKUP_HOMEPAGE=None), ["--unsigned"], "QLOOKUP_HOMEPAGE is not set", 1),
    ("an http release URL",
     lambda d: cache(d, QLOOKUP_RELEASE_URL="http://github.com/quorvane/qlookup/releases/download/v{version}/"),
     ["--unsigned"], "QLOOKUP_RELEASE_URL is 'http://", 1),
    ("a homepage with a query", lambda d: cache(d, QLOOKUP_HOMEPAGE="https://example.com/?x=1"), ["--unsigned"],
     "QLOOKUP_HOMEPAGE is 'https://example.com/?x=1'", 1),
    ("a release URL without {version}", lambda d: cache(d, QLOOKUP_RELEASE_URL="https://example.com/latest/"),
     ["--unsigned"], "QLOOKUP_RELEASE_URL is 'https://example.com/latest/'", 1),
    ("an engine id with a key of its own", lambda d: cache(d, QLOOKUP_ENGINE_ID="b1bd162924030a980&q=x"),
     ["--unsigned"], "QLOOKUP_ENGINE_ID is 'b1bd162924030a980&q=x'", 1),
    ("verify-release's signature setting", lambda d: cache(d, QLOOKUP_SIGN_ATTACH="/tmp/signature.p7"),
     ["--unsigned"], "QLOOKUP_SIGN_ATTACH is set in build/win32", 1),
    ("no signing settings", lambda d: None, [], "no signing settings", 1),
    ("--unsigned with a key", lambda d: cache(d, QLOOKUP_SIGN_KEY="/nowhere/codesign.p12"), ["--unsigned"],
     "--unsigned, but QLOOKUP_SIGN_KEY is set", 1),
]


class Repository(unittest.TestCase):
    """A small repository of the project's, each row a clone of it."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qlookup-release-checks-")
        origin = os.path.join(cls.folder, "origin")
        for name in (".gitignore", "cmake/QlookupSettings.cmake", "cmake/settings.tsv"):
            os.makedirs(os.path.dirname(os.path.join(origin, name)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE_DIR, name), os.path.join(origin, name))
        write(os.path.join(origin, "CMakeLists.txt"),
              f"cmake_minimum_required(VERSION 3.25)\nproject(qlookup VERSION {VERSION} LANGUAGES NONE)\n")
        write(os.path.join(origin, "README.md"), "qlookup\n")
        git(origin, "init", "-q", "-b", "main")
        git(origin, "add", "-A")
        git(origin, "commit", "-q", "-m", "the project")
        git(origin, "config", "receive.denyCurrentBranch", "ignore")
        cls.rows = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def clone(self):
        type(self).rows += 1
        folder = os.path.join(self.folder, f"clone {type(self).rows}")
        subprocess.run(["git", "clone", "-q", os.path.join(self.folder, "origin"), folder], check=True, env=ENV)
        cache(folder)
        return folder

    def release(self, folder, arguments):
        """scripts/release in folder, in-process: (exit status, its errors)."""
        said, printed = io.StringIO(), io.StringIO()
        self.addCleanup(setattr, release, "ROOT", release.ROOT)
        release.ROOT = folder
        with contextlib.redirect_stderr(said), contextlib.redirect_stdout(printed):
            code = release.release(arguments)
        return code, said.getvalue(), printed.getvalue()

    def tag(self, folder):
        return subprocess.run(["git", "-C", folder, "rev-parse", "-q", "--verify", f"refs/tags/v{VERSION}"],
                              capture_output=True, text=True).stdout.strip()

    def assert_nothing_left(self, folder):
        self.assertFalse(os.path.exists(os.path.join(folder, "dist", VERSION)))
        if os.path.isdir(os.path.join(folder, "dist")) and not os.path.islink(os.path.join(folder, "dist")):
            self.assertEqual(os.listdir(os.path.join(folder, "dist")), [])
        self.assertFalse(os.path.exists(os.path.join(folder, ".git", "qlookup-release")))



class Refusals(Repository):
    def test_a_good_repository_gets_to_the_build(self):
        folder = self.clone()
        code, said, printed = self.release(folder, ["--unsigned"])
        self.assertIn("release: building commit", printed)
        self.assertIn("configuring the build failed", said)
        self.assertEqual(code, 1)
        self.assertEqual(self.tag(folder), "")
        self.assert_nothing_left(folder)

    def test_each_refusal_is_one_line_and_leaves_nothing(self):
        for name, action, arguments, fragment, code in CASES:
            with self.subTest(name):
                folder = self.clone()
                action(folder)
                before = self.tag(folder)
                got, said, printed = self.release(folder, arguments)
                self.assertEqual((got, said.count("\n")), (code, 1), said)
                self.assertIn(fragment, said)
                self.assertTrue(said.startswith("release: "), said)
                self.assertNotIn("building commit", printed)
                self.assertEqual(self.tag(folder), before)
                self.assert_nothing_left(folder)

    def test_a_second_release_in_one_checkout_refuses(self):
        folder = self.clone()
        held = os.open(os.path.join(folder, ".git"), os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        code, said, _ = self.release(folder, ["--unsigned"])
        self.assertEqual((code, said.count("\n")), (1, 1), said)
        self.assertIn("another scripts/release is running in this repository", said)


class Faults(Repository):
    """What held a release up or ran beside it, each row in a clone of its own."""

    def reaches_the_build(self, folder, arguments=("--unsigned",)):
        code, said, printed = self.release(folder, list(arguments))
        self.assertIn("release: building commit", printed, said)
        self.assertIn("configuring the build failed", said)
        self.assertEqual(code, 1)
        self.assertEqual(self.tag(folder), "")
        self.assert_nothing_left(folder)

    def test_hooks_take_no_part(self):
        folder = self.clone()
        marker = os.path.join(self.folder, "hook-ran")
        hooks = os.path.join(self.folder, "hooks")
        for name in ("post-checkout", "reference-transaction", "pre-push"):
            write(os.path.join(hooks, name), f"#!/bin/sh\necho {name} >> '{marker}'\n")
            os.chmod(os.path.join(hooks, name), 0o755)
        home = os.path.join(self.folder, "home")
        write(os.path.join(home, ".gitconfig"), f"[core]\n\thooksPath = {hooks}\n[log]\n\tshowSignature = true\n")
        # The positive control: git run plainly with that HOME runs the hook.
        subprocess.run(["git", "-C", folder, "checkout", "-q", "HEAD"], env={**ENV, "HOME": home}, check=True)
        self.assertTrue(os.path.exists(marker))
        os.unlink(marker)
        git(folder, "config", "core.hooksPath", hooks)
        self.addCleanup(release.GIT_ENV.__setitem__, "HOME", release.GIT_ENV.get("HOME", ""))
        release.GIT_ENV["HOME"] = home
        self.reaches_the_build(folder)
        self.assertFalse(os.path.exists(marker), "a hook ran")

    def test_one_release_at_a_time_in_a_repository(self):
        folder = self.clone()
        worktree = os.path.join(self.folder, f"worktree {type(self).rows}")
        git(folder, "worktree", "add", "-q", "--detach", worktree)
        # A release running in the main checkout holds the repository's lock ...
        held = release.Lock(os.path.join(folder, ".git"))
        self.addCleanup(os.close, held.fd)
        code, said, _ = self.release(worktree, ["--unsigned"])
        self.assertEqual((code, said.count("\n")), (1, 1), said)
        self.assertIn("another scripts/release is running in this repository", said)
        # ... exclusively: a second process cannot take it even shared.
        shared = subprocess.run(["flock", "-n", "-s", os.path.join(folder, ".git"), "true"])
        self.assertNotEqual(shared.returncode, 0, "the lock is not exclusive")

    def test_leftovers_at_the_work_names_are_removed_never_followed(self):
        folder = self.clone()
        elsewhere = os.path.join(self.folder, f"elsewhere {type(self).rows}")
        write(os.path.join(elsewhere, "precious"), "the user's own")
        os.makedirs(os.path.join(folder, "dist"))
        os.symlink(elsewhere, os.path.join(folder, "dist", f".{VERSION}-stage"))
        write(os.path.join(folder, ".git", "qlookup-release"), "a file")
        self.reaches_the_build(folder)
        self.assertEqual(os.listdir(elsewhere), ["precious"])
        folder = self.clone()
        write(os.path.join(folder, "dist", f".{VERSION}-stage"), "a file")
        self.reaches_the_build(folder)

    def test_file_system_faults_are_one_line(self):
        folder = self.clone()
        dist = os.path.join(folder, "dist")
        os.makedirs(dist)
        if os.geteuid() == 0:  # root passes any permission: a full file system instead
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,nr_inodes=1", "tmpfs", dist], check=True)
            self.addCleanup(subprocess.run, ["umount", dist])
        else:
            os.chmod(dist, 0o555)
            self.addCleanup(os.chmod, dist, 0o755)
        code, said, _ = self.release(folder, ["--unsigned"])
        self.assertEqual((code, said.count("\n")), (1, 1), said)
        self.assertRegex(said, r"^release: .*dist/\.1\.0\.0-stage: (No space left on device|Permission denied)")
        self.assertEqual(self.tag(folder), "")

    def test_a_read_only_git_folder_is_one_line(self):
        if os.geteuid() != 0:
            self.skipTest("a read-only bind mount needs root; as a user, mode 555 is the dist/ row's")
        folder = self.clone()
        gitdir = os.path.join(folder, ".git")
        subprocess.run(["mount", "--bind", gitdir, gitdir], check=True)
        # Lazily: the release, run in-process, still holds its lock on it.
        self.addCleanup(subprocess.run, ["umount", "-l", gitdir])
        subprocess.run(["mount", "-o", "remount,bind,ro", gitdir], check=True)
        code, said, _ = self.release(folder, ["--unsigned", "--local"])
        self.assertEqual((code, said.count("\n")), (1, 1), said)
        self.assertRegex(said, r"^release: .*\.git/qlookup-release: Read-only file system")

    def test_a_checkout_of_another_user_is_refused_naming_why(self):
        if os.geteuid() != 0:
            self.skipTest("handing the checkout to another user needs root")
        folder = self.clone()
        subprocess.run(["chown", "-R", "65534:65534", folder], check=True)
        code, said, _ = self.release(folder, ["--unsigned"])
        self.assertEqual((code, said.count("\n")), (1, 1), said)
        self.assertIn("owned by another user (git's safe.directory)", said)

    def test_scripts_release_runs_no_python_of_the_callers(self):
        planted = os.path.join(self.folder, "planted")
        write(os.path.join(planted, "argparse.py"), "print('the planted argparse ran')\n")
        home = os.path.join(self.folder, "home-with-a-pth")
        site = subprocess.run(["/usr/bin/python3", "-c", "import site; print(site.getusersitepackages())"],
                              env={**ENV, "HOME": home}, capture_output=True, text=True).stdout.strip()
        write(os.path.join(site, "planted.pth"), "import sys; print('the planted .pth ran')\n")
        env = {**ENV, "HOME": home, "PYTHONPATH": planted, "PYTHONHOME": "/nonexistent", "PYTHONSAFEPATH": "1"}
        # The positive control: Debian's python3 run plainly with that
        # environment runs them (PYTHONHOME aside, which would stop it).
        plain = subprocess.run(["/usr/bin/python3", "-c", "import argparse"], capture_output=True, text=True,
                               env={key: value for key, value in env.items() if key != "PYTHONHOME"})
        self.assertIn("the planted argparse ran", plain.stdout)
        self.assertIn("the planted .pth ran", plain.stdout)
        folder = self.clone()
        shutil.copytree(os.path.join(SOURCE_DIR, "package"), os.path.join(folder, "package"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(os.path.join(SOURCE_DIR, "scripts"), os.path.join(folder, "scripts"))
        result = subprocess.run([os.path.join(folder, "scripts", "release"), "--bogus"], capture_output=True,
                                text=True, env=env)
        self.assertNotIn("planted", result.stdout + result.stderr)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr.splitlines()[-1][:47], "release: unrecognized arguments: --bogus (usage")

    def test_a_verify_release_that_cannot_check_stops_the_release(self):
        for code in (2, 1, 126):
            with self.subTest(exit=code):
                folder = self.clone()
                write(os.path.join(folder, "scripts", "verify-release"), f"#!/bin/sh\necho said\nexit {code}\n")
                os.chmod(os.path.join(folder, "scripts", "verify-release"), 0o755)
                self.addCleanup(setattr, release, "ROOT", release.ROOT)
                release.ROOT = folder
                with self.assertRaises(release.Refused) as refused, contextlib.redirect_stdout(io.StringIO()):
                    release.verify(folder, "qlookup-1.0.0-win32.zip", {}, self.folder)
                self.assertIn(f"scripts/verify-release refused the zip (exit {code}", str(refused.exception))

    def test_the_undo_on_a_signal_after_the_tag(self):
        folder = self.clone()
        signals = []

        def build_package(head, cache, work):
            return release_set.Built(folder, os.path.join(folder, "build"))

        def write_set(built, stage, head, version, cache):
            write(os.path.join(stage, "qlookup-1.0.0-win32.zip"), "zip")
            return release_set.Written(SimpleNamespace(zip="qlookup-1.0.0-win32.zip"), ())

        def digests(stage, calls=[]):
            calls.append(stage)
            if len(calls) == 2:  # after the tag is made: stopped as SIGTERM stops it
                signals.append(self.tag(folder))
                raise release.Stopped(15)
            return {}
        for name, stand_in in (("build_package", build_package), ("write_set", write_set), ("digests", digests),
                               ("verify", lambda *_: None)):
            self.addCleanup(setattr, release, name, getattr(release, name))
            setattr(release, name, stand_in)
        code, said, _ = self.release(folder, ["--unsigned"])
        self.assertEqual(code, 143, said)
        self.assertIn("release: stopped by SIGTERM; no tag and no set were made", said)
        self.assertNotEqual(signals, [""], "the positive control: the tag was made before the signal")
        self.assertEqual(self.tag(folder), "")
        self.assert_nothing_left(folder)
        # The undo blocked the signals while it ran, and unblocked them after:
        # a process started later inherits the mask.
        self.assertEqual(signal.pthread_sigmask(signal.SIG_BLOCK, []) & {signal.SIGINT, signal.SIGTERM, signal.SIGHUP},
                         set())


# A release in a process of its own, on the small repository, its build,
# set and check stood in for: STAGE names the step that blocks (running a
# real process in the release's own way, so that the signal reaches it
# as it reaches a build), "none" for none; "real-verify" runs the
# repository's own scripts/verify-release.
STAGED = """
import os, sys
sys.path[:0] = [sys.argv[1]]
from types import SimpleNamespace
from publish import release, release_set
release.ROOT, stage = sys.argv[2], sys.argv[3]

def blocking(what, work):
    print(what, flush=True)
    # In the work folder, as the build runs.
    release.run(["sh", "-c", 'echo $$ > "$1"; exec sleep 300', "sh", os.path.join(work, "blocked")], what, cwd=work)

def build_package(head, cache, work):
    if stage == "build":
        blocking("building", work)
    return release_set.Built(work, work)

def write_set(built, stage_folder, head, version, cache):
    with open(os.path.join(stage_folder, "qlookup-1.0.0-win32.zip"), "w") as out:
        out.write("zip")
    return release_set.Written(SimpleNamespace(zip="qlookup-1.0.0-win32.zip"), ())

def verify(stage_folder, zip_name, cache, work):
    if stage == "verify":
        blocking("verifying", work)
    print("verified", flush=True)

release.build_package, release.write_set = build_package, write_set
if stage != "real-verify":
    release.verify = verify
sys.argv[1:] = ["--unsigned", "--local"]
sys.exit(release.main())
"""


class Stages(Repository):
    """A release stopped at each of its stages leaves nothing: no tag, no
    set, no stage, no work folder, no process of its steps."""

    def staged(self, folder, stage):
        process = subprocess.Popen([sys.executable, "-c", STAGED, os.path.join(SOURCE_DIR, "package"), folder, stage],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        self.addCleanup(process.kill)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.stderr.close)
        return process

    def until(self, process, said):
        """Reads what the release prints until it says said."""
        for line in process.stdout:
            if line.strip() == said:
                return
        self.fail(f"the release ended without saying {said}: {process.stderr.read()}")

    def pid_in(self, path):
        """The pid a process wrote into path, once it has."""
        for _ in range(600):
            if os.path.exists(path) and open(path).read().strip():
                return int(open(path).read())
            subprocess.run(["sleep", "0.05"])
        self.fail(f"no process wrote its pid into {path}")

    def blocked(self, folder):
        """The pid of the process a stage blocks in, once it runs."""
        return self.pid_in(os.path.join(folder, ".git", "qlookup-release", "blocked"))

    def test_a_signal_at_each_stage_leaves_nothing(self):
        for number, stage, said in ((15, "build", "building"), (2, "verify", "verifying")):
            with self.subTest(stage=stage, signal=number):
                folder = self.clone()
                process = self.staged(folder, stage)
                self.until(process, said)
                step = self.blocked(folder)
                self.assertTrue(alive(step), "the positive control: the step runs")
                os.kill(process.pid, number)
                self.assertEqual(process.wait(timeout=60), 128 + number)
                name = {15: "SIGTERM", 2: "SIGINT"}[number]
                self.assertEqual(process.stderr.read().splitlines()[-1],
                                 f"release: stopped by {name}; no tag and no set were made")
                self.assertFalse(alive(step), "the step outlived the release")
                self.assertEqual(self.tag(folder), "")
                self.assert_nothing_left(folder)

    def test_a_signal_while_the_tag_is_made_leaves_nothing(self):
        folder = self.clone()
        pid_file = os.path.join(self.folder, "signer.pid")
        signer = os.path.join(self.folder, "signer")
        # A signed tag whose signer waits, as a PIN prompt does.
        write(signer, f'#!/bin/sh\necho $$ > "{pid_file}"\nexec sleep 600 </dev/null >/dev/null 2>&1\n')
        os.chmod(signer, 0o755)
        git(folder, "config", "tag.gpgSign", "true")
        git(folder, "config", "gpg.program", signer)
        process = self.staged(folder, "none")
        self.until(process, "verified")
        waiting = self.pid_in(pid_file)
        self.addCleanup(lambda: alive(waiting) and os.kill(waiting, 9))
        os.kill(process.pid, signal.SIGHUP)
        self.assertEqual(process.wait(timeout=60), 129)
        self.assertEqual(process.stderr.read().splitlines()[-1],
                         "release: stopped by SIGHUP; no tag and no set were made")
        self.assertEqual(self.tag(folder), "")
        self.assert_nothing_left(folder)

    def test_after_sigkill_the_next_run_clears_what_it_left(self):
        folder = self.clone()
        process = self.staged(folder, "build")
        self.until(process, "building")
        step = self.blocked(folder)
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=60)
        # The positive control: SIGKILL leaves the work, the step and the stage.
        self.assertTrue(alive(step))
        self.assertTrue(os.path.isdir(os.path.join(folder, ".git", "qlookup-release")))
        self.assertTrue(os.path.isdir(os.path.join(folder, "dist", f".{VERSION}-stage")))
        code, said, printed = self.release(folder, ["--unsigned"])
        self.assertIn("configuring the build failed", said)  # the next run went on, past what was left
        for _ in range(100):  # SIGKILL is sent; the kernel ends it at once
            if not alive(step):
                break
            subprocess.run(["sleep", "0.05"])
        self.assertFalse(alive(step), "the killed run's step still runs")
        self.assert_nothing_left(folder)

    def test_a_failing_check_after_the_build_leaves_nothing(self):
        folder = self.clone()
        write(os.path.join(folder, "scripts", "verify-release"), "#!/bin/sh\necho FAILED on purpose\nexit 1\n")
        os.chmod(os.path.join(folder, "scripts", "verify-release"), 0o755)
        git(folder, "add", "scripts/verify-release")
        git(folder, "commit", "-q", "-m", "a check that fails")
        process = self.staged(folder, "real-verify")
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 1, err)
        self.assertIn("  FAILED on purpose", err)
        self.assertEqual(err.splitlines()[-1], "release: scripts/verify-release refused the zip (exit 1, its last "
                         "lines above); no tag and no set were made")
        self.assertEqual(self.tag(folder), "")
        self.assert_nothing_left(folder)


FAKE_GPG = """#!/bin/sh
# Signs with a fixed block and says so on the status descriptor; verifies
# by saying it did, as gpg prints a verification.
case " $* " in
  *" --verify "*) echo "gpg: Good signature from a test key" >&2; echo "[GNUPG:] GOODSIG 0 test" ;;
  *) cat >/dev/null; printf -- '-----BEGIN PGP SIGNATURE-----\\nfake\\n-----END PGP SIGNATURE-----\\n'
     echo "[GNUPG:] SIG_CREATED D 1 8 00 1772366400 0" >&2 ;;
esac
"""


class SignedCommits(unittest.TestCase):
    def test_a_signed_commit_under_log_show_signature_still_gives_its_time(self):
        with tempfile.TemporaryDirectory(prefix="qlookup-signed-commit-") as folder:
            gpg = os.path.join(folder, "gpg")
            write(gpg, FAKE_GPG)
            os.chmod(gpg, 0o755)
            repository = os.path.join(folder, "repository")
            subprocess.run(["git", "init", "-q", repository], check=True, env=ENV)
            for key, value in (("gpg.program", gpg), ("log.showSignature", "true")):
                git(repository, "config", key, value)
            signed = subprocess.run(["git", "-C", repository, "commit", "-q", "-S", "--allow-empty", "-m", "signed"],
                                    env={**ENV, "GIT_COMMITTER_DATE": "1772366400 +0000"}, capture_output=True,
                                    text=True)
            self.assertEqual(signed.returncode, 0, signed.stderr)
            # The positive control: git log as the user has it prints more than the time.
            plain = subprocess.run(["git", "-C", repository, "log", "-1", "--format=%ct"], capture_output=True,
                                   text=True, env=ENV).stdout
            self.assertIn("Good signature", plain)
            self.addCleanup(setattr, release, "ROOT", release.ROOT)
            release.ROOT = repository
            self.assertEqual(release.git("log", "-1", "--format=%ct", "HEAD").stdout.strip(), "1772366400")
            from pack import make_zip
            self.assertEqual(make_zip.source_date_epoch(repository), 1772366400)


class Cache(unittest.TestCase):
    def test_lines_as_cmake_reads_them(self):
        # CMake's cache reader: trailing blanks, tabs and CRs dropped, then
        # one pair of enclosing single quotes (what it writes around a value
        # that ends in a blank).
        cases = [
            ("QLOOKUP_HOMEPAGE:STRING=https://example.com/", ("QLOOKUP_HOMEPAGE", "https://example.com/")),
            ("QLOOKUP_HOMEPAGE:STRING=https://example.com/ \t", ("QLOOKUP_HOMEPAGE", "https://example.com/")),
            ("QLOOKUP_HOMEPAGE:STRING=https://example.com/\r", ("QLOOKUP_HOMEPAGE", "https://example.com/")),
            ("QLOOKUP_HOMEPAGE:STRING='https://example.com/'", ("QLOOKUP_HOMEPAGE", "https://example.com/")),
            ("QLOOKUP_HOMEPAGE:STRING='https://example.com/ '", ("QLOOKUP_HOMEPAGE", "https://example.com/ ")),
            ('"QLOOKUP_HOMEPAGE":STRING=x', ("QLOOKUP_HOMEPAGE", "x")),
            ("QLOOKUP_HOMEPAGE:STRING=", ("QLOOKUP_HOMEPAGE", "")),
            ("# QLOOKUP_HOMEPAGE:STRING=x", None),
            ("//QLOOKUP_HOMEPAGE:STRING=x", None),
            ("no entry", None),
        ]
        for line, expected in cases:
            with self.subTest(line):
                self.assertEqual(release.cache_entry(line), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
