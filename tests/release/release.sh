#!/usr/bin/env bash
# scripts/release from start to end, unsigned, on a repository made here
# from the tree as it stands (committed on main at a fixed time):
# - every refusal, as a table: its message, no tag v<version> (or the one
#   that was there, unmoved) and no dist/<version>/ left;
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

# name | what is done to a configured clone ($dir) | arguments | a fragment of the refusal
refusals=(
  "untracked|touch \"\$dir/notes.txt\"|--unsigned|untracked files (notes.txt"
  "changed|echo >> \"\$dir/README.md\"|--unsigned|changes or untracked files (README.md"
  "off_main|git -C \"\$dir\" checkout -q -b topic && git -C \"\$dir\" commit -q --allow-empty -m topic|--unsigned|is not on main"
  "tag_elsewhere|git -C \"\$dir\" tag -a v$version -m old && git -C \"\$dir\" commit -q --allow-empty -m next|--unsigned|the tag v$version exists and points at"
  "placeholder|cmake -S \"\$dir\" -B \"\$dir/build/win32\" -DQLOOKUP_ENGINE_ID=quorvane-placeholder-0000000:0000000000 >/dev/null|--unsigned|placeholder engine id"
  "no_release_url|cmake -S \"\$dir\" -B \"\$dir/build/win32\" -DQLOOKUP_RELEASE_URL= >/dev/null|--unsigned|QLOOKUP_RELEASE_URL is not set"
  "no_homepage|cmake -S \"\$dir\" -B \"\$dir/build/win32\" -DQLOOKUP_HOMEPAGE= >/dev/null|--unsigned|QLOOKUP_HOMEPAGE is not set"
  "http_release_url|sed -i 's#^QLOOKUP_RELEASE_URL:STRING=https#QLOOKUP_RELEASE_URL:STRING=http#' \"\$dir/build/win32/CMakeCache.txt\"|--unsigned|QLOOKUP_RELEASE_URL is 'http://"
  "homepage_query|sed -i 's#^QLOOKUP_HOMEPAGE:STRING=.*#QLOOKUP_HOMEPAGE:STRING=https://example.com/?x=1#' \"\$dir/build/win32/CMakeCache.txt\"|--unsigned|QLOOKUP_HOMEPAGE is 'https://example.com/?x=1'"
  "release_url_no_version|sed -i 's#^QLOOKUP_RELEASE_URL:STRING=.*#QLOOKUP_RELEASE_URL:STRING=https://example.com/latest/#' \"\$dir/build/win32/CMakeCache.txt\"|--unsigned|QLOOKUP_RELEASE_URL is 'https://example.com/latest/'"
  "not_configured|rm -rf \"\$dir/build\"|--unsigned|is not configured"
  "no_signing|true||no signing settings"
  "unsigned_with_key|cmake -S \"\$dir\" -B \"\$dir/build/win32\" -DQLOOKUP_SIGN_KEY=/nowhere/codesign.p12 >/dev/null|--unsigned|--unsigned, but QLOOKUP_SIGN_KEY is set"
  "verify_fails|printf '#!/bin/sh\\necho FAILED on purpose\\nexit 1\\n' > \"\$dir/scripts/verify-release\" && git -C \"\$dir\" commit -q -am 'a check that fails'|--unsigned|scripts/verify-release refused the zip"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r name action arguments fragment <<<"$row"
  dir="$work/refusal-$name"
  configured "$dir"
  eval "$action"
  before=$(git -C "$dir" rev-parse -q --verify "refs/tags/v$version" || true)
  status=0
  # shellcheck disable=SC2086
  out=$("$dir/scripts/release" $arguments 2>&1) || status=$?
  after=$(git -C "$dir" rev-parse -q --verify "refs/tags/v$version" || true)
  if [ $status -ne 1 ]; then
    bad "$name: exit $status, not 1: $out"
  elif ! grep -qF -- "$fragment" <<<"$out"; then
    bad "$name: the refusal does not say \"$fragment\": $out"
  elif [ "$(grep -c '^release: ' <<<"$out")" -ne 1 ] && [ "$name" != verify_fails ]; then
    bad "$name: more than one line: $out"
  elif [ "$before" != "$after" ]; then
    bad "$name: the tag v$version changed ($before -> $after)"
  elif [ -e "$dir/dist/$version" ] || [ -n "$(ls -A "$dir/dist" 2>/dev/null)" ]; then
    bad "$name: it left $(ls -A "$dir/dist")"
  else
    ok "$name: $(grep '^release: ' <<<"$out" | tail -n 1 | cut -c1-110)"
  fi
done

# Two releases of one commit, as differently made as a machine allows.
configured "$work/one"
configured "$work/a b/twö"
status=0
out_one=$(cd "$work/one" && TZ=UTC LC_ALL=C bash -c 'umask 022; scripts/release --unsigned' 2>&1) || status=$?
[ $status -eq 0 ] || bad "first release: exit $status: $out_one"
status=0
out_two=$(cd / && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 bash -c 'umask 077; "$0" --unsigned' \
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
