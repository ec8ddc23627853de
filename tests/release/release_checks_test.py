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
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
sys.dont_write_bytecode = True
import release  # noqa: E402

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
    ("main behind", lambda d: upstream_ahead(d, "behind"), ["--unsigned"],
     "main is 1 commit(s) behind its upstream origin/behind", 1),
    ("main diverged", lambda d: (upstream_ahead(d, "diverged"), commit(d, "mine")), ["--unsigned"],
     "main and its upstream origin/diverged have diverged", 1),
    ("no upstream", lambda d: git(d, "branch", "-q", "--unset-upstream"), ["--unsigned"], "main has no upstream", 1),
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


class Refusals(unittest.TestCase):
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
        Refusals.rows += 1
        folder = os.path.join(self.folder, f"clone {Refusals.rows}")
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
        self.assertIn("another scripts/release is running in this checkout", said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
