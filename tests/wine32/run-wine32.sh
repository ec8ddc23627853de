#!/usr/bin/env bash
# The 32-bit tier: runs the i686 programs the way 64-bit Windows runs them, in
# one 64-bit wine prefix (WoW64, see wow64.sh): the product and its test
# variants through the whole end-to-end table (each with the settings it was
# built with, from BUILD_DIR/e2e-launchers.tsv) and without a browser, the
# failure box, the application-object and stack-guard tests, a 32-bit read of
# the resources, the DLLs a launch loads, the launch's own Windows calls and
# DLLs planted beside it. The driver and the stand-in browser are i686
# programs too.
#
#   run-wine32.sh STATE BUILD_DIR CASES
#
# BUILD_DIR is the i686 build: qlookup.exe and its variants, marker.dll,
# standin_browser.exe, e2e_driver.exe, app_tests.exe, resource_tests.exe.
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
"$tool" setup "$state" "$build/standin_browser.exe" || {
  echo "wine32: the prefix did not boot" >&2
  "$tool" teardown "$state"
  exit 1
}
echo "wine32: prefix booted in $(( $(date +%s) - started )) s"
logs=$(mktemp -d /tmp/qlookup-wine32-logs-XXXXXX)
trap '"$tool" teardown "$state"; rm -rf "$logs"' EXIT
status=0

# Each step's output goes to its own log, shown whole once the step is over;
# a failed step names the program and its exit status below its log, where
# wine's and qemu's last lines stand.
# The steps in the order they started, also from the ones in the background.
step() {
  local name=$1
  shift
  echo "$name" >> "$logs/order"
  { "$@"; echo $? > "$logs/$name.status"; } > "$logs/$name.log" 2>&1 || true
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

# The tables run side by side: every run of a case has its own record file.
e2e() {
  local exe=$1 host engine_id
  IFS=$'\t' read -r _ host engine_id < <(grep "^$exe"$'\t' "$build/e2e-launchers.tsv")
  step "e2e $exe.exe" "$tool" e2e "$state" "$build/e2e_driver.exe" "$build/$exe.exe" "$cases" \
    "$host" "$engine_id"
}
IFS=$'\t' read -r _ host engine_id < <(grep "^qlookup"$'\t' "$build/e2e-launchers.tsv")
# The application-object tests alone first: started cold beside the batches
# below (which bring wine's desktop up together with them), their 32-bit
# process now and then lost its wineserver connection under qemu ("write:
# Bad file descriptor"); alone, and with the desktop up, it never did.
step "application object" "$tool" run "$state" "$build/app_tests.exe"
report
e2e qlookup &
{ e2e qlookup_noicon; e2e qlookup_custom_engine; } &
{
  step "no crypto providers" "$here/../wine/no-crypto-dlls.sh" "$state" "$build/qlookup.exe"
  step "resources, read by a 32-bit process" "$tool" run "$state" "$build/resource_tests.exe" \
    "path:$build/qlookup.exe" --no-icon "path:$build/qlookup_noicon.exe"
  step "launch calls" "$here/../wine/launch-calls.sh" "$state" "$build/qlookup.exe" "$host" "$engine_id"
  step "planted DLLs" "$here/../wine/planted-dlls.sh" "$state" "$build/qlookup.exe" "$build/marker.dll" \
    "$host" "$engine_id"
  step "failure box" "$tool" failure-box "$state" "$build/e2e_driver.exe" "$build/qlookup_failing.exe"
} &
wait
report

# These change the prefix's http/https registration: one at a time, alone.
for exe in qlookup qlookup_noicon; do
  step "no browser, $exe.exe" "$tool" no-browser "$state" "$build/e2e_driver.exe" "$build/$exe.exe"
done
report
echo "wine32: done in $(( $(date +%s) - started )) s"
exit $status
