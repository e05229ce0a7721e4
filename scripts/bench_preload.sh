#!/usr/bin/env bash
# What the preload library costs a program that never crashes: builds in
# Release and runs the side-by-side start-up benchmark (1,000 starts of
# /bin/true with and without the library, and with a library that does
# nothing, in turn), vorn-run's own start-up against the program alone,
# and the thread start benchmark, several times, so the
# figures can be given as ranges.
#   scripts/bench_preload.sh [ROUNDS [STARTS [PROGRAM]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
log="$build/bench-preload-build.log"
rounds=${1:-5}
starts=${2:-1000}
program=${3:-/bin/true}
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON \
       && cmake --build "$build" -j"$(nproc)" --target vorn_preload_start_bench vornpreload vorn_preload_floor vorn-run; } \
     >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench_preload: the build failed" >&2
  exit 1
fi
for ((i = 1; i <= rounds; i++)); do
  echo "round $i of $rounds, load $(cut -d' ' -f1-3 /proc/loadavg):"
  "$build/bench/vorn_preload_start_bench" "$build/lib/libvornpreload.so" "$starts" "$program" \
    "$build/bench/libvorn_preload_floor.so"
  "$build/bench/vorn_preload_start_bench" --run "$build/bin/vorn-run" "$starts" "$program"
done
