#!/usr/bin/env bash
# Builds the i686 qlookup.exe twice, from copies of the source tree in two
# different folders, and checks that both files are byte for byte the same.
#
#   reproducible.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/qlookup-repro-XXXXXX)
trap 'rm -rf "$work"' EXIT

hashes=()
for place in a "b/a longer path"; do
  tree="$work/$place/qlookup"
  mkdir -p "$tree"
  # The files git knows of (tracked or not ignored), as they stand.
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$tree" 2>/dev/null) ||
    cp -r "$source_dir/." "$tree"
  rm -rf "$tree/build"
  cmake -S "$tree" -B "$tree/build/win32" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF >/dev/null
  cmake --build "$tree/build/win32" --target qlookup -j "$(nproc)" >/dev/null
  hashes+=("$(sha256sum "$tree/build/win32/qlookup.exe" | cut -d' ' -f1)")
done
echo "build 1: ${hashes[0]}"
echo "build 2: ${hashes[1]}"
if [ "${hashes[0]}" != "${hashes[1]}" ]; then
  echo "FAIL: two builds of the same source differ" >&2
  exit 1
fi
echo "reproducible: qlookup.exe SHA-256 ${hashes[0]}"
