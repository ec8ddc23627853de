"""The release rebuilt from its commit: on this system, or in a Debian 12
root made afresh for the check (debian_root.py), with the zip's own
signature attached in place of a new one."""
import contextlib
import fcntl
import os
import shutil
import stat
import subprocess
import sys

from floor import build_release
from check import debian_root, signer
from floor.refusals import CannotCheck, last_lines, shown, write_new

from check.source import GIT, GIT_ENV


def checked(result, what):
    """result, or a refusal naming what failed and its last lines."""
    if result.returncode != 0:
        raise CannotCheck(f"{what} failed:", last_lines(result.stdout + result.stderr))
    return result


def run(command, what):
    return checked(subprocess.run(command, capture_output=True, text=True, env=GIT_ENV), what)


def _open_folder(name, dir_fd=None, make=False):
    """A folder's descriptor, never through a link at its name."""
    if make:
        try:
            os.mkdir(name, 0o700, dir_fd=dir_fd)
        except FileExistsError:
            pass
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dir_fd)


class Kept:
    """--root DIR, for one check at a time: its packages/ and marker opened
    through descriptors, every name in it a plain file or folder this check
    made, none followed through a link."""

    def __init__(self, path):
        self.path = path
        try:
            made = not os.path.lexists(path)
            os.makedirs(path, exist_ok=True)
            self.fd = _open_folder(path)
        except OSError as error:
            raise CannotCheck(f"--root {shown(path)} is not a folder this check can use: {error.strerror}")
        self.made = made
        try:
            lock = os.open(".lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600, dir_fd=self.fd)
        except OSError as error:
            raise CannotCheck(f"--root {shown(path)}: its lock file cannot be opened: {error.strerror}")
        self.lock = os.fdopen(lock, "r+")
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"waiting for another check that uses --root {shown(path)}", flush=True)
            fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            names = set(os.listdir(self.fd)) - {".lock"}
            if names and not self._is_file(debian_root.MARKER):
                # Never removed: it may be anything of the user's.
                raise CannotCheck(f"--root {shown(path)} holds files but no packages that verify-release "
                                  "kept: give it a new or empty folder")
            if not names:
                self._write_marker()
            try:
                self.packages = _open_folder("packages", self.fd, make=True)
            except OSError as error:
                raise CannotCheck(f"--root {shown(path)}: its packages folder is not a plain folder: "
                                  f"{error.strerror}")
        except BaseException:
            os.close(self.fd)
            self.lock.close()
            raise

    def _write_marker(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(debian_root.MARKER, dir_fd=self.fd)
        descriptor = os.open(debian_root.MARKER, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644,
                             dir_fd=self.fd)
        with os.fdopen(descriptor, "w", encoding="utf-8") as marker:
            marker.write("packages that verify-release made a Debian 12 root from; each is used again "
                         "only when its SHA-256 is the archive's\n")

    def _is_file(self, name, dir_fd=None):
        try:
            return stat.S_ISREG(os.stat(name, dir_fd=dir_fd or self.fd, follow_symlinks=False).st_mode)
        except OSError:
            return False

    def debs(self):
        return sorted(name for name in os.listdir(self.packages)
                      if name.endswith(".deb") and self._is_file(name, self.packages))

    def offer(self, folder):
        """Copies of the kept .deb files, each within a bound, in folder
        (this check's own): nothing of DIR is handed to the root itself."""
        os.makedirs(folder)
        os.chmod(folder, 0o755)  # the root's owner reads it in unshare mode
        for name in self.debs():
            try:
                descriptor = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=self.packages)
            except OSError:
                continue
            with os.fdopen(descriptor, "rb") as deb:
                if not stat.S_ISREG(os.fstat(deb.fileno()).st_mode) or os.fstat(deb.fileno()).st_size > MAX_DEB:
                    continue
                with open(os.path.join(folder, name), "wb") as out:
                    shutil.copyfileobj(deb, out)
                os.chmod(os.path.join(folder, name), 0o644)

    def replace_with(self, folder):
        """The kept packages become exactly folder's (verified) ones."""
        wanted = set(os.listdir(folder))
        for name in sorted(wanted):
            if not name.endswith(".deb"):
                continue
            partial = f".{name}.partial"
            with contextlib.suppress(FileNotFoundError):
                os.unlink(partial, dir_fd=self.packages)
            descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644,
                                 dir_fd=self.packages)
            with os.fdopen(descriptor, "wb") as out, open(os.path.join(folder, name), "rb") as deb:
                shutil.copyfileobj(deb, out)
            os.replace(partial, name, src_dir_fd=self.packages, dst_dir_fd=self.packages)
        for name in os.listdir(self.packages):
            if name not in wanted:
                os.unlink(name, dir_fd=self.packages)  # a link is removed itself, never followed
        self._write_marker()

    def close(self, failed):
        if failed and self.made:  # this check's own, and nothing came of it
            shutil.rmtree(self.path, ignore_errors=True)
        for descriptor in (self.packages, self.fd):
            os.close(descriptor)
        self.lock.close()


MAX_DEB = 512 << 20  # far more than any package of the toolchain's root


def prepare_root(check, work):
    """The Debian 12 root to build in, made afresh in work for this check.
    With --root, the packages it is made from are kept there for the next
    check, which reuses only those whose SHA-256 is the archive's."""
    if os.geteuid() != 0:
        # The root's owner, a subordinate id, must reach it through this folder.
        os.chmod(work, 0o711)
    root = os.path.join(work, "debian-12-root")
    packages_dir = check.args.root
    archive = check.archive
    toolchain = check.readme["toolchain"]
    wanted = ", ".join(debian_root.wanted(toolchain))
    try:
        named = archive.named()
    except debian_root.RootError as error:
        raise CannotCheck(shown(str(error), 600))
    kept = Kept(packages_dir) if packages_dir else None
    failed = True
    try:
        offered = kept_new = None
        if kept:
            count = len(kept.debs())
            print(f"making a Debian 12 root with exactly {wanted}"
                  + (f", from the {count} packages kept in {shown(packages_dir)} each used only when its SHA-256 "
                     "is the archive's, and the rest downloaded" if count else
                     f", its packages kept in {shown(packages_dir)}"))
            offered, kept_new = os.path.join(work, "offered"), os.path.join(work, "kept")
            kept.offer(offered)
            os.makedirs(kept_new)
        else:
            print(f"making a Debian 12 root in {shown(root)} with exactly {wanted}")
        print(f"  from {shown(named, 600)}")
        try:
            fetched = debian_root.make(root, toolchain, archive, offered, kept_new)
        except debian_root.RootError as error:
            raise CannotCheck(shown(str(error), 600))
        print("the root is made" + (f": apt fetched {fetched} package(s), the others were kept and verified"
                                    if kept else ""))
        if kept:
            kept.replace_with(kept_new)
        failed = False
    finally:
        if kept:
            kept.close(failed)
    problem = debian_root.check(root, toolchain)
    if problem is not None:
        raise CannotCheck(f"the Debian 12 root just made does not check out: {shown(problem)}")
    return root


def clone_commit(source, commit, work, trusted=()):
    """A clone of source in work with commit checked out, and no tags but
    the refs named with --trust (where the commit may be when not on a
    branch)."""
    clone = os.path.join(work, "qlookup")  # work is this check's own, new folder
    run([*GIT, "clone", "--quiet", "--no-checkout", "--no-tags", "--no-hardlinks", "--", source, clone],
        f"cloning {shown(source)}")
    for number, ref in enumerate(trusted):
        run([*GIT, "-C", clone, "fetch", "--quiet", "--no-tags", source, f"+{ref}:refs/trusted/{number}"],
            f"fetching {shown(ref)} from {shown(source)}")
    run([*GIT, "-C", clone, "checkout", "--quiet", "--force", "--detach", commit], "checking out the commit")
    return clone


def build_settings(readme, der, tsa_anchors, work, root, signature_file):
    """Every setting that decides the package, each time: the zip's
    engine and host, no key, and its signature (when signed) to attach,
    with the timestamp's anchors for README.txt's claim, written where the
    build reads them."""
    settings = [f"-DQLOOKUP_ENGINE_ID={readme['engine id']}", f"-DQLOOKUP_SEARCH_HOST={readme['host']}",
                "-DQLOOKUP_SIGN_KEY=", "-DQLOOKUP_SIGN_CAFILE=", "-DQLOOKUP_SIGN_ATTACH="]
    if der is None:
        return settings
    anchors_file = f"{debian_root.INSIDE}/attach-anchors.pem" if root else os.path.join(work, "anchors.pem")
    with open(tsa_anchors, "rb") as bundle:
        anchors = bundle.read()
    if root is None:
        write_new(signature_file, der)
        write_new(anchors_file, anchors)
    else:
        debian_root.write_file(root, signature_file.lstrip("/"), der)
        debian_root.write_file(root, anchors_file.lstrip("/"), anchors)
    return settings[:-2] + [f"-DQLOOKUP_SIGN_CAFILE={anchors_file}", f"-DQLOOKUP_SIGN_ATTACH={signature_file}"]


def rebuild(check, work, root=None):
    """The release zip that the commit makes, with this signature on it;
    its README.txt calls it timestamped as the check does, against the
    timestamp's anchors."""
    clone = clone_commit(check.args.source, check.readme["commit"], work, check.args.trust)
    return build_clone(check, clone, work, root)


def build_clone(check, clone, work, root=None):
    """The package target of the checked-out clone, here or in the root."""
    readme, der = check.readme, check.der
    tsa_anchors = signer.anchors_of(check.args.cafile, check.args.tsa_cafile)[1]
    # Where the commit's packer is: in its room, or (an older commit) in package/ itself.
    packer_path = next((path for path in (os.path.join(clone, "package", "pack", "make_zip.py"),
                                          os.path.join(clone, "package", "make_zip.py")) if os.path.isfile(path)),
                       os.path.join(clone, "package", "pack", "make_zip.py"))
    with open(packer_path, encoding="utf-8") as packer:
        if der is not None and "--attach-signature" not in packer.read():
            raise CannotCheck(f"commit {readme['commit']} packs its release without a way to attach "
                              "a signature: check it with that commit's own scripts/verify-release")
    if root is None:
        tree, signature_file, python = clone, os.path.join(work, "signature.p7"), sys.executable
        env = build_release.release_env(GIT_ENV, "QLOOKUP_SIGN_PIN")

        def build_step(command):
            return debian_root.run(command, env=env, hold=debian_root.holder(work))
        where = shown(clone)
    else:
        # The checked-out tree, history and all (README.txt names its commit),
        # copied into the root afresh; its build reaches no network.
        try:
            tree = debian_root.copy_in(root, clone)
        except debian_root.RootError as error:
            raise CannotCheck(str(error))
        signature_file, python = f"{debian_root.INSIDE}/signature.p7", "/usr/bin/python3"

        def build_step(command):
            return debian_root.inside(root, command)
        where = f"a Debian 12 root ({shown(root)}), as nobody, isolated, with no network"
    settings = build_settings(readme, der, tsa_anchors, work, root, signature_file)
    build = f"{tree}/build/win32"
    print(f"building commit {readme['commit'][:12]} for i686 in {where}")

    def configure(*values):
        checked(build_step(build_release.configure_command(tree, build, python, values)), "configuring the build")
    package = build_release.package_command(build)
    configure(*settings)
    packed = build_step(package)
    if packed.returncode != 0 and der is not None and "not this file's" in packed.stdout + packed.stderr:
        # The commit builds another qlookup.exe than the one the signature
        # was made over: packed unsigned, the comparison says where.
        print("the zip's signature is not of the qlookup.exe this commit builds; packing it unsigned "
              "to show where they differ")
        configure(*settings[:-1], "-DQLOOKUP_SIGN_ATTACH=")
        packed = build_step(package)
    checked(packed, "building and packing the release")
    made = build_release.made_zip(build if root is None else os.path.join(root, build.lstrip("/")))
    if not made:
        raise CannotCheck(f"the build of commit {readme['commit']} made no release zip")
    with open(made, "rb") as rebuilt:
        return rebuilt.read()
