#!/usr/bin/env bash
# A DLL planted beside the launcher never runs in its process. For each name
# in planted-dlls.tsv and each DLL that a traced launch loads once its code
# runs, a marker DLL of that name is put beside a copy of the launcher, and
# the launcher is run with wine told to prefer a native DLL of that name (as
# Windows does for a DLL that is not a known DLL). The planted copy must not be loaded (+loaddll trace), the marker
# must leave no trace, and the address must still reach the stand-in exact.
#
# Before any row is judged, a positive control: the same marker, planted the
# same way beside MARKER_LOADER.exe, which loads it by name as a careless
# program would, must leave its trace. Otherwise no row could see a planted
# DLL, and the table fails with "the marker never loads".
#
#   planted-dlls.sh STATE LAUNCHER.exe MARKER.dll HOST ENGINE_ID MARKER_LOADER.exe
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$1 launcher=$2 marker=$3 host=$4 engine_id=$5 loader=$6
. "$state/env"
. "$here/wine-common.sh"
work=$(mktemp -d /tmp/qlookup-plant-XXXXXX)
trap 'rm -rf "$work"' EXIT

declare -A expect
names=()
while IFS=$'\t' read -r name how _; do
  case $name in ''|'#'*) continue ;; esac
  expect[$name]=$how
  names+=("$name")
done < "$here/planted-dlls.tsv"
judged=()
for name in "${names[@]}"; do [ "${expect[$name]}" = never ] && judged+=("$name"); done
if [ ${#judged[@]} -eq 0 ]; then
  echo "FAIL: planted-dlls.tsv names no DLL to judge" >&2
  exit 1
fi

# The positive control, under the table's first name.
control="$work/control" name=${judged[0]}
mkdir -p "$control"
cp "$loader" "$control/marker_loader.exe"
cp "$marker" "$control/$name"
loaded=0
QLOOKUP_MARKER_TRACE="$(windows_path "$control")\\marker.txt" \
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;${name%.dll}=n,b" \
  run_wine "$control/marker_loader.exe" "$name" >/dev/null 2>&1 || loaded=$?
if [ ! -s "$control/marker.txt" ]; then
  echo "FAIL: the marker never loads: planted as $name beside a program that loads $name by name, it left no trace (that program ended with $loaded)" >&2
  exit 1
fi
echo "control: the marker planted as $name loaded in a program that asks for it by name"

# One traced launch: the DLLs its process loads, split at its first call, the
# restriction of the DLL search (the relay trace shows it). What loads before
# it are the exe's imports and theirs, which no code of ours can keep from
# the exe's folder: Windows takes them from its known DLLs (the PE check keeps
# the imports to those), while wine honours a native override of its system
# DLLs too, so planting them here would show nothing about the launcher.
status=0
QLOOKUP_STANDIN_RECORD="$QLOOKUP_STANDIN_RECORD.planted-trace" WINEDEBUG=+pid,+loaddll,+relay \
  run_wine "$launcher" 'C:\Data\Some Title.bin' >/dev/null 2>"$work/trace" || status=$?
split=$(traced_dlls "$launcher" "$work/trace")
if [ "$status" -ne 0 ] || [ -z "$split" ]; then
  echo "FAIL: the traced launch ended with status $status and showed no DLLs" >&2
  exit 1
fi
before=$(echo "$split" | sed -n 's/^before //p' | tr '\n' ' ')
after=$(echo "$split" | sed -n 's/^after //p')
echo "loaded by the exe's imports, before any code of ours: $before"
passed=0 failed=0
if ! echo "$split" | grep -q '^after '; then
  echo "FAIL  the launch never restricted its DLL search (no SetDefaultDllDirectories call)"
  failed=1
fi
for name in $after; do
  [ -n "${expect[$name]:-}" ] || { expect[$name]=never; names+=("$name"); }
done

command=$(cat "$WINEPREFIX/open-command.txt")
address="https://$host/cse?cx=${engine_id//:/%3A}&ie=UTF-8&q=Some%20Title&sa=Search"
expected=${command/\%1/"$address"}  # quoted: bash 5.2 reads & in a replacement as the match
for name in "${names[@]}"; do
  dir="$work/$name"
  mkdir -p "$dir"
  cp "$launcher" "$dir/qlookup.exe"
  cp "$marker" "$dir/$name"
  planted=$(windows_path "$dir/$name")
  run=0
  QLOOKUP_MARKER_TRACE="$(windows_path "$dir")\\marker.txt" \
  QLOOKUP_STANDIN_RECORD="$(windows_path "$dir")\\record.txt" \
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;${name%.dll}=n,b" WINEDEBUG=+pid,+loaddll \
    run_wine "$dir/qlookup.exe" 'C:\Data\Some Title.bin' >/dev/null 2>"$dir/trace" || run=$?
  # The stand-in is started by the shell and may write after the launcher ends.
  [ "$run" -ne 0 ] || wait_for_record "$dir/record.txt" || true
  problems=()
  grep -qiF "Loaded L\"${planted//\\/\\\\}\"" "$dir/trace" && problems+=("the planted copy was loaded")
  [ -f "$dir/marker.txt" ] && problems+=("its DllMain ran")
  [ "$run" -eq 0 ] || problems+=("the launcher ended with status $run")
  if [ ! -f "$dir/record.txt" ]; then
    problems+=("nothing reached the stand-in")
  elif [ "$(cat "$dir/record.txt")" != "$expected" ]; then
    problems+=("the stand-in got: $(cat "$dir/record.txt")")
  fi
  if [ "${expect[$name]}" = wine ]; then
    # Not judged: loaded, if at all, by wine's own imports before our code runs.
    echo "note  $name (wine's own imports): ${problems[*]:-not loaded}"
  elif [ ${#problems[@]} -eq 0 ]; then
    echo "ok    $name: never loaded"
    passed=$((passed + 1))
  else
    echo "FAIL  $name: $(IFS=';'; echo "${problems[*]}")"
    tail -n 5 "$dir/trace" | sed 's/^/        wine: /'
    failed=$((failed + 1))
  fi
done
echo "planted DLLs: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
