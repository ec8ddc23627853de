#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time from the committed seeds.
# QLOOKUP_FUZZ_SECONDS sets the time (default 60 under CI, else 10). New
# inputs go to a scratch folder; the seeds are never changed.
#
#   run-fuzzer.sh FUZZER SEED_DIR
set -euo pipefail
fuzzer=$1 seeds=$2
if [ -n "${QLOOKUP_FUZZ_SECONDS:-}" ]; then
  seconds=$QLOOKUP_FUZZ_SECONDS
elif [ -n "${CI:-}" ]; then
  seconds=60
else
  seconds=10
fi
scratch=$(mktemp -d /tmp/qlookup-fuzz-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# A crashing input is kept where the run started (the build folder).
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$PWD/$(basename "$fuzzer")-" \
  "$scratch" "$seeds" 2>&1 | grep -vE '^#[0-9]+\s+(NEW|REDUCE|pulse)' || status=${PIPESTATUS[0]}
exit "${status:-0}"
