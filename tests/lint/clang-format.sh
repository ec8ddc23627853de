#!/usr/bin/env bash
# Every C and C++ file of ours is formatted as .clang-format says.
#   clang-format.sh SOURCE_DIR
set -euo pipefail
cd "$1"
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.h' '*.c')
if clang-format --dry-run --Werror "${files[@]}"; then
  echo "clang-format: ${#files[@]} files formatted"
else
  echo "clang-format: run clang-format -i on the files above" >&2
  exit 1
fi
