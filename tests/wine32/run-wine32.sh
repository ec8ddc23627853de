#!/usr/bin/env bash
# The 32-bit tier: runs the i686 programs the way 64-bit Windows runs them, in
# one 64-bit wine prefix (WoW64, see wow64.sh): the product and its test
# variants through the whole end-to-end table (each with the settings it was
# built with, from BUILD_DIR/e2e-launchers.tsv) and without a browser, the
# failure box, the application-object and stack-guard tests, a 32-bit read of
# the resources, the DLLs a launch loads, the launch's own Windows calls and
# DLLs planted beside it. The driver and the stand-in browser are x86_64,
# as Explorer, which starts a program there, and the browsers are.
#
#   run-wine32.sh STATE BUILD_DIR CASES
#
# BUILD_DIR is the i686 build: qlookup.exe and its variants, marker.dll,
# standin_browser_x64.exe, e2e_driver_x64.exe, app_tests.exe, resource_tests.exe.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  state=$1 build=$(cd "$2" && pwd) cases=$(readlink -f "$3")
  exec "$here/wow64.sh" "$build" "$0" --inside "$state" "$build" "$cases"
fi

shift
state=$1 build=$2 cases=$3
tool="$here/../wine/wine-prefix.sh"
started=$(date +%s)
"$tool" setup "$state" "$build/standin_browser_x64.exe" || {
  echo "wine32: the prefix did not boot" >&2
  "$tool" teardown "$state"
  exit 1
}
echo "wine32: prefix booted in $(( $(date +%s) - started )) s"
logs=$(mktemp -d /tmp/qlookup-wine32-logs-XXXXXX)
trap '"$tool" teardown "$state"; rm -rf "$logs"' EXIT
status=0

# Every launcher the build makes goes through the end-to-end table, with the
# settings of its row in e2e-launchers.tsv; both lists are the build's.
launchers=()
while read -r exe; do
  [ -n "$exe" ] && launchers+=("$exe")
done < "$build/launchers.txt"
if [ ${#launchers[@]} -eq 0 ] || [ "${launchers[0]}" != qlookup ]; then
  echo "wine32: FAILED: $build/launchers.txt does not begin with the product, qlookup" >&2
  exit 1
fi

# Every step the tier must run, known before any starts: one that does not
# start or does not finish fails the tier by its name.
expected=("application object")
for exe in "${launchers[@]}"; do expected+=("e2e $exe.exe"); done
expected+=("Windows 98 version lie" "no crypto providers" "resources, read by a 32-bit process"
           "launch calls" "planted DLLs" "failure box" "no browser, qlookup.exe"
           "no browser, qlookup_noicon.exe")

# Each step's output goes to its own log, shown whole once the step is over;
# a failed step names the program and its exit status below its log, where
# wine's and qemu's last lines stand.
# The steps in the order they started, also from the ones in the background.
# Each says when it starts and ends, at once: a run killed from outside
# still shows which steps were under way.
step() {
  local name=$1 began
  shift
  began=$(date +%s)
  echo "wine32: $(date -u +%T) started: $name"
  echo "$name" >> "$logs/order"
  { "$@"; echo $? > "$logs/$name.status"; } > "$logs/$name.log" 2>&1 || true
  echo "wine32: $(date -u +%T) ended after $(( $(date +%s) - began )) s: $name"
}
# Shows every step started since the last report.
report() {
  local name step_status
  while read -r name; do
    echo "== $name"
    cat "$logs/$name.log"
    step_status=$(cat "$logs/$name.status" 2>/dev/null || echo "unknown")
    if [ "$step_status" != 0 ]; then
      echo "wine32: FAILED: $name: its program ended with status $step_status"
      status=1
    fi
  done < "$logs/order"
  : > "$logs/order"
}
# Waits for background jobs: one that failed outside its steps fails the tier.
wait_for() {
  local pid job_status
  for pid in "$@"; do
    job_status=0
    wait "$pid" || job_status=$?
    if [ "$job_status" -ne 0 ]; then
      echo "wine32: FAILED: a background job ended with status $job_status"
      status=1
    fi
  done
}

# One launcher through the table, with the settings the build gave it.
e2e() {
  local row host engine_id
  if ! row=$(grep "^$1"$'\t' "$build/e2e-launchers.tsv"); then
    echo "no row for $1 in $build/e2e-launchers.tsv"
    return 1
  fi
  IFS=$'\t' read -r _ host engine_id <<<"$row"
  "$tool" e2e "$state" "$build/e2e_driver_x64.exe" "$build/$1.exe" "$cases" "$host" "$engine_id"
}
IFS=$'\t' read -r _ host engine_id < <(grep "^qlookup"$'\t' "$build/e2e-launchers.tsv")
# The application-object tests alone first: started cold beside the batches
# below (which bring wine's desktop up together with them), their 32-bit
# process now and then lost its wineserver connection under qemu ("write:
# Bad file descriptor"); alone, and with the desktop up, it never did.
step "application object" "$tool" run "$state" "$build/app_tests.exe"
report
# The tables run side by side, in two jobs: every run of a case has its own
# record file.
jobs=()
for half in 0 1; do
  {
    for i in "${!launchers[@]}"; do
      if [ $((i % 2)) -eq "$half" ]; then step "e2e ${launchers[$i]}.exe" e2e "${launchers[$i]}"; fi
    done
  } &
  jobs+=($!)
done
{
  step "Windows 98 version lie" "$tool" version-lie "$state" "$build/e2e_driver_x64.exe" \
    "$build/qlookup.exe" "$cases" "$host" "$engine_id"
  step "no crypto providers" "$here/../wine/no-crypto-dlls.sh" "$state" "$build/qlookup.exe"
  step "resources, read by a 32-bit process" "$tool" run "$state" "$build/resource_tests.exe" \
    "path:$build/qlookup.exe" --no-icon "path:$build/qlookup_noicon.exe"
  step "launch calls" "$here/../wine/launch-calls.sh" "$state" "$build/qlookup.exe" "$host" "$engine_id"
  step "planted DLLs" "$here/../wine/planted-dlls.sh" "$state" "$build/qlookup.exe" "$build/marker.dll" \
    "$host" "$engine_id" "$build/marker_loader.exe"
  step "failure box" "$tool" failure-box "$state" "$build/e2e_driver_x64.exe" "$build/qlookup_failing.exe"
} &
jobs+=($!)
wait_for "${jobs[@]}"
report

# These change the prefix's http/https registration: one at a time, alone.
for exe in qlookup qlookup_noicon; do
  step "no browser, $exe.exe" "$tool" no-browser "$state" "$build/e2e_driver_x64.exe" "$build/$exe.exe"
done
report

for name in "${expected[@]}"; do
  if [ ! -f "$logs/$name.log" ]; then
    echo "wine32: FAILED: $name: the step never started"
    status=1
  elif [ ! -f "$logs/$name.status" ]; then
    echo "wine32: FAILED: $name: the step never finished"
    status=1
  fi
done
echo "wine32: done in $(( $(date +%s) - started )) s"
exit $status
