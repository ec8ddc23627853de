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

from processes import alive  # tests/release/processes.py

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
sys.dont_write_bytecode = True
from check import debian_root  # noqa: E402
from floor import refusals  # noqa: E402
from check import rebuild  # noqa: E402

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
                    debian_root.Archive(path).sources()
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
                self.assertEqual(debian_root.Archive(path).sources(), [path])

    def test_a_key_of_ones_own_only_when_asked_for(self):
        key = self.file("keys/mine.gpg", b"a keyring")
        text = f"deb [signed-by={key}] http://example.org/debian bookworm main\n"
        path = self.file("mine.list", text.encode())
        with self.assertRaises(debian_root.RootError) as refused:
            debian_root.Archive(path).sources()
        self.assertIn("--archive-key", str(refused.exception))
        asked = debian_root.Archive(path, key)
        self.assertEqual(asked.sources(), [path])
        self.assertEqual(asked.keyring(), [f"--keyring={key}"])
        self.assertIn(f"signed by the key {key}, not Debian's archive keys", asked.named())
        # Another key than the one asked for is still refused.
        with self.assertRaises(debian_root.RootError):
            debian_root.Archive(path, self.file("keys/other.gpg", b"another")).sources()
        # Without one, only Debian's keyring vouches.
        self.assertEqual(debian_root.Archive(path.replace("mine", "x")).keyring(),
                         [f"--keyring={DEBIAN_KEYRING}"] if os.path.isfile(DEBIAN_KEYRING) else [])

    def test_an_address_gives_a_debian_12_systems_suites(self):
        self.assertEqual(debian_root.Archive("http://mirror.example/debian/").sources(), [
            "deb http://mirror.example/debian bookworm main",
            "deb http://mirror.example/debian bookworm-updates main",
            "deb http://mirror.example/debian-security bookworm-security main"])
        self.assertEqual(debian_root.Archive("https://mirror.example/pub/deb").sources(), [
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
        self.fields = (f"Version: 1:2.10-3\nArchitecture: amd64\nSize: {len(self.genuine)}\n"
                       f"SHA256: {hashlib.sha256(self.genuine).hexdigest()}\n"
                       "Filename: pool/main/h/hello/hello_2.10-3_amd64.deb\n")
        self.root = os.path.join(self.folder, "root with a blank")
        self.standard = f"Package: hello\n{self.fields}\nPackage: other\nVersion: 1.0\n".encode()
        self.index(self.standard)
        self.name = "hello_1%3a2.10-3_amd64.deb"

    def index(self, data):
        self.file("root with a blank/var/lib/apt/lists/m_dists_bookworm_main_binary-amd64_Packages", data)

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
        fields = self.fields.encode()
        # The index as apt leaves it, or another: as text mode reads it.
        indexes = {
            "crlf": self.standard.replace(b"\n", b"\r\n"),
            "package last": b"Description: caf\xe9 \xff\n" + fields + b"Package: hello\n",
            "only a dependency": b"Package: other\nDepends: hello\n" + fields,
        }
        cases = [
            ("the archive's own bytes", dict(data=self.genuine), True, "1 package(s) verified", None),
            ("its size, another SHA-256", dict(data=bytes(altered)), False, "is not the archive's", None),
            ("another size", dict(data=self.genuine + b"x"), False, "0 package(s) verified", None),
            ("a sparse file of 1 GiB, unread", dict(size=1 << 30), False, "0 package(s) verified", None),
            ("a link to the genuine bytes elsewhere", dict(link_to=target), False, "0 package(s) verified", None),
            ("an index with CRLF line ends", dict(data=self.genuine), True, "1 package(s) verified", "crlf"),
            ("its stanza's Package field last, after bytes not UTF-8", dict(data=self.genuine), True,
             "1 package(s) verified", "package last"),
            ("the name only in another package's Depends", dict(data=self.genuine), False,
             "0 package(s) verified", "only a dependency"),
        ]
        for what, offer, used, fragment, index in cases:
            with self.subTest(what):
                subprocess.run(["rm", "-rf", os.path.join(self.folder, "offered"),
                                os.path.join(self.root, "var/cache")], check=True)
                self.index(indexes[index] if index else self.standard)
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
        precious = self.file("precious", b"the user's own")
        packages = os.path.join(self.folder, "kept", "packages")
        os.symlink(precious, os.path.join(packages, "planted.deb"))
        # A link at the very name a verified package takes, and at its partial name.
        os.symlink(precious, os.path.join(packages, "a_1_all.deb"))
        os.symlink(precious, os.path.join(packages, ".a_1_all.deb.partial"))
        verified = os.path.join(self.folder, "verified")
        os.makedirs(verified)
        self.file("verified/a_1_all.deb", b"a")
        kept.replace_with(verified)
        kept.close(failed=False)
        self.assertEqual(os.listdir(packages), ["a_1_all.deb"])
        self.assertFalse(os.path.islink(os.path.join(packages, "a_1_all.deb")))
        with open(os.path.join(packages, "a_1_all.deb"), "rb") as deb, open(precious, "rb") as kept_file:
            self.assertEqual((deb.read(), kept_file.read()), (b"a", b"the user's own"))

    def test_two_checks_on_one_folder_take_turns(self):
        path = os.path.join(self.folder, "kept")
        first = rebuild.Kept(path)
        second = subprocess.Popen(
            [sys.executable, "-I", "-c", "import sys; sys.path[:0] = [sys.argv[1]]; from check import rebuild; "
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
        probe = [sys.executable, "-I", "-c", "import os\ntry:\n    open('/dev/tty').close(); print('tty')\n"
                 "except OSError:\n    print('no-tty')\nprint(os.getsid(0), os.path.realpath('/proc/self/fd/0'))"]
        said = debian_root.run(probe).stdout.split()
        self.assertEqual(said[0], "no-tty")
        self.assertNotEqual(said[1], str(os.getsid(0)))
        self.assertEqual(said[2], "/dev/null")
        # The positive control: a command run plainly shares this session.
        plain = subprocess.run(probe, capture_output=True, text=True).stdout.split()
        self.assertEqual(plain[1], str(os.getsid(0)))


class Isolated(unittest.TestCase):
    """The namespaces the build runs in, tried on this system (without the
    root): no network, not even the loopback a server here listens on, and
    no other process to see."""

    def test_the_build_reaches_no_loopback_and_sees_no_process(self):
        import socket
        server = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(server.close)
        probe = [sys.executable, "-I", "-c", "import os, socket, sys\ntry:\n"
                 "    socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5).close(); print('reached')\n"
                 "except OSError:\n    print('unreachable')\n"
                 "print(os.getpid(), len([name for name in os.listdir('/proc') if name.isdigit()]))",
                 str(server.getsockname()[1])]
        # Unprivileged, the namespaces need a user namespace of their own.
        privilege = [] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user"]
        plain = subprocess.run(probe, capture_output=True, text=True).stdout.split()
        self.assertEqual(plain[0], "reached", "the positive control: plainly, the loopback is reached")
        self.assertGreater(int(plain[2]), 2)
        isolated = subprocess.run(privilege + debian_root.ISOLATED + probe, capture_output=True, text=True)
        self.assertEqual(isolated.stdout.split(), ["unreachable", "1", "1"], isolated.stderr)


# A check in a process of its own: it makes its folder, prints its path,
# runs a command there that leaves a sleep behind, and waits.
CHECK = """
import os, sys
sys.path[:0] = [sys.argv[1]]
from check import debian_root
from floor import refusals
refusals.stop_on_signals()
try:
    with debian_root.check_folder(sys.argv[2]) as folder:
        print(folder, flush=True)
        clone = os.path.join(folder, "check")
        os.makedirs(clone)
        debian_root.run(["sh", "-c", 'sleep 300 & echo $! > "$1"/sleeping; wait', "sh", folder],
                        hold=debian_root.holder(clone))
except refusals.Stopped as stopped:
    print("stopped", stopped.number, flush=True)
"""


class Stopped(Folder):
    """Nothing a check runs outlives it: a process left behind by a command
    is ended with it; a check stopped by a signal removes its folder; one
    killed with SIGKILL leaves its folder to the next check's sweep, and
    no process."""

    def start(self):
        check = subprocess.Popen([sys.executable, "-I", "-c", CHECK, os.path.join(SOURCE_DIR, "package"),
                                  self.folder], stdout=subprocess.PIPE, text=True)
        self.addCleanup(check.stdout.close)
        self.addCleanup(check.kill)
        folder = check.stdout.readline().strip()
        sleeping = os.path.join(folder, "sleeping")
        for _ in range(600):  # until the command has started its sleep
            if os.path.getsize(sleeping) if os.path.exists(sleeping) else 0:
                break
            check.poll()
            self.assertIsNone(check.returncode)
            os.sched_yield()
            subprocess.run(["sleep", "0.05"])
        with open(sleeping) as pid:
            sleep = int(pid.read())
        self.assertTrue(alive(sleep), "the positive control: the sleep runs")
        self.addCleanup(lambda: alive(sleep) and os.kill(sleep, 9))
        # A check that runs is never swept.
        self.assertEqual(debian_root.sweep([self.folder]), [])
        self.assertTrue(os.path.isdir(folder))
        return check, folder, sleep

    def test_a_process_a_command_leaves_ends_with_it(self):
        leaving = ["sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"]
        done = debian_root.run(leaving)
        self.assertFalse(alive(int(done.stdout)), "the sleep outlived its command")
        plain = subprocess.run(leaving, stdout=subprocess.PIPE, text=True)
        self.assertTrue(alive(int(plain.stdout)), "the positive control: plainly, the sleep lives on")
        os.kill(int(plain.stdout), 9)

    def test_signals_end_the_check_its_processes_and_its_folder(self):
        for number in (15, 2, 1):
            with self.subTest(signal=number):
                check, folder, sleep = self.start()
                os.kill(check.pid, number)
                self.assertEqual(check.stdout.read().split(), ["stopped", str(number)])
                self.assertEqual(check.wait(timeout=60), 0)
                self.assertFalse(alive(sleep), "the sleep outlived the stopped check")
                self.assertFalse(os.path.exists(folder), "the stopped check left its folder")

    def test_after_sigkill_no_process_is_left_and_the_next_check_removes_the_folder(self):
        check, folder, sleep = self.start()
        os.kill(check.pid, 9)
        check.wait(timeout=60)
        # The guard holds the folder until the last process of the check is gone.
        subprocess.run(["flock", "-w", "60", os.path.join(folder, ".owner"), "true"], check=True)
        self.assertFalse(alive(sleep), "the sleep outlived the killed check")
        self.assertTrue(os.path.isdir(folder), "the positive control: SIGKILL leaves the folder")
        self.assertEqual(debian_root.sweep([self.folder]), [folder])
        self.assertFalse(os.path.exists(folder))

    def test_the_sweep_takes_only_a_dead_checks_folder(self):
        elsewhere = self.file("elsewhere/qlookup-verify-x/.owner")
        self.file("qlookup-verify-no-owner/file")
        self.file("another-name/.owner")
        os.symlink(os.path.dirname(elsewhere), os.path.join(self.folder, "qlookup-verify-link"))
        dead = self.file("qlookup-verify-dead/.owner")
        self.assertEqual(debian_root.sweep([self.folder]), [os.path.dirname(dead)])
        self.assertEqual(sorted(os.listdir(self.folder)), ["another-name", "elsewhere", "qlookup-verify-link",
                                                           "qlookup-verify-no-owner"])
        self.assertTrue(os.path.exists(elsewhere))


if __name__ == "__main__":
    unittest.main(verbosity=2)
