#!/usr/bin/env bash
# A launch must not load a cryptographic service provider or the libraries
# behind one: the stack guard is seeded without them.
#
#   no-crypto-dlls.sh STATE LAUNCHER.exe
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
status=0
dlls=$("$here/wine-prefix.sh" dlls "$1" "$2" 'C:\Data\Some Title.bin') || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: $(basename "$2") ended with status $status, so its DLLs are not those of a launch" >&2
  exit 1
fi
if [ -z "$dlls" ]; then
  echo "no DLL loads of $(basename "$2") in wine's trace" >&2
  exit 1
fi
echo "$(basename "$2") loaded $(echo "$dlls" | wc -l) DLLs: $(echo "$dlls" | tr '\n' ' ')"
if crypto=$(echo "$dlls" | grep -xE 'rsaenh\.dll|crypt32\.dll|bcrypt\.dll|dssenh\.dll'); then
  echo "FAIL: it loaded $(echo "$crypto" | tr '\n' ' ')" >&2
  exit 1
fi
