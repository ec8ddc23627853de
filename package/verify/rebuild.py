"""The release rebuilt from its commit: on this system, or in a Debian 12
root made afresh for the check (debian_root.py), with the zip's own
signature attached in place of a new one."""
import os
import shutil
import subprocess
import sys

import build_release
import debian_root
from refusals import CannotCheck, last_lines, shown, write_new

from verify.source import GIT, GIT_ENV


def checked(result, what):
    """result, or a refusal naming what failed and its last lines."""
    if result.returncode != 0:
        raise CannotCheck(f"{what} failed:", last_lines(result.stdout + result.stderr))
    return result


def run(command, what):
    return checked(subprocess.run(command, capture_output=True, text=True, env=GIT_ENV), what)


def prepare_root(readme, work, packages_dir, mirror):
    """The Debian 12 root to build in, made afresh in work for this check.
    With --root, the packages it is made from are kept there for the next
    check, which reuses only those whose SHA-256 is the archive's."""
    if os.geteuid() != 0:
        # The root's owner, a subordinate id, must reach it through this folder.
        os.chmod(work, 0o711)
    root = os.path.join(work, "debian-12-root")
    toolchain = readme["toolchain"]
    cache, made_folder = None, False
    if packages_dir:
        if os.path.lexists(packages_dir) and (os.path.islink(packages_dir) or not os.path.isdir(packages_dir)):
            raise CannotCheck(f"--root {shown(packages_dir)} is not a folder")
        made_folder = not os.path.exists(packages_dir)
        os.makedirs(packages_dir, exist_ok=True)
        marker = os.path.join(packages_dir, debian_root.MARKER)
        if os.listdir(packages_dir) and (os.path.islink(marker) or not os.path.isfile(marker)):
            # Never removed: it may be anything of the user's.
            raise CannotCheck(f"--root {shown(packages_dir)} holds files but no packages that verify-release "
                              "kept: give it a new or empty folder")
        cache = os.path.join(packages_dir, "packages")
        kept = len([name for name in os.listdir(cache) if name.endswith(".deb")]) if os.path.isdir(cache) else 0
        print(f"making a Debian 12 root with exactly {', '.join(debian_root.wanted(toolchain))}"
              + (f", from the {kept} packages kept in {shown(packages_dir)} each used only when its SHA-256 "
                 "is the archive's, and the rest downloaded" if kept else
                 f", its packages kept in {shown(packages_dir)}"))
    else:
        print(f"making a Debian 12 root in {shown(root)} with exactly {', '.join(debian_root.wanted(toolchain))}")
    try:
        fetched = debian_root.make(root, toolchain, mirror, cache)
        print(f"the root is made: apt fetched {fetched} package(s)"
              + (", the others were kept and verified" if cache else ""))
    except debian_root.RootError as error:
        if made_folder:  # this check's own, and nothing came of it
            shutil.rmtree(packages_dir, ignore_errors=True)
        raise CannotCheck(shown(str(error), 600))
    if packages_dir:
        with open(os.path.join(packages_dir, debian_root.MARKER), "w", encoding="utf-8") as marker:
            marker.write("packages that verify-release made a Debian 12 root from; each is used again "
                         "only when its SHA-256 is the archive's\n")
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


def rebuild(source, readme, der, work, trusted=(), root=None, tsa_anchors=""):
    """The release zip that the commit makes, with this signature on it;
    its README.txt calls it timestamped as the check does, against
    tsa_anchors."""
    clone = clone_commit(source, readme["commit"], work, trusted)
    with open(os.path.join(clone, "package", "make_zip.py"), encoding="utf-8") as packer:
        if der is not None and "--attach-signature" not in packer.read():
            raise CannotCheck(f"commit {readme['commit']} packs its release without a way to attach "
                              "a signature: check it with that commit's own scripts/verify-release")
    if root is None:
        tree, signature_file, python = clone, os.path.join(work, "signature.p7"), sys.executable
        env = build_release.release_env(GIT_ENV, "QLOOKUP_SIGN_PIN")

        def build_step(command):
            return subprocess.run(command, capture_output=True, text=True, env=env)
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
    # Every setting that decides the package, each time.
    settings = [f"-DQLOOKUP_ENGINE_ID={readme['engine id']}", f"-DQLOOKUP_SEARCH_HOST={readme['host']}",
                "-DQLOOKUP_SIGN_KEY=", "-DQLOOKUP_SIGN_CAFILE=", "-DQLOOKUP_SIGN_ATTACH="]
    if der is not None:
        anchors_file = f"{debian_root.INSIDE}/attach-anchors.pem" if root else os.path.join(work, "anchors.pem")
        with open(tsa_anchors, "rb") as bundle:
            anchors = bundle.read()
        if root is None:
            write_new(signature_file, der)
            write_new(anchors_file, anchors)
        else:
            debian_root.write_file(root, signature_file.lstrip("/"), der)
            debian_root.write_file(root, anchors_file.lstrip("/"), anchors)
        settings[-2:] = [f"-DQLOOKUP_SIGN_CAFILE={anchors_file}", f"-DQLOOKUP_SIGN_ATTACH={signature_file}"]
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
