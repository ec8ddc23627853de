#!/usr/bin/env bash
# The launcher's cost, measured. Not a test: it prints figures.
#
#   bench/run.sh [PAIRS]    (default 20)
#
# 1. Times build/win64/qlookup.exe against bench/reference.cpp (only
#    OleInitialize, ShellExecuteW "open", OleUninitialize: the floor) under
#    wine64, alternating A B A B, in one prefix with the stand-in browser.
#    Prints the median CPU and wall ratios (qlookup / reference).
# 2. Prints the sizes of both exes and of the i686 product.
# 3. Runs the core benchmark (the text path up to 32,767 units) in a
#    release build, with its complexity fit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-20}
cd "$root"
scripts/install-deps >/dev/null
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
done
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target core_bench -j "$(nproc)" >/dev/null

tool="$root/tests/wine/wine-prefix.sh"
state=$(mktemp -d /tmp/qlookup-bench-XXXXXX)
trap '"$tool" teardown "$state"' EXIT
"$tool" setup "$state" "$root/build/win64/standin_browser.exe" >/dev/null
. "$state/env"

/usr/bin/python3 - "$pairs" "$root" "$QLOOKUP_RECORD" <<'PY'
import os, resource, statistics, subprocess, sys, time
pairs, root, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]
programs = {"qlookup": [f"{root}/build/win64/qlookup.exe", r"C:\Data\Some Title.bin"],
            "reference": [f"{root}/build/win64/bench_reference.exe"]}

def run(argv):
    if os.path.exists(record):
        os.remove(record)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["/usr/lib/wine/wine64", *argv], check=True, timeout=120)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    deadline = time.time() + 60  # the browser hand-off must have happened
    while not os.path.exists(record):
        if time.time() > deadline:
            sys.exit(f"{argv[0]}: nothing reached the stand-in browser")
        time.sleep(0.01)
    return cpu, wall

for name, argv in programs.items():  # warm the prefix and the page cache
    run(argv)
samples = {name: [] for name in programs}
for _ in range(pairs):
    for name, argv in programs.items():
        samples[name].append(run(argv))
median = {name: (statistics.median(c for c, _ in s), statistics.median(w for _, w in s))
          for name, s in samples.items()}
print(f"{pairs} pairs, alternating qlookup / reference under wine64")
for name, (cpu, wall) in median.items():
    print(f"  {name:10} median CPU {cpu * 1000:7.1f} ms   median wall {wall * 1000:7.1f} ms")
print(f"  CPU ratio  {median['qlookup'][0] / median['reference'][0]:.3f}   (target at most 1.05)")
print(f"  wall ratio {median['qlookup'][1] / median['reference'][1]:.3f}")
for path in ("build/win64/qlookup.exe", "build/win64/bench_reference.exe", "build/win32/qlookup.exe"):
    print(f"  {path:34} {os.path.getsize(os.path.join(root, path)):7d} bytes")
PY

echo "core text path (release build, host):"
build/bench/core_bench --benchmark_min_time=0.2 2>/dev/null | grep -E '^(Text|Wide)|BigO|RMS'
