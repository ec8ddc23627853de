#!/usr/bin/env bash
# A build with the placeholder engine id must not be packed: the package
# target fails with a message that names QLOOKUP_ENGINE_ID and the configure
# line that sets it, and leaves no zip, not even one from before.
#
#   package-refusal.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tree.sh"
work=$(mktemp -d /tmp/qlookup-refusal-XXXXXX)
trap 'rm -rf "$work"' EXIT
copy_tree "$source_dir" "$work/qlookup"
build="$work/qlookup/build/win32"
cmake -S "$work/qlookup" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$work/qlookup/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF >/dev/null
zip="$build/qlookup-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")-win32.zip"
echo "a zip from an earlier build" > "$zip"

status=0
if output=$(cmake --build "$build" --target package 2>&1); then
  echo "FAIL: the package target succeeded with the placeholder engine id" >&2
  status=1
fi
for wanted in "QLOOKUP_ENGINE_ID is the placeholder" "cmake --preset win32 -DQLOOKUP_ENGINE_ID="; do
  if [[ $output != *"$wanted"* ]]; then
    echo "FAIL: the refusal does not say \"$wanted\"; it said:" >&2
    echo "$output" >&2
    status=1
  fi
done
if [ -e "$zip" ]; then
  echo "FAIL: $(basename "$zip") is still there after the refusal" >&2
  status=1
fi
[ $status -eq 0 ] && echo "package refused with the placeholder engine id, no zip left"
exit $status
