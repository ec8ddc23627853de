#!/usr/bin/env bash
# The 32-bit tier: runs the i686 programs under 32-bit wine. This kernel
# cannot execute i386 code, so inside a private user and mount namespace
# i386 ELF files are handed to qemu-i386 through a binfmt_misc of the
# namespace's own (never registered machine-wide). Everything runs in one
# namespace session, so wine's services boot once.
#
# qemu does not fill in the trap number of a fault, so now and then one of
# wine's own helper processes dies ("uncaught target signal 11"). The
# programs under test are not affected, except that windows need wine's
# desktop process (explorer.exe); see the application-object run below.
#
#   run-wine32.sh STATE BUILD_DIR CASES
#
# BUILD_DIR is the i686 build: qlookup.exe, qlookup_noicon.exe,
# standin_browser.exe, e2e_driver.exe, app_tests.exe, resource_tests.exe.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The desktop process that wine needs for windows, alive (not a zombie).
explorer_alive() {
  ps -eo stat=,comm= | awk '$2 == "explorer.exe" && $1 !~ /^Z/ { found = 1 } END { exit !found }'
}

if [ "${1:-}" = --inside ]; then
  shift
  state=$1 build=$2 cases=$3 preload_dir=$4
  binfmt=$(mktemp -d /tmp/qlookup-binfmt-XXXXXX)
  if ! error=$(mount -t binfmt_misc binfmt_misc "$binfmt" 2>&1); then
    echo "wine32: this machine refuses binfmt_misc in a user namespace ($error); the 32-bit tier cannot run" >&2
    exit 1
  fi
  # The usual qemu-binfmt registration for i386 ELF; F opens qemu now, so it
  # works wherever the program lives.
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
    > "$binfmt/register"
  # $LIB picks the 32-bit library for wine's i386 processes and the empty
  # 64-bit one for wineserver and qemu.
  export LD_PRELOAD="$preload_dir/\$LIB/qlookup_preload.so"
  tool="$here/../wine/wine-prefix.sh"
  # shellcheck source=../wine/wine-common.sh
  . "$here/../wine/wine-common.sh"
  # Without the reservation every wine process spends most of a minute
  # searching for its ranges, and the boot runs out of time: say so at once.
  if ! probe=$(timeout 60 "$WINE32_LOADER" --version 2>&1) || [[ $probe == *"cannot be preloaded"* ]]; then
    echo "wine32: 32-bit wine does not start with the address-space library under qemu-i386: $probe" >&2
    exit 1
  fi
  status=0
  started=$(date +%s)
  "$tool" setup "$state" win32 "$build/standin_browser.exe" || {
    echo "wine32: the win32 prefix did not boot" >&2
    "$tool" teardown "$state"
    exit 1
  }
  echo "wine32: prefix booted in $(( $(date +%s) - started )) s"
  for exe in qlookup qlookup_noicon; do
    echo "== e2e $exe.exe (i686)"
    "$tool" e2e "$state" "$build/e2e_driver.exe" "$build/$exe.exe" "$cases" || status=1
  done
  echo "== application object (i686)"
  if ! "$tool" run "$state" "$build/app_tests.exe"; then
    # With the desktop process dead, every window test fails for a reason
    # outside the program. Only then: restart wine, once.
    if explorer_alive; then
      status=1
    else
      echo "wine32: wine's explorer.exe died under qemu; restarting wine and running these once more"
      (. "$state/env" && stop_wine)
      "$tool" run "$state" "$build/app_tests.exe" || status=1
    fi
  fi
  echo "== resources, read by a 32-bit process"
  "$tool" run "$state" "$build/resource_tests.exe" "path:$build/qlookup.exe" \
    --no-icon "path:$build/qlookup_noicon.exe" || status=1
  "$tool" teardown "$state"
  echo "wine32: done in $(( $(date +%s) - started )) s"
  exit $status
fi

state=$1 build=$(cd "$2" && pwd) cases=$(readlink -f "$3")
needs=(/usr/bin/qemu-i386 /usr/lib/wine/wine unshare gcc)
for need in "${needs[@]}"; do
  command -v "$need" >/dev/null || { "$here/../../scripts/install-deps"; break; }
done
for need in "${needs[@]}"; do
  if ! command -v "$need" >/dev/null; then
    echo "wine32: $need is missing and could not be installed" >&2
    exit 1
  fi
done
# In the build tree, not /tmp: the loader maps it executable, and /tmp may
# be mounted noexec. LD_PRELOAD splits at blanks and colons, so a build path
# with one falls back to /tmp.
preload_dir=$build/wine32-preload
case $preload_dir in
  *[[:space:]:]*) preload_dir=$(mktemp -d /tmp/qlookup-preload-XXXXXX); trap 'rm -rf "$preload_dir"' EXIT ;;
  *) rm -rf "$preload_dir" ;;
esac
mkdir -p "$preload_dir/lib/i386-linux-gnu" "$preload_dir/lib/x86_64-linux-gnu"
gcc -m32 -O2 -nostdlib -ffreestanding -fno-stack-protector -fPIC -shared -Wall -Wextra -Werror \
  -o "$preload_dir/lib/i386-linux-gnu/qlookup_preload.so" "$here/preload.c"
gcc -nostdlib -shared -x c /dev/null -o "$preload_dir/lib/x86_64-linux-gnu/qlookup_preload.so"

if ! unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "wine32: this machine refuses user namespaces (unshare --user --map-root-user --mount); the 32-bit tier cannot run" >&2
  exit 1
fi
unshare --user --map-root-user --mount --fork "$0" --inside "$state" "$build" "$cases" "$preload_dir"
