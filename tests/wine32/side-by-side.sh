#!/usr/bin/env bash
# Two WoW64 runs on one build side by side, as the 32-bit tier and the
# signing tests run: a second run, from its start to its end, must leave the
# first one's address-space library as it was, and 32-bit wine must still
# start with it in the first run afterwards.
#
#   side-by-side.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --first ]; then
  # Inside the first run: note the library, wait for the second run to end,
  # then look again.
  work=$2
  # shellcheck source=../wine/wine-common.sh
  . "$here/../wine/wine-common.sh"
  library=${LD_PRELOAD//\$LIB/lib/i386-linux-gnu}
  stat -c '%i %y %s' "$library" > "$work/before"
  touch "$work/started"
  for _ in $(seq 1200); do
    [ -f "$work/go" ] && break
    sleep 0.1
  done
  if [ ! -f "$work/go" ]; then
    echo "FAIL: the second run did not end within 120 s"
    exit 1
  fi
  if [ ! -f "$library" ]; then
    echo "FAIL: the second run removed this run's library $library"
    exit 1
  fi
  if [ "$(stat -c '%i %y %s' "$library")" != "$(cat "$work/before")" ]; then
    echo "FAIL: the second run replaced this run's library $library"
    exit 1
  fi
  if ! said=$(timeout 60 "$WINE32_LOADER" --version 2>&1) || [[ $said == *"cannot be preloaded"* ]]; then
    echo "FAIL: 32-bit wine does not start with this run's library: $said"
    exit 1
  fi
  echo "ok    a second run left this run's library as it was; 32-bit wine starts ($said)"
  exit 0
fi

build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/qlookup-side-by-side-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$here/wow64.sh" "$build" "$0" --first "$work" &
first=$!
for _ in $(seq 600); do
  [ -f "$work/started" ] && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$work/started" ]; then
  wait "$first" || true
  echo "FAIL: the first run did not start"
  exit 1
fi
status=0
"$here/wow64.sh" "$build" true || status=$?
touch "$work/go"
if [ "$status" -ne 0 ]; then
  wait "$first" || true
  echo "FAIL: the second run ended with status $status"
  exit 1
fi
wait "$first"
