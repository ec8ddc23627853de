#!/usr/bin/env bash
# The launcher's own sequence of Windows calls, seen from outside: wine's
# relay trace of a launch, the calls made from the exe's own image compared
# in order, with their arguments, with launch-calls.tsv; the run must end
# with 0. What is traced never comes from the table (launch_calls.py): a
# first run traces kernel32's loading functions and GetProcAddress, to see
# what the exe resolves at run time; the checked run traces those, every
# function the exe imports from user32, ole32 and shell32, and the loading
# functions. So a call that the table leaves out fails as unexpected.
#
#   launch-calls.sh STATE LAUNCHER.exe HOST ENGINE_ID
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$1 launcher=$2 host=$3 engine_id=$4
. "$state/env"
. "$here/wine-common.sh"
table="$here/launch-calls.tsv"

work=$(mktemp -d /tmp/qlookup-relay-XXXXXX)
base=$(python3 "$here/launch_calls.py" base)
# Whatever happens, later relay runs in the prefix get the base list back.
trap 'set_relay_include "$base"; rm -rf "$work"' EXIT
launch() {
  QLOOKUP_STANDIN_RECORD="$QLOOKUP_STANDIN_RECORD.launch-calls.$1" WINEDEBUG=$2 \
    run_wine "$launcher" 'C:\Data\Some Title.bin' 2>"$work/$1.trace" >/dev/null
}
set_relay_include "$base"
launch first +pid,+relay,+loaddll || true
set_relay_include "$(python3 "$here/launch_calls.py" functions "$launcher" "$work/first.trace")"
status=0
# +exec: wine's shell32 prints the SHELLEXECUTEINFO it was handed.
launch checked +pid,+relay,+loaddll,+exec || status=$?
python3 "$here/launch_calls.py" check "$table" "$work/checked.trace" "$launcher" "$host" "$engine_id" "$status"
