#!/usr/bin/env bash
# Runs a command in which i686 Windows programs start under wine64 as on
# 64-bit Windows (WoW64): wine64 hands a 32-bit PE file to the 32-bit loader,
# so only our own i686 programs run as i386 code, while the prefix's services,
# its desktop and the boot stay native x86_64.
#
# This kernel cannot execute i386 code, so the command runs inside a private
# user and mount namespace in which i386 ELF files go to qemu-i386 through a
# binfmt_misc of the namespace's own (never registered machine-wide). Boot the
# prefix inside it too: the boot installs the 32-bit side through a 32-bit
# rundll32, and a prefix booted without it fails every 32-bit start.
#
#   wow64.sh BUILD_DIR COMMAND [ARGS...]
#
# BUILD_DIR (the i686 build) keeps the address-space library below.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --inside ]; then
  shift
  preload_dir=$1
  shift
  binfmt=$(mktemp -d /tmp/qlookup-binfmt-XXXXXX)
  # The mount goes with the namespace; the folder is ours to remove.
  trap 'umount -l "$binfmt" 2>/dev/null; rmdir "$binfmt"' EXIT
  if ! error=$(mount -t binfmt_misc binfmt_misc "$binfmt" 2>&1); then
    echo "wow64: this machine refuses binfmt_misc in a user namespace ($error); i686 programs cannot run" >&2
    exit 1
  fi
  # The usual qemu-binfmt registration for i386 ELF; F opens qemu now, so it
  # works wherever the program lives.
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
    > "$binfmt/register"
  # $LIB picks the 32-bit library for the i386 wine loader and the empty
  # 64-bit one for every native process.
  export LD_PRELOAD="$preload_dir/\$LIB/qlookup_preload.so"
  # shellcheck source=../wine/wine-common.sh
  . "$here/../wine/wine-common.sh"
  # Without the reservation every 32-bit wine process spends most of a minute
  # searching for its ranges: say so at once rather than crawl.
  if ! probe=$(timeout 60 "$WINE32_LOADER" --version 2>&1) || [[ $probe == *"cannot be preloaded"* ]]; then
    echo "wow64: 32-bit wine does not start with the address-space library under qemu-i386: $probe" >&2
    exit 1
  fi
  "$@"
  exit
fi

build=$(cd "$1" && pwd)
shift
needs=(/usr/bin/qemu-i386 /usr/lib/wine/wine /usr/lib/wine/wine64 unshare gcc)
for need in "${needs[@]}"; do
  command -v "$need" >/dev/null || { "$here/../../scripts/install-deps" --minimal; break; }
done
for need in "${needs[@]}"; do
  if ! command -v "$need" >/dev/null; then
    echo "wow64: $need is missing and could not be installed" >&2
    exit 1
  fi
done
# In the build tree, not /tmp: the loader maps it executable, and /tmp may
# be mounted noexec. LD_PRELOAD splits at blanks and colons, so a build path
# with one falls back to /tmp. A folder for each run: the 32-bit tier and
# the signing tests run side by side on one build, and a 32-bit process that
# starts while the other run rebuilds the library crawls for a minute and a
# half and then fails to start.
case $build in
  *[[:space:]:]*) preload_dir=$(mktemp -d /tmp/qlookup-preload-XXXXXX) ;;
  *) preload_dir=$(mktemp -d "$build/wine32-preload-XXXXXX") ;;
esac
trap 'rm -rf "$preload_dir"' EXIT
mkdir -p "$preload_dir/lib/i386-linux-gnu" "$preload_dir/lib/x86_64-linux-gnu"
gcc -m32 -O2 -nostdlib -ffreestanding -fno-stack-protector -fPIC -shared -Wall -Wextra -Werror \
  -o "$preload_dir/lib/i386-linux-gnu/qlookup_preload.so" "$here/preload.c"
gcc -nostdlib -shared -x c /dev/null -o "$preload_dir/lib/x86_64-linux-gnu/qlookup_preload.so"

if ! unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "wow64: this machine refuses user namespaces (unshare --user --map-root-user --mount); i686 programs cannot run" >&2
  exit 1
fi
unshare --user --map-root-user --mount --fork "$0" --inside "$preload_dir" "$@"
