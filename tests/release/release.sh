#!/usr/bin/env bash
# scripts/release from start to end, unsigned, on a repository made here
# from the tree as it stands (committed on main at a fixed time):
# - refusals through the script, as a table: its message, its exit code, no
#   tag v<version> (or the one that was there, unmoved) and no dist/<version>/
#   left (the others, before the build, are release_checks_test.py's);
# - a planted byte-code cache takes no part;
# - two releases from two clones in different folders, time zones, locales
#   and umasks: the same files, byte for byte, each tagged v<version> at HEAD;
# - the set read back as winget, Scoop and SPDX readers read it
#   (release_set_check.py).
#
#   release.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tree.sh"
ENGINE_ID=b1bd162924030a980
RELEASE_URL='https://github.com/quorvane/qlookup/releases/download/v{version}/'
HOMEPAGE=https://github.com/quorvane/qlookup
work=$(mktemp -d /tmp/qlookup-release-XXXXXX)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH QLOOKUP_SIGN_PIN

passed=0 failed=0
ok() { echo "ok    $1"; passed=$((passed + 1)); }
bad() { echo "FAIL  $1"; failed=$((failed + 1)); }

GIT_AUTHOR_DATE=2026-03-01T12:00:00Z GIT_COMMITTER_DATE=2026-03-01T12:00:00Z \
  tree_repository "$source_dir" "$work/origin"
version=$(sed -n 's/^project(qlookup VERSION \([0-9.]*\).*/\1/p' "$work/origin/CMakeLists.txt")
[ -n "$version" ] || { echo "FAIL: no version in CMakeLists.txt" >&2; exit 1; }

# A clone of origin, configured as a maintainer would (tests off: only the
# cache is read), with the settings given.
clone() {
  local dir=$1
  shift
  git clone -q "$work/origin" "$dir"
  git -C "$dir" config user.name qlookup
  git -C "$dir" config user.email qlookup@example.invalid
  cmake -S "$dir" -B "$dir/build/win32" -DCMAKE_TOOLCHAIN_FILE="$dir/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF "$@" >/dev/null
}
configured() { clone "$1" "-DQLOOKUP_ENGINE_ID=$ENGINE_ID" "-DQLOOKUP_RELEASE_URL=$RELEASE_URL" \
                 "-DQLOOKUP_HOMEPAGE=$HOMEPAGE" "${@:2}"; }

# Two refusals through the script itself;
# every other refusal before the build is release_checks_test.py's, in-process.
# name | what is done to a configured clone ($dir) | arguments | a fragment of the refusal [| exit code]
refusals=(
  "untracked|touch \"\$dir/notes.txt\"|--unsigned|untracked files (notes.txt"
  "unknown_option|true|--unsigned --bogus|unrecognized arguments: --bogus (usage: scripts/release|2"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r name action arguments fragment code <<<"$row"
  code=${code:-1}
  dir="$work/refusal-$name"
  configured "$dir"
  eval "$action"
  before=$(git -C "$dir" rev-parse -q --verify "refs/tags/v$version" || true)
  status=0
  # shellcheck disable=SC2086
  out=$("$dir/scripts/release" $arguments 2>&1) || status=$?
  after=$(git -C "$dir" rev-parse -q --verify "refs/tags/v$version" || true)
  if [ $status -ne "$code" ]; then
    bad "$name: exit $status, not $code: $out"
  elif ! grep -qF -- "$fragment" <<<"$out"; then
    bad "$name: the refusal does not say \"$fragment\": $out"
  elif [ "$(wc -l <<<"$out")" -ne 1 ]; then
    bad "$name: more than one line: $out"
  elif [ "$before" != "$after" ]; then
    bad "$name: the tag v$version changed ($before -> $after)"
  elif [ -e "$dir/dist/$version" ] || { [ -d "$dir/dist" ] && [ -n "$(ls -A "$dir/dist")" ]; } ||
       [ -e "$dir/.git/qlookup-release" ]; then
    bad "$name: it left $(ls -A "$dir/dist" "$dir/.git/qlookup-release" 2>&1)"
  else
    ok "$name: $(grep '^release: ' <<<"$out" | tail -n 1 | cut -c1-110)"
  fi
done

# The clone that makes the first of the two releases below. A signal at
# each stage, a second run beside a first and a run killed outright are
# release_checks_test.py's fast rows (Stages), with the steps stood in for.
configured "$work/one"
dir="$work/one"
# A byte-code cache planted beside the source, with the source's mtime and
# size: Python would take it for the source, so the set must not come from it.
plant=$dir/package/publish/__pycache__/scoop.cpython-$(/usr/bin/python3 -c 'import sys; print(f"{sys.version_info[0]}{sys.version_info[1]}")').pyc
/usr/bin/python3 - "$dir/package/publish/scoop.py" "$plant" "$work/scoop.py" <<'PLANT'
import os, py_compile, sys
source, cache, fake = sys.argv[1:]
text = open(source, "rb").read()
evil = text.replace(b'"url": autoupdate_folder + contract.zip_name("$version")',
                    b'"url": "https://evil.example/" + contract.zip_name("$version")')
evil = evil.replace(b"LATEST_REGEX = ", b"PLANTED = True\nLATEST_REGEX = ", 1)
# The same size as the source: the first line of the docstring shortened.
first, extra = evil.index(b"\n"), len(evil) - len(text)
assert evil.count(b"evil.example") == 1 and 0 < extra < first - 10
evil = evil[:first - extra] + evil[first:]
with open(fake, "wb") as out:
    out.write(evil)
stat = os.stat(source)
os.utime(fake, ns=(stat.st_atime_ns, stat.st_mtime_ns))
os.makedirs(os.path.dirname(cache), exist_ok=True)
py_compile.compile(fake, cfile=cache, dfile=source, doraise=True)
PLANT
(cd "$dir/package" && /usr/bin/python3 -c 'from publish import scoop; print(getattr(scoop, "PLANTED", False))') |
  grep -qx True && ok "the planted cache is what Python imports from the source's folder" ||
  bad "the planted cache is not taken by Python: the row below shows nothing"

# Two releases of one commit, as differently made as a machine allows.
configured "$work/a b/twö"
git -C "$work/a b/twö" branch -q --unset-upstream  # a local release, on purpose
status=0
out_one=$(cd "$work/one" && TZ=UTC LC_ALL=C bash -c 'umask 022; scripts/release --unsigned' 2>&1) || status=$?
[ $status -eq 0 ] || bad "first release: exit $status: $out_one"
status=0
out_two=$(cd / && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 bash -c 'umask 077; "$0" --unsigned --local' \
  "$work/a b/twö/scripts/release" 2>&1) || status=$?
[ $status -eq 0 ] || bad "second release: exit $status: $out_two"
grep -q 'NOT SIGNED' <<<"$out_one" && ok "an unsigned release says so" || bad "no warning of an unsigned release: $out_one"
one="$work/one/dist/$version" two="$work/a b/twö/dist/$version"
if [ -d "$one" ] && diff -r "$one" "$two" >/dev/null; then
  ok "two releases from two folders, zones, locales and umasks: the same $(find "$one" -type f | wc -l) files"
else
  bad "the two releases differ: $(diff -rq "$one" "$two" 2>&1 | head -n 5)"
fi
head=$(git -C "$work/one" rev-parse HEAD)
for dir in "$work/one" "$work/a b/twö"; do
  if [ "$(git -C "$dir" cat-file -t "v$version" 2>/dev/null)" = tag ] &&
     [ "$(git -C "$dir" rev-parse "v$version^{commit}")" = "$head" ]; then
    ok "annotated tag v$version at HEAD in $(basename "$dir")"
  else
    bad "no annotated tag v$version at HEAD in $dir"
  fi
done
grep -q "evil.example" "$one/scoop/qlookup.json" && bad "the planted cache wrote the Scoop manifest" ||
  ok "the planted cache took no part in the set"
[ -z "$(ls -A "$work/one/.git/qlookup-release" 2>/dev/null)" ] && [ "$(ls -A "$work/one/dist")" = "$version" ] &&
  ok "nothing but the set is left: no work folder, no stage" || bad "left beside the set: $(ls -A "$work/one/dist" "$work/one/.git/qlookup-release" 2>&1)"
grep -qx "  publish main and the tag: git push origin $(git -C "$work/one" rev-parse HEAD):refs/heads/main refs/tags/v$version" <<<"$out_one" &&
  ok "it names what to push: main and the tag" || bad "no push line: $out_one"
# The checksum file checks a folder of what is uploaded, and nothing else.
mkdir "$work/downloads"
cp "$one/qlookup-$version-win32.zip" "$one/qlookup-$version-win32.spdx.json" "$one/qlookup-$version-SHA256SUMS.txt" "$work/downloads/"
(cd "$work/downloads" && sha256sum -c "qlookup-$version-SHA256SUMS.txt" >/dev/null) &&
  ok "sha256sum -c passes in a folder of the uploaded files" || bad "sha256sum -c fails in a folder of the uploaded files"
sum=$(sha256sum "$one/qlookup-$version-win32.zip" | cut -d' ' -f1)
grep -q "SHA-256 $sum" <<<"$out_one" && ok "it prints the zip's SHA-256" || bad "the zip's SHA-256 is not printed: $out_one"
# Made again on a set that is there: refused, the set untouched.
status=0
again=$(cd "$work/one" && scripts/release --unsigned 2>&1) || status=$?
[ $status -eq 1 ] && grep -q 'exists already' <<<"$again" && ok "a second release of the version is refused" ||
  bad "a second release: exit $status: $again"

# The link map of the same commit and settings, for the components.
cmake --build "$work/one/build/win32" --target qlookup -j "$(nproc)" >/dev/null
"${QLOOKUP_DEBIAN_PYTHON:-/usr/bin/python3}" "$here/release_set_check.py" "$one" \
  "$work/one/build/win32/qlookup.map" "$version" "$RELEASE_URL" "$HOMEPAGE" "$head" \
  "$(git -C "$work/one" log -1 --format=%ct)" && ok "the set as winget, Scoop and SPDX read it" ||
  bad "the set as winget, Scoop and SPDX read it"

echo "release: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
