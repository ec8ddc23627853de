#!/usr/bin/env bash
# clang-tidy over the project's own sources (src/), with .clang-tidy: every
# warning is an error. What the host build compiles (the portable core) is
# checked as the host compiles it; the rest, the Windows layer, as x86_64
# mingw-w64 compiles it, with that compiler's header folders.
#
#   clang-tidy.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/qlookup-tidy-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work/host" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQLOOKUP_BUILD_TESTS=OFF >/dev/null
cmake -S "$source_dir" -B "$work/win64" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQLOOKUP_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-x86_64.cmake" >/dev/null

# g++'s C++ and mingw-w64's headers; clang brings its own compiler headers.
mingw_includes=()
while read -r dir; do
  case $dir in
    */include/c++* | */x86_64-w64-mingw32/include) mingw_includes+=("--extra-arg=-isystem$dir") ;;
  esac
done < <(echo | x86_64-w64-mingw32-g++-win32 -xc++ -E -v - 2>&1 |
         sed -n '/<...> search starts here:/,/End of search list./p' | sed '1d;$d;s/^ *//')

status=0
cd "$source_dir"
while read -r file; do
  if ! grep -q "\"file\": \"$source_dir/$file\"" "$work/host/compile_commands.json"; then
    args=(-p "$work/win64" --extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++
          "${mingw_includes[@]}")
  else
    args=(-p "$work/host")
  fi
  clang-tidy --quiet "${args[@]}" "$file" 2>/dev/null || { echo "clang-tidy: $file"; status=1; }
done < <(git ls-files --cached --others --exclude-standard 'src/*.cpp')
[ $status -eq 0 ] && echo "clang-tidy: no warnings in src/"
exit $status
