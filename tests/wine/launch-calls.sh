#!/usr/bin/env bash
# The launcher's own sequence of Windows calls, seen from outside: one run
# under wine's relay trace (only the functions of launch-calls.tsv), the calls
# made from the exe's own image compared in order, with their arguments, with
# that table; the run must end with 0.
#
#   launch-calls.sh STATE LAUNCHER.exe HOST ENGINE_ID
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$1 launcher=$2 host=$3 engine_id=$4
. "$state/env"
. "$here/wine-common.sh"
table="$here/launch-calls.tsv"

work=$(mktemp -d /tmp/qlookup-relay-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The prefix's RelayInclude names the table's functions (wine-common.sh).
status=0
QLOOKUP_STANDIN_RECORD="$QLOOKUP_STANDIN_RECORD.launch-calls" WINEDEBUG=+pid,+relay,+loaddll \
  run_wine "$launcher" 'C:\Data\Some Title.bin' 2>"$work/trace" >/dev/null || status=$?
python3 "$here/launch_calls.py" check "$table" "$work/trace" "$launcher" "$host" "$engine_id" "$status"
