#!/usr/bin/env bash
# Builds the i686 qlookup.exe and the release zip twice, from copies of the
# source tree in two different folders (one with a blank in its path), each
# packed by another Python (the first on PATH, and Debian's /usr/bin/python3,
# whose zlib may differ), and checks that both exes and both zips are byte
# for byte the same; then checks the zip's content against its exe and the
# settings it was built with. First of all, the installed toolchain must be
# the one package/floor/toolchain.txt pins for the published bytes, and README.md
# must quote those pins.
#
#   reproducible.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tree.sh"
# An engine id of today's form, and the default host.
engine_id=b1bd162924030a980
host=www.google.com

status=0
# The pins, as the packer reads them, and README.md's quote of them.
pins=$(grep -v '^#' "$source_dir/package/floor/toolchain.txt" | grep . || true)
quoted=$(sed -n '/^```toolchain$/,/^```$/{/^```/d;p}' "$source_dir/README.md")
if [ "$(echo "$pins" | grep -c .)" -ne 3 ]; then
  echo "FAIL: package/floor/toolchain.txt does not pin the three toolchain packages as package=version" >&2
  status=1
fi
if [ "$quoted" != "$pins" ]; then
  echo "FAIL: README.md's toolchain block is not package/floor/toolchain.txt's pins:" >&2
  diff <(echo "$quoted") <(echo "$pins") >&2 || true
  status=1
fi
for entry in $pins; do
  package=${entry%%=*} named=${entry#*=}
  installed=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || echo "not installed")
  if [ "$installed" != "$named" ]; then
    echo "FAIL: package/floor/toolchain.txt pins $package $named for the published bytes, but $installed is installed" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "toolchain as package/floor/toolchain.txt pins it and README.md quotes it: $(echo $pins)"
work=$(mktemp -d /tmp/qlookup-repro-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The copies have no history: both get the source's commit time.
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1700000000)
export SOURCE_DATE_EPOCH

trees=()
pythons=("$(command -v python3)" /usr/bin/python3)
for place in a "b/a longer path"; do
  tree="$work/$place/qlookup"
  # The second build also runs in another time zone and with another umask,
  # neither of which may reach the bytes.
  if [ ${#trees[@]} -eq 1 ]; then export TZ=Pacific/Kiritimati; umask 027; fi
  copy_tree "$source_dir" "$tree"
  python=${pythons[${#trees[@]}]}
  echo "build $((${#trees[@]} + 1)) packs with $python ($("$python" --version))"
  cmake -S "$tree" -B "$tree/build/win32" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DQLOOKUP_BUILD_TESTS=OFF -DPython3_EXECUTABLE="$python" \
    -DQLOOKUP_ENGINE_ID=$engine_id >/dev/null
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
  "${trees[0]}/qlookup.exe" "$SOURCE_DATE_EPOCH" "$version" "$host" "$engine_id" || status=1
exit $status
