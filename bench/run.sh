#!/usr/bin/env bash
# The launcher's cost, measured. Not a test: it prints figures.
#
#   bench/run.sh [PAIRS]    (default 30)
#
# 1. Times build/win64/qlookup.exe against bench/reference.cpp (the floor:
#    every step the launch sequence requires, with the same resources, and
#    nothing more) under wine64, alternating A B A B, in one prefix with the
#    stand-in browser and a private X server, so that both really create
#    their window. Prints the median CPU time, wall time and peak memory of
#    each, their ratios, and how many DLLs one run of each loads.
# 2. Prints the sizes of both exes and of the i686 product.
# 3. Runs the core benchmark (the text path up to 32,767 units) in a
#    release build, with its complexity fit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-30}
cd "$root"
scripts/install-deps >/dev/null
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
done
cmake --build --preset win64 --target bench_reference -j "$(nproc)" >/dev/null
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target core_bench -j "$(nproc)" >/dev/null

tool="$root/tests/wine/wine-prefix.sh"
. "$root/tests/wine/wine-common.sh"
state=$(mktemp -d /tmp/qlookup-bench-XXXXXX)
trap '"$tool" teardown "$state"' EXIT
# Always a private Xvfb, whatever display this session has.
DISPLAY= "$tool" setup "$state" "$root/build/win64/standin_browser.exe" >/dev/null
. "$state/env"
# One server for the whole run, so no run pays for starting it (or the
# prefix's services) again.
stop_wine
"$(wineserver_binary)" -p
dlls_qlookup=$("$tool" dlls "$state" "$root/build/win64/qlookup.exe" 'C:\Data\Some Title.bin' | wc -l)
dlls_reference=$("$tool" dlls "$state" "$root/build/win64/bench_reference.exe" | wc -l)

WINE64_LOADER=$WINE64_LOADER /usr/bin/python3 - "$pairs" "$root" "$QLOOKUP_RECORD" "$dlls_qlookup" "$dlls_reference" <<'PY'
import os, statistics, subprocess, sys, time
pairs, root, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]
dlls = {"qlookup": int(sys.argv[4]), "reference": int(sys.argv[5])}
programs = {"qlookup": [f"{root}/build/win64/qlookup.exe", r"C:\Data\Some Title.bin"],
            "reference": [f"{root}/build/win64/bench_reference.exe"]}

def run(argv):
    """CPU seconds, wall seconds and peak resident KiB of one run's process."""
    if os.path.exists(record):
        os.remove(record)
    start = time.perf_counter()
    child = subprocess.Popen([os.environ["WINE64_LOADER"], *argv])
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]}: exit status {os.waitstatus_to_exitcode(status)}")
    deadline = time.time() + 60  # the browser hand-off must have happened
    while not os.path.exists(record):
        if time.time() > deadline:
            sys.exit(f"{argv[0]}: nothing reached the stand-in browser")
        time.sleep(0.01)
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss

for name, argv in programs.items():  # warm the prefix and the page cache
    run(argv)
samples = {name: [] for name in programs}
for _ in range(pairs):
    for name, argv in programs.items():
        samples[name].append(run(argv))
median = {name: [statistics.median(s[i] for s in runs) for i in range(3)]
          for name, runs in samples.items()}
print(f"{pairs} pairs, alternating qlookup / reference under wine64, with an X server")
for name, (cpu, wall, rss) in median.items():
    print(f"  {name:10} median CPU {cpu * 1000:6.1f} ms   wall {wall * 1000:6.1f} ms"
          f"   peak memory {rss / 1024:5.1f} MiB   {dlls[name]} DLLs")
q, r = median["qlookup"], median["reference"]
print(f"  CPU ratio    {q[0] / r[0]:.3f}   (aim: at most 1.03)")
print(f"  wall ratio   {q[1] / r[1]:.3f}")
print(f"  peak memory  {(q[2] - r[2]) / 1024:+.2f} MiB   (aim: at most +0.5 MiB)")
for path in ("build/win64/qlookup.exe", "build/win64/bench_reference.exe", "build/win32/qlookup.exe"):
    print(f"  {path:34} {os.path.getsize(os.path.join(root, path)):7d} bytes")
PY

echo "core text path (release build, host):"
build/bench/core_bench --benchmark_min_time=0.2 2>/dev/null | grep -E '^(Text|Wide)|BigO|RMS'
