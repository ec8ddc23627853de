#!/usr/bin/env bash
# The release zip as the README's package command makes it: without
# SOURCE_DATE_EPOCH, from a clone with its history, so the entries' time
# comes from the last commit. Packed twice, at least two seconds apart (a
# zip's times have steps of 2 s), the zips must be the same bytes and every
# entry must carry the commit's time.
#
#   commit-time.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
unset SOURCE_DATE_EPOCH
engine_id=b1bd162924030a980
host=www.google.com
work=$(mktemp -d /tmp/qlookup-commit-time-XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q "$source_dir" "$work/qlookup"
tree="$work/qlookup"
commit_time=$(git -C "$tree" log -1 --format=%ct)
if [ -z "$commit_time" ]; then
  echo "FAIL: the clone has no commit" >&2
  exit 1
fi
cmake -S "$tree" -B "$tree/build/win32" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF -DQLOOKUP_ENGINE_ID=$engine_id >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/build/win32/CMakeCache.txt")
zip="$tree/build/win32/qlookup-$version-win32.zip"
cmake --build "$tree/build/win32" --target package -j "$(nproc)" >/dev/null
cp "$zip" "$work/first.zip"
sleep 2
cmake --build "$tree/build/win32" --target package >/dev/null
status=0
if ! cmp -s "$work/first.zip" "$zip"; then
  echo "FAIL: two packs of one commit, two seconds apart, differ" >&2
  status=1
fi
echo "commit time $commit_time ($(date -u -d "@$commit_time" '+%F %T') UTC)"
"${QLOOKUP_DEBIAN_PYTHON:-python3}" "$here/check_package.py" "$zip" "$tree/build/win32/qlookup.exe" \
  "$commit_time" "$version" "$host" "$engine_id" "$(git -C "$tree" rev-parse HEAD)" || status=1
exit $status
