#!/usr/bin/env bash
# Builds the i686 qlookup.exe and the release zip twice, from copies of the
# source tree in two different folders (one with a blank in its path), and
# checks that both exes and both zips are byte for byte the same; then checks
# the zip's content against its exe.
#
#   reproducible.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qlookup-repro-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The copies have no history: both get the source's commit time.
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1700000000)
export SOURCE_DATE_EPOCH

status=0
trees=()
for place in a "b/a longer path"; do
  tree="$work/$place/qlookup"
  # The second build also runs in another time zone and with another umask,
  # neither of which may reach the bytes.
  if [ ${#trees[@]} -eq 1 ]; then export TZ=Pacific/Kiritimati; umask 027; fi
  mkdir -p "$tree"
  # The files git knows of (tracked or not ignored), as they stand.
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$tree" 2>/dev/null) ||
    cp -r "$source_dir/." "$tree"
  rm -rf "$tree/build"
  cmake -S "$tree" -B "$tree/build/win32" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF >/dev/null
  cmake --build "$tree/build/win32" --target package -j "$(nproc)" >/dev/null
  trees+=("$tree/build/win32")
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "${trees[0]}/CMakeCache.txt")
for file in qlookup.exe "qlookup-$version-win32.zip"; do
  first=$(sha256sum "${trees[0]}/$file" | cut -d' ' -f1)
  second=$(sha256sum "${trees[1]}/$file" | cut -d' ' -f1)
  echo "$file: build 1 $first, build 2 $second"
  if [ "$first" != "$second" ]; then
    echo "FAIL: two builds of the same source give different $file" >&2
    status=1
  fi
done
"${QLOOKUP_DEBIAN_PYTHON:-python3}" "$here/check_package.py" "${trees[0]}/qlookup-$version-win32.zip" \
  "${trees[0]}/qlookup.exe" "$SOURCE_DATE_EPOCH" || status=1
exit $status
