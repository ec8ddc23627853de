#!/usr/bin/env bash
# A throwaway wine prefix for one test run, with a stand-in registered as the
# http/https "open" command. ~/.wine is never touched.
#
#   wine-prefix.sh setup    STATE STANDIN.exe
#   wine-prefix.sh run      STATE PROGRAM.exe [ARGS...]   (path:/x/y becomes Z:\x\y)
#   wine-prefix.sh e2e      STATE DRIVER.exe LAUNCHER.exe CASES.tsv HOST ENGINE_ID
#   wine-prefix.sh no-browser STATE DRIVER.exe LAUNCHER.exe
#   wine-prefix.sh failure-box STATE DRIVER.exe LAUNCHER.exe
#   wine-prefix.sh version-lie STATE DRIVER.exe LAUNCHER.exe CASES.tsv HOST ENGINE_ID
#       the e2e table on a copy of the launcher that wine tells it runs on
#       Windows 98 (AppDefaults\<its own name>\Version, so nothing else in
#       the prefix is affected), as a compatibility mode does on Windows
#   wine-prefix.sh dlls     STATE PROGRAM.exe [ARGS...]   the DLLs its process loaded; its exit status
#   wine-prefix.sh teardown STATE
#
# A 64-bit prefix (wine's default): i686 programs run in it as on 64-bit
# Windows, once tests/wine32/wow64.sh has made i386 code runnable.
#
# STATE is a folder that remembers the prefix (and the X server started for
# it) between the calls of one run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine-common.sh
. "$here/wine-common.sh"

command=$1
state=$2
shift 2

case $command in
  setup)
    standin=$1
    [ -d "$state" ] && "$0" teardown "$state" || true
    mkdir -p "$state"
    : > "$state/env"
    fresh_prefix
    # Wine creates windows only with an X display; give it a private one.
    if [ -z "${DISPLAY:-}" ]; then
      start_xvfb "$state"
    else
      echo "export DISPLAY=$DISPLAY" >> "$state/env"
    fi
    . "$state/env"
    boot_prefix "$standin"
    echo "wine prefix $WINEPREFIX ready"
    ;;
  run)
    . "$state/env"
    args=()
    for arg in "$@"; do
      case $arg in
        path:*)
          file=${arg#path:}
          if [ ! -e "$file" ]; then
            # build/<preset>/... is what that preset builds.
            preset=$(basename "$(dirname "$file")")
            echo "wine-prefix.sh: $file does not exist; build it first: cmake --preset $preset && cmake --build --preset $preset" >&2
            exit 2
          fi
          args+=("$(windows_path "$file")")
          ;;
        *) args+=("$arg") ;;
      esac
    done
    run_wine "${args[@]}"
    ;;
  e2e)
    . "$state/env"
    driver=$1 launcher=$2 cases=$3 host=$4 engine_id=$5
    run_wine "$driver" "$(windows_path "$launcher")" "$(windows_path "$cases")" \
      "$QLOOKUP_STANDIN_RECORD" "$(cat "$WINEPREFIX/open-command.txt")" "$host" "$engine_id"
    ;;
  no-browser)
    . "$state/env"
    driver=$1 launcher=$2
    run_wine "$driver" --no-browser "$(windows_path "$launcher")" "$QLOOKUP_STANDIN_RECORD"
    ;;
  failure-box)
    . "$state/env"
    run_wine "$1" --failure-box "$(windows_path "$2")"
    ;;
  version-lie)
    . "$state/env"
    driver=$1 launcher=$2 cases=$3 host=$4 engine_id=$5
    lie=$(mktemp -d "$state/version-lie-XXXXXX")
    name=qlookup-as-win98.$(basename "$lie").exe
    cp "$launcher" "$lie/$name"
    key="HKCU\\Software\\Wine\\AppDefaults\\$name"
    run_wine reg add "$key" /v Version /t REG_SZ /d win98 /f >/dev/null 2>&1
    status=0
    run_wine "$driver" "$(windows_path "$lie/$name")" "$(windows_path "$cases")" \
      "$QLOOKUP_STANDIN_RECORD.$name" "$(cat "$WINEPREFIX/open-command.txt")" "$host" "$engine_id" ||
      status=$?
    run_wine reg delete "$key" /f >/dev/null 2>&1 || true
    rm -rf "$lie"
    exit $status
    ;;
  dlls)
    . "$state/env"
    program=$1
    shift
    trace="$state/loaddll.$$.log"
    status=0
    WINEDEBUG=+pid,+loaddll run_wine "$program" "$@" 2>"$trace" >/dev/null || status=$?
    traced_dlls "$program" "$trace" | cut -d' ' -f2
    rm -f "$trace"
    exit $status  # the program's own
    ;;
  teardown)
    if [ -f "$state/env" ]; then
      . "$state/env"
      stop_wine
      [ -n "${QLOOKUP_XVFB_PID:-}" ] && kill "$QLOOKUP_XVFB_PID" 2>/dev/null || true
      drop_prefix
    fi
    rm -rf "$state"
    ;;
  *)
    echo "wine-prefix.sh: unknown command $command" >&2
    exit 2
    ;;
esac
