#!/usr/bin/env python3
"""scripts/verify-release run in this process, its rebuild taken from CACHE
when an earlier row rebuilt the same: one commit with one engine, host,
signature and timestamp anchors packs one zip (release.reproducible shows
that the build does). For the rows about what a zip holds, whose verdict is
the comparison; the rows about where the check gets its source and how it
builds run the script itself, each with a build of its own.

    kept_rebuild.py CACHE SOURCE_DIR ZIP [verify-release's options]
"""
import hashlib
import os
import sys

cache, source_dir = sys.argv.pop(1), sys.argv.pop(1)
sys.path.insert(0, os.path.join(source_dir, "package"))
sys.dont_write_bytecode = True
from check import rebuild, signer, verify_release  # noqa: E402
from floor import refusals  # noqa: E402

built_afresh = rebuild.rebuild


def key(check):
    """What decides the rebuilt zip, hashed: the timestamp's anchors only
    count for a signed exe, as the build reads them only then."""
    readme = check.readme
    parts = [readme["commit"], readme["engine id"], readme["host"], check.der or b""]
    if check.der is not None:
        with open(signer.anchors_of(check.args.cafile, check.args.tsa_cafile)[1], "rb") as anchors:
            parts.append(anchors.read())
    digest = hashlib.sha256()
    for part in parts:
        part = part.encode() if isinstance(part, str) else part
        digest.update(len(part).to_bytes(8, "big") + part)
    return digest.hexdigest()


def kept(check, work, root=None):
    path = os.path.join(cache, key(check) + ".zip")
    if os.path.exists(path):
        print("kept_rebuild: the zip an earlier row rebuilt from the same commit, settings and signature")
        with open(path, "rb") as zipped:
            return zipped.read()
    made = built_afresh(check, work, root)
    os.makedirs(cache, exist_ok=True)
    with open(path + ".new", "wb") as out:
        out.write(made)
    os.replace(path + ".new", path)
    return made


rebuild.rebuild = kept
sys.stdout.reconfigure(errors="backslashreplace")
refusals.stop_on_signals()
sys.exit(verify_release.run(sys.argv[1:]))
