#!/usr/bin/env python3
"""Makes the publishable set of the commit at HEAD (scripts/release).

    release.py [--unsigned]

From the settings that `cmake --preset win32 -D...` left in build/win32 of
this checkout, in this order, each refusing with one line that says what to
do and leaving no tag and no dist/<version>/:

1. The tree has no changes and no untracked files, and HEAD is on main.
2. The settings: a real engine id, QLOOKUP_RELEASE_URL, QLOOKUP_HOMEPAGE,
   and a signing key (an unsigned release only with --unsigned).
3. A tag v<version> that exists points at HEAD; dist/<version>/ is not there.
4. The package target of a fresh clone of HEAD (nothing of the working tree
   gets in), the set written into a folder of its own beside dist/<version>,
   and scripts/verify-release run on the zip (with --cafile when
   QLOOKUP_SIGN_CAFILE is set), which must pass.
5. Only then the set is moved into dist/<version>/ and the annotated tag
   v<version> is made at HEAD. Nothing is pushed.

The PIN comes from QLOOKUP_SIGN_PIN, as for the package target.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import release_set

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIGNING = ("QLOOKUP_SIGN_KEY", "QLOOKUP_SIGN_PKCS11_MODULE", "QLOOKUP_SIGN_CERTS",
           "QLOOKUP_SIGN_CAFILE", "QLOOKUP_SIGN_TIMESTAMP_URL")
SETTINGS = ("QLOOKUP_ENGINE_ID", "QLOOKUP_SEARCH_HOST", "QLOOKUP_RELEASE_URL", "QLOOKUP_HOMEPAGE")
PLACEHOLDER = "quorvane-placeholder-0000000%3A0000000000"
CONFIGURE = ("cmake --preset win32 -DQLOOKUP_ENGINE_ID=<your engine id> "
             "-DQLOOKUP_RELEASE_URL=https://github.com/<owner>/qlookup/releases/download/v{version}/ "
             "-DQLOOKUP_HOMEPAGE=https://github.com/<owner>/qlookup")
# git as the user has it, less what would point it at another repository.
GIT_ENV = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}


class Refused(Exception):
    pass


def git(*arguments, cwd=ROOT):
    return subprocess.run(["git", "-C", cwd, *arguments], capture_output=True, text=True, env=GIT_ENV)


def run(command, what, env=None):
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        tail = "\n".join((result.stdout + result.stderr).strip().splitlines()[-12:])
        raise Refused(f"{what} failed; no tag and no set were made:\n{tail}")
    return result


def check_tree():
    if git("rev-parse", "--show-toplevel").stdout.strip() != os.path.realpath(ROOT):
        raise Refused(f"{ROOT} is not a git checkout: release from a clone of qlookup")
    status = git("status", "--porcelain", "--untracked-files=all").stdout
    if status.strip():
        first = status.splitlines()[0][3:]
        raise Refused(f"the tree has changes or untracked files ({first} and "
                      f"{len(status.splitlines()) - 1} more): commit or remove them, then release")
    head = git("rev-parse", "--verify", "HEAD^{commit}").stdout.strip()
    if not head:
        raise Refused("the checkout has no commit to release")
    if git("merge-base", "--is-ancestor", head, "refs/heads/main").returncode != 0:
        raise Refused(f"HEAD ({head[:12]}) is not on main: releases are made from main; "
                      "merge it, then release from main")
    return head


def read_cache(build):
    cache = os.path.join(build, "CMakeCache.txt")
    if not os.path.isfile(cache):
        raise Refused(f"{build} is not configured: {CONFIGURE}")
    values = {}
    with open(cache, encoding="utf-8") as text:
        for line in text:
            found = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if found:
                values[found.group(1)] = found.group(2)
    return values


def check_settings(cache, unsigned):
    engine_id = cache.get("QLOOKUP_ENGINE_ID", "")
    if not engine_id or engine_id.replace(":", "%3A") == PLACEHOLDER:
        raise Refused("build/win32 has the placeholder engine id, which searches nowhere: "
                      "configure your own, cmake --preset win32 -DQLOOKUP_ENGINE_ID=<your engine id>")
    for variable, example in (("QLOOKUP_RELEASE_URL",
                               "https://github.com/<owner>/qlookup/releases/download/v{version}/"),
                              ("QLOOKUP_HOMEPAGE", "https://github.com/<owner>/qlookup")):
        if not cache.get(variable):
            raise Refused(f"{variable} is not set: cmake --preset win32 -D{variable}={example}")
    # The configure step's own checks, on what the cache holds now.
    result = subprocess.run(
        ["cmake", f"-DHOST={cache.get('QLOOKUP_SEARCH_HOST', '')}", f"-DENGINE_ID={engine_id}",
         f"-DRELEASE_URL={cache['QLOOKUP_RELEASE_URL']}", f"-DHOMEPAGE={cache['QLOOKUP_HOMEPAGE']}",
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
    text = git("show", f"{head}:CMakeLists.txt").stdout
    found = re.search(r"project\(qlookup VERSION ([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not found:
        raise Refused("CMakeLists.txt at HEAD names no project(qlookup VERSION X.Y.Z)")
    return found.group(1)


def check_tag(head, version):
    tag = f"v{version}"
    if git("rev-parse", "-q", "--verify", f"refs/tags/{tag}").returncode != 0:
        return False
    tagged = git("rev-parse", "--verify", f"refs/tags/{tag}^{{commit}}").stdout.strip()
    if tagged != head:
        raise Refused(f"the tag {tag} exists and points at {tagged[:12]}, not at HEAD "
                      f"({head[:12]}): raise the version in CMakeLists.txt, or release {tag}'s commit")
    return True


def build_package(head, cache, work):
    clone = os.path.join(work, "qlookup")
    run(["git", "clone", "--quiet", "--no-checkout", "--no-hardlinks", ROOT, clone], "cloning HEAD")
    run(["git", "-C", clone, "-c", "core.hooksPath=/dev/null", "checkout", "--quiet", "--detach",
         head], "checking out HEAD")
    build = os.path.join(clone, "build", "win32")
    settings = [f"-D{name}={cache.get(name, '')}" for name in SETTINGS + SIGNING]
    # The release's time is its commit's, whatever this shell says.
    env = {key: value for key, value in GIT_ENV.items() if key != "SOURCE_DATE_EPOCH"}
    print(f"release: building commit {head[:12]} from a fresh clone")
    run(["cmake", "-S", clone, "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={clone}/cmake/mingw-i686.cmake",
         "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DQLOOKUP_BUILD_TESTS=OFF", "-DQLOOKUP_SIGN_ATTACH=",
         f"-DPython3_EXECUTABLE={sys.executable}", *settings], "configuring the build", env=env)
    made = run(["cmake", "--build", build, "--target", "package", "-j", str(os.cpu_count() or 1)],
               "building and packing the release", env=env)
    for line in made.stdout.splitlines():
        if line.startswith("make_zip.py:"):
            print("release: " + line.split(":", 1)[1].strip())
    return clone, build


def write_set(files, folder):
    for name, data in files.items():
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)


def main():
    parser = argparse.ArgumentParser(description="Makes the publishable set of HEAD in dist/<version>/.")
    parser.add_argument("--unsigned", action="store_true",
                        help="release without a signature (Windows then names no publisher)")
    args = parser.parse_args()
    os.umask(0o022)  # the set's files readable by all, whatever this shell's umask

    head = check_tree()
    cache = read_cache(os.path.join(ROOT, "build", "win32"))
    check_settings(cache, args.unsigned)
    version = head_version(head)
    tagged = check_tag(head, version)
    dist = os.path.join(ROOT, "dist")
    target = os.path.join(dist, version)
    if os.path.lexists(target):
        raise Refused(f"{target} exists already: remove it to make the set again")
    if args.unsigned:
        print("release: WARNING: this release is NOT SIGNED. Windows will name no publisher, "
              "SmartScreen will warn every user, and publisher rules cannot allow it.")

    made_dist = not os.path.isdir(dist)
    os.makedirs(dist, exist_ok=True)
    stage = tempfile.mkdtemp(prefix=f".{version}-", dir=dist)
    try:
        with tempfile.TemporaryDirectory(prefix="qlookup-release-") as work:
            clone, build = build_package(head, cache, work)
            with open(os.path.join(build, release_set.zip_name(version)), "rb") as packed:
                zip_bytes = packed.read()
            with open(os.path.join(build, "qlookup.map"), encoding="utf-8") as link_map:
                map_text = link_map.read()
            with open(os.path.join(clone, "res", "qlookup.rc"), encoding="utf-8") as rc:
                rc_text = rc.read()
            commit_time = int(git("log", "-1", "--format=%ct", head).stdout.strip())
            settings = {"version": version, "release_url": cache["QLOOKUP_RELEASE_URL"],
                        "homepage": cache["QLOOKUP_HOMEPAGE"]}
            try:
                facts = release_set.release_facts(
                    zip_bytes, map_text, os.path.join(clone, "package", "linked-components.tsv"),
                    settings, head, commit_time, rc_text)
            except (release_set.ReleaseError, release_set.notices.NoticeError) as error:
                raise Refused(f"{error}; no tag and no set were made")
            files = release_set.release_files(facts, zip_bytes)
        write_set(files, stage)
        verify = [os.path.join(ROOT, "scripts", "verify-release"),
                  os.path.join(stage, facts["zip"]), "--source", ROOT]
        if cache.get("QLOOKUP_SIGN_CAFILE"):
            verify += ["--cafile", cache["QLOOKUP_SIGN_CAFILE"]]
        print(f"release: checking {facts['zip']} with scripts/verify-release")
        checked = subprocess.run(verify, capture_output=True, text=True, env=GIT_ENV)
        if checked.returncode != 0:
            tail = "\n".join((checked.stdout + checked.stderr).strip().splitlines()[-8:])
            raise Refused(f"scripts/verify-release refused the zip (exit {checked.returncode}); "
                          f"no tag and no set were made:\n{tail}")
        for line in checked.stdout.splitlines():
            if line.startswith(("signature:", "verify-release:")):
                print(f"release: {line}")
        os.rename(stage, target)
        if not tagged:
            made = git("tag", "-a", f"v{version}", "-m", f"qlookup {version}", head)
            if made.returncode != 0:
                shutil.rmtree(target)
                raise Refused(f"git could not make the tag v{version} ({made.stderr.strip()}); "
                              "no set was left")
    except BaseException:
        shutil.rmtree(stage, ignore_errors=True)
        if made_dist and not os.listdir(dist):
            os.rmdir(dist)
        raise

    shown = os.path.relpath(target, os.getcwd())
    winget = os.path.dirname(next(name for name in files if name.startswith("manifests/")))
    print(f"release: qlookup {version}, commit {head}, in {shown}/"
          + (" (UNSIGNED)" if args.unsigned else ""))
    print(f"  SHA-256 {facts['zip sha256']}  {facts['zip']}")
    print(f"  upload to {facts['folder']}: {facts['zip']}, {release_set.sums_name(version)}, "
          f"{release_set.sbom_name(version)}")
    print(f"  publish the tag: git push origin v{version}")
    print(f"  winget: copy {shown}/{winget}/ into a clone of winget-pkgs at the same path, "
          "run winget validate on it on Windows, and open a pull request")
    print(f"  Scoop: put {shown}/scoop/qlookup.json into your bucket's bucket/ folder and commit it")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Refused as refusal:
        print(f"release: {refusal}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
