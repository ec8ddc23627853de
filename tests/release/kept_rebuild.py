#!/usr/bin/env python3
"""scripts/verify-release run in this process, its build taken from CACHE
when an earlier row built the same: one tree with one engine, host,
signature and timestamp anchors packs one zip (release.reproducible shows
that the build does). Where only the signature or its anchors differ, the
package target runs again in the build an earlier row made of that tree
with that engine and host, whose qlookup.exe they do not change. The check
clones the commit as ever; only the build of the clone is reused. For the
rows whose verdict is the comparison or where the source comes from; the
rows about the build itself (the shell's environment, two checks at once)
run the script, each with a build of its own.

    kept_rebuild.py CACHE SOURCE_DIR ZIP [verify-release's options]
"""
import hashlib
import os
import subprocess
import sys

cache, source_dir = sys.argv.pop(1), sys.argv.pop(1)
sys.path.insert(0, os.path.join(source_dir, "package"))
sys.dont_write_bytecode = True
from check import rebuild, verify_release  # noqa: E402

built_afresh = rebuild.build_clone


def hashed(*parts):
    digest = hashlib.sha256()
    for part in parts:
        part = part.encode() if isinstance(part, str) else part
        digest.update(len(part).to_bytes(8, "big") + part)
    return digest.hexdigest()


def tree_of(clone):
    return subprocess.run(["git", "-C", clone, "rev-parse", "HEAD^{tree}"], capture_output=True, text=True,
                          check=True).stdout.strip()


def key(check, tree):
    """What decides the built zip, hashed: the clone's tree, the settings
    and the signature; and for a signed exe, whether its timestamp counts
    against the anchors the build is given, which is all the build reads
    of them (README.txt's "timestamped"): the check has just worked that
    out with the same anchors and, for the same tree, the same code."""
    readme = check.readme
    parts = [tree, readme["engine id"], readme["host"], check.der or b""]
    if check.der is not None:
        parts.append(str(bool(check.facts["timestamped"])))
    return hashed(*parts)


def kept_tree(check, clone, tree):
    """A copy of the clone, kept for the next rows of its tree, engine and
    host, which their builds share: the first one compiles it."""
    readme = check.readme
    kept_clone = os.path.join(cache, "tree-" + hashed(tree, readme["engine id"], readme["host"]))
    if os.path.isdir(kept_clone):
        print("kept_rebuild: packing again in the build an earlier row made of the same tree, engine and host")
    else:
        subprocess.run(["rm", "-rf", kept_clone + ".new"], check=True)
        subprocess.run(["cp", "-a", clone, kept_clone + ".new"], check=True)
        os.replace(kept_clone + ".new", kept_clone)
    return kept_clone


def kept(check, clone, work, root=None):
    os.makedirs(cache, exist_ok=True)
    tree = tree_of(clone)
    path = os.path.join(cache, key(check, tree) + ".zip")
    if os.path.exists(path):
        print("kept_rebuild: the zip an earlier row built from the same tree, settings and signature")
        with open(path, "rb") as zipped:
            return zipped.read()
    made = built_afresh(check, kept_tree(check, clone, tree) if root is None else clone, work, root)
    with open(path + ".new", "wb") as out:
        out.write(made)
    os.replace(path + ".new", path)
    return made


rebuild.build_clone = kept
sys.exit(verify_release.cli(sys.argv[1:]))
