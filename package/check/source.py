"""The source a release is rebuilt from: git run with nothing of the
caller's environment, the refs the user vouches for, the commit README.txt
names on one of them; and the kept folder, where what a check made is left
(output only: nothing in it is read again)."""
import os
import shutil
import subprocess

from floor.refusals import MAX_PROBLEMS, CannotCheck, bad_zip, shown

# Only main: release tags are made on it (scripts/release), and a fork's tags
# land in refs/tags/ too once fetched.
TRUSTED_REFS = ("refs/heads/main",)
# git as this check runs it: nothing of the caller's git environment (GIT_DIR,
# GIT_WORK_TREE, ...), no replace refs, no grafts, no hooks.
GIT_ENV = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
GIT_ENV.update(GIT_NO_REPLACE_OBJECTS="1", GIT_GRAFT_FILE=os.devnull, GIT_CONFIG_NOSYSTEM="1",
               GIT_TERMINAL_PROMPT="0")
GIT = ["git", "--no-replace-objects", "-c", f"core.hooksPath={os.devnull}"]


def git(source, *arguments):
    return subprocess.run([*GIT, "-C", source, *arguments], capture_output=True, text=True, env=GIT_ENV)


def check_trust(source, trusted):
    """--trust names exact refs; one that is no ref of the source is an error."""
    for ref in trusted:
        if not ref.startswith("refs/") or \
                git(source, "show-ref", "--verify", "--quiet", "--", ref).returncode != 0:
            raise CannotCheck(f"--trust {shown(ref)} names no ref of {shown(source)}: give a full ref "
                              "name, such as refs/heads/NAME or refs/tags/NAME")


def check_commit(source, commit, trusted):
    """The commit must be on a ref the user vouches for."""
    if git(source, "cat-file", "-e", commit + "^{commit}").returncode != 0:
        raise bad_zip(f"commit {commit} is not in {shown(source)}: fetch the branch it was released "
                      "from first")
    for ref in (*TRUSTED_REFS, *trusted):
        if git(source, "show-ref", "--verify", "--quiet", "--", ref).returncode != 0:
            continue
        if git(source, "merge-base", "--is-ancestor", commit, ref).returncode == 0:
            print(f"commit {commit} is on {ref}")
            return
    holders = git(source, "for-each-ref", "--contains", commit, "--format=%(refname)").stdout.split()
    vouched = ", ".join(list(TRUSTED_REFS) + [shown(ref) for ref in trusted])
    named = ", ".join(shown(ref) for ref in holders[:MAX_PROBLEMS]) + \
        (f" and {len(holders) - MAX_PROBLEMS} more" if len(holders) > MAX_PROBLEMS else "")
    raise bad_zip(
        f"commit {commit} is on no ref you vouch for ({vouched}), so it is not built: "
        + (f"only {named} hold{'s' if len(holders) == 1 else ''} it"
           if holders else "no branch or tag holds it (a dangling commit)")
        + "; if you trust it, name its ref with --trust")


def leave_in(work, keep):
    """What this check made, left in the kept folder for a look, each name
    replacing what stood there (a link is removed, never written through)."""
    for name in sorted(os.listdir(work)):
        target = os.path.join(keep, name)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        elif os.path.lexists(target):
            os.unlink(target)
        shutil.move(os.path.join(work, name), target)
