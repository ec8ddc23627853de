#!/usr/bin/env python3
"""The Debian root's checks that need no root, in-process: which apt
sources are refused, the suites an address gives, the reason a failed
mmdebstrap is refused with, kept packages verified before apt sees them,
the kept folder's names never followed through a link and held by one
check at a time, and commands run for the root cut off from the terminal.

    root_checks_test.py SOURCE_DIR

Expected values come from apt's sources.list(5) options and Debian's own
suites, never from the code under test.
"""
import hashlib
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
sys.dont_write_bytecode = True
import debian_root  # noqa: E402
import refusals  # noqa: E402
from verify import rebuild  # noqa: E402

DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qlookup-root-checks-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder], check=True)

    def file(self, name, data=b""):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
        return path


class Sources(Folder):
    def test_sources_that_weaken_the_archives_check_are_refused(self):
        cases = [
            ("trusted=yes", "deb [trusted=yes] copy:///srv/archive bookworm main\n", "trusted=yes"),
            ("allow-insecure", "deb [allow-insecure=yes] http://example.org/debian bookworm main\n", "allow-insecure"),
            ("allow-weak", "deb [ allow-weak=yes ] http://example.org/debian bookworm main\n", "allow-weak"),
            ("a key of one's own in a .list", "deb [signed-by=/home/me/mine.gpg] http://example.org/debian bookworm main\n",
             "its own key"),
            ("Trusted: yes", "Types: deb\nURIs: http://example.org/debian\nSuites: bookworm\nComponents: main\n"
             "Trusted: yes\n", "trusted=yes"),
            ("Allow-Downgrade-To-Insecure", "Types: deb\nURIs: http://example.org/debian\nSuites: bookworm\n"
             "Allow-Downgrade-To-Insecure: yes\n", "allow-downgrade-to-insecure"),
            ("Signed-By: a key of one's own", "Types: deb\nURIs: http://example.org/debian\nSuites: bookworm\n"
             "Signed-By: /home/me/mine.gpg\n", "its own key"),
        ]
        for what, text, fragment in cases:
            with self.subTest(what):
                path = self.file("mirror.sources" if "Types:" in text else "mirror.list", text.encode())
                with self.assertRaises(debian_root.RootError) as refused:
                    debian_root.mirror_arguments(path)
                self.assertIn(fragment, str(refused.exception))
                os.remove(path)

    def test_debians_own_sources_pass(self):
        cases = [
            ("a plain line", "deb http://deb.debian.org/debian bookworm main\n"),
            ("Debian's keyring named", f"Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\n"
             f"Components: main\nSigned-By: {DEBIAN_KEYRING}\n"),
            ("trusted=no", "deb [trusted=no arch=amd64] http://deb.debian.org/debian bookworm main\n"),
        ]
        for what, text in cases:
            with self.subTest(what):
                path = self.file("ok.sources" if "Types:" in text else "ok.list", text.encode())
                self.assertEqual(debian_root.mirror_arguments(path), [path])

    def test_an_address_gives_a_debian_12_systems_suites(self):
        self.assertEqual(debian_root.mirror_arguments("http://mirror.example/debian/"), [
            "deb http://mirror.example/debian bookworm main",
            "deb http://mirror.example/debian bookworm-updates main",
            "deb http://mirror.example/debian-security bookworm-security main"])
        self.assertEqual(debian_root.mirror_arguments("https://mirror.example/pub/deb"), [
            "deb https://mirror.example/pub/deb bookworm main",
            "deb https://mirror.example/pub/deb bookworm-updates main"])

    def test_a_failed_root_names_mmdebstraps_own_reason(self):
        cases = [
            ("a fetch that failed", "I: running apt-get update...\nE: Failed to fetch http://m/debian/dists/bookworm/"
             "InRelease  404  Not Found\nE: apt-get update -oAPT::Status-Fd=<$fd> failed\nE: mmdebstrap failed to run",
             "Failed to fetch http://m/debian/dists/bookworm/InRelease  404  Not Found"),
            ("a key apt does not have", "W: GPG error: http://m bookworm InRelease: The following signatures "
             "couldn't be verified because the public key is not available: NO_PUBKEY 0123456789ABCDEF\n"
             "E: The repository 'http://m bookworm InRelease' is not signed.\nE: mmdebstrap failed to run",
             "NO_PUBKEY 0123456789ABCDEF"),
            ("a folder it may not enter", "E: cannot open /tmp/x/root: Permission denied\nE: mmdebstrap failed to run",
             "Permission denied"),
        ]
        for what, said, fragment in cases:
            with self.subTest(what):
                self.assertIn(fragment, debian_root.failure_reason(said))
                self.assertNotEqual(debian_root.failure_reason(said), "E: mmdebstrap failed to run")


class KeptPackages(Folder):
    """A kept .deb reaches apt's archive only when its size and SHA-256 are
    the verified index's, checked by this system's python3."""

    def setUp(self):
        super().setUp()
        self.genuine = b"!<arch>\ndebian-binary genuine package bytes\n" * 50
        stanza = (f"Package: hello\nVersion: 1:2.10-3\nArchitecture: amd64\nSize: {len(self.genuine)}\n"
                  f"SHA256: {hashlib.sha256(self.genuine).hexdigest()}\nFilename: pool/main/h/hello/hello_2.10-3_amd64.deb\n")
        self.root = os.path.join(self.folder, "root with a blank")
        self.file("root with a blank/var/lib/apt/lists/m_dists_bookworm_main_binary-amd64_Packages",
                  (stanza + "\nPackage: other\nVersion: 1.0\n").encode())
        self.name = "hello_1%3a2.10-3_amd64.deb"

    def offer(self, data=None, link_to=None, size=None):
        offered = os.path.join(self.folder, "offered")
        os.makedirs(offered, exist_ok=True)
        path = os.path.join(offered, self.name)
        if link_to:
            os.symlink(link_to, path)
        elif size is not None:
            open(path, "wb").close()
            os.truncate(path, size)
        else:
            with open(path, "wb") as out:
                out.write(data)
        hook = debian_root._host_python("offer", shlex.quote(offered))
        result = subprocess.run(["sh", "-c", hook, "sh", self.root], capture_output=True, text=True,
                                env={"PATH": "/usr/bin:/bin", "PYTHONPATH": "/nonexistent"})
        self.assertEqual(result.returncode, 0, result.stderr)
        copied = os.path.join(self.root, "var/cache/apt/archives", self.name)
        return result.stdout, copied

    def test_rows(self):
        altered = bytearray(self.genuine)
        altered[-1] ^= 1
        target = self.file("elsewhere.deb", self.genuine)
        cases = [
            ("the archive's own bytes", dict(data=self.genuine), True, "1 package(s) verified"),
            ("its size, another SHA-256", dict(data=bytes(altered)), False, "is not the archive's"),
            ("another size", dict(data=self.genuine + b"x"), False, "0 package(s) verified"),
            ("a sparse file of 1 GiB, unread", dict(size=1 << 30), False, "0 package(s) verified"),
            ("a link to the genuine bytes elsewhere", dict(link_to=target), False, "0 package(s) verified"),
        ]
        for what, offer, used, fragment in cases:
            with self.subTest(what):
                subprocess.run(["rm", "-rf", os.path.join(self.folder, "offered"),
                                os.path.join(self.root, "var/cache")], check=True)
                said, copied = self.offer(**offer)
                self.assertIn(fragment, said)
                self.assertEqual(os.path.isfile(copied), used, said)
                if used:
                    with open(copied, "rb") as deb:
                        self.assertEqual(deb.read(), self.genuine)


class KeptFolder(Folder):
    def test_links_at_each_name_are_refused_never_followed(self):
        outside = os.path.join(self.folder, "outside")
        os.makedirs(outside)
        self.file("outside/precious.deb", b"the user's own")
        cases = [
            ("--root itself a link", lambda kept: os.symlink(outside, kept), "is not a folder"),
            ("packages a link", lambda kept: (os.makedirs(kept), self.file("kept/.qlookup-root", b"x"),
                                              os.symlink(outside, os.path.join(kept, "packages"))),
             "not a plain folder"),
            ("the lock a link", lambda kept: (os.makedirs(kept), os.symlink(os.path.join(outside, "precious.deb"),
                                                                            os.path.join(kept, ".lock"))),
             "lock file cannot be opened"),
            ("the marker a link", lambda kept: (os.makedirs(kept), os.symlink(os.path.join(outside, "precious.deb"),
                                                                              os.path.join(kept, ".qlookup-root"))),
             "holds files but no packages"),
        ]
        for what, make, fragment in cases:
            with self.subTest(what):
                kept = os.path.join(self.folder, "kept")
                subprocess.run(["rm", "-rf", kept], check=True)
                make(kept)
                with self.assertRaises(refusals.CannotCheck) as refused:
                    rebuild.Kept(kept)
                self.assertIn(fragment, "\n".join(refused.exception.lines))
                self.assertEqual(sorted(os.listdir(outside)), ["precious.deb"])
                with open(os.path.join(outside, "precious.deb"), "rb") as precious:
                    self.assertEqual(precious.read(), b"the user's own")

    def test_kept_packages_replaced_in_place(self):
        kept = rebuild.Kept(os.path.join(self.folder, "kept"))
        os.symlink("/etc/passwd", os.path.join(self.folder, "kept", "packages", "planted.deb"))
        verified = os.path.join(self.folder, "verified")
        os.makedirs(verified)
        self.file("verified/a_1_all.deb", b"a")
        kept.replace_with(verified)
        kept.close(failed=False)
        self.assertEqual(os.listdir(os.path.join(self.folder, "kept", "packages")), ["a_1_all.deb"])
        self.assertTrue(os.path.exists("/etc/passwd"))

    def test_two_checks_on_one_folder_take_turns(self):
        path = os.path.join(self.folder, "kept")
        first = rebuild.Kept(path)
        second = subprocess.Popen(
            [sys.executable, "-I", "-c", "import sys; sys.path[:0] = [sys.argv[1]]; from verify import rebuild; "
             "rebuild.Kept(sys.argv[2]); print('second has it', flush=True)", os.path.join(SOURCE_DIR, "package"),
             path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("waiting for another check", second.stdout.readline())
            first.close(failed=False)
            out, err = second.communicate(timeout=60)
        finally:
            second.kill()
        self.assertIn("second has it", out, err)
        self.assertEqual(second.returncode, 0, err)


class Detached(unittest.TestCase):
    def test_commands_for_the_root_have_no_terminal_and_no_input(self):
        probe = [sys.executable, "-I", "-c", "import os; print(os.getsid(0) == os.getpid(), "
                 "os.path.realpath('/proc/self/fd/0'))"]
        said = debian_root.run(probe).stdout.split()
        self.assertEqual(said, ["True", "/dev/null"])
        # The positive control: a command run plainly shares this session.
        plain = subprocess.run(probe, capture_output=True, text=True).stdout.split()
        self.assertEqual(plain[0], "False")


if __name__ == "__main__":
    unittest.main(verbosity=2)
