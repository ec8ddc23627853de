#!/usr/bin/env bash
# The end-to-end table on a prefix in which no desktop process runs, as after
# wine has stopped between two tests. Wine starts its desktop process from the
# first process that needs the desktop; that must be the driver, before its
# first case: started from a launcher, the desktop joins the case's job and
# stays, and the case waits in vain for the job to empty. wine's process trace
# says which process started the desktop and when.
#
#   cold-desktop.sh STATE DRIVER.exe LAUNCHER.exe CASES.tsv HOST ENGINE_ID
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine-common.sh
. "$here/wine-common.sh"
state=$1 driver=$2 launcher=$3 cases=$4 host=$5 engine_id=$6
# shellcheck disable=SC1091
. "$state/env"

# Every process of the prefix ends, and the desktop with them.
stop_wine
trace=$(mktemp "$state/cold-desktop.XXXXXX")
trap 'rm -f "$trace"' EXIT
status=0
WINEDEBUG=+pid,+process "$here/wine-prefix.sh" e2e "$state" "$driver" "$launcher" "$cases" "$host" \
  "$engine_id" 2>"$trace" || status=$?

# Each process started in the prefix, in order: "creator pid name".
starts=$(awk '
  /:trace:process:NtCreateUserProcess L"/ && /" pid [0-9a-f]+ / {
    creator = substr($0, 1, index($0, ":") - 1)
    path = $0; sub(/^[^"]*"/, "", path); sub(/" pid .*$/, "", path)
    count = split(tolower(path), parts, /\\\\/)
    pid = $0; sub(/^.*" pid /, "", pid); sub(/ .*$/, "", pid)
    print creator, pid, parts[count]
  }' "$trace")
name=$(basename "${launcher,,}")
first_case=$(awk -v name="$name" '$3 == name { print NR; exit }' <<<"$starts")
if [ -z "$first_case" ]; then
  echo "FAIL: the trace shows no start of $name; the driver ended with status $status" >&2
  exit 1
fi
driver_pid=$(sed -n "${first_case}p" <<<"$starts" | cut -d' ' -f1)
desktops=$(awk '$3 == "explorer.exe" { print NR, $1 }' <<<"$starts")
case $(grep -c . <<<"$desktops") in
  0)
    echo "FAIL: nothing started the desktop, so it was running already and this run was not cold" >&2
    exit 1
    ;;
  1) ;;
  *)
    echo "FAIL: the desktop was started more than once:" >&2
    echo "$desktops" >&2
    exit 1
    ;;
esac
read -r desktop_line desktop_creator <<<"$desktops"
if [ "$desktop_creator" != "$driver_pid" ]; then
  creator_name=$(awk -v pid="$desktop_creator" '$2 == pid { print $3; exit }' <<<"$starts")
  echo "FAIL: the desktop was started by ${creator_name:-process} $desktop_creator, not by the driver ($driver_pid)" >&2
  exit 1
fi
if [ "$desktop_line" -gt "$first_case" ]; then
  echo "FAIL: the driver started the desktop only after its first case" >&2
  exit 1
fi
echo "the desktop was started by the driver ($driver_pid), before its first case"
exit "$status"
