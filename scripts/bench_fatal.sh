#!/usr/bin/env bash
# Fault to exit of a crashing host: builds in Release and prints the median,
# p90 and maximum over many runs (a 100-frame and a short trace, the log's close as
# callback).
#   scripts/bench_fatal.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
log="$build/bench-fatal-build.log"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON \
       && cmake --build "$build" -j"$(nproc)" --target vorn_fatal_exit_bench vorn-host; } \
     >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench_fatal: the build failed" >&2
  exit 1
fi
exec "$build/bench/vorn_fatal_exit_bench" "$build/bin/vorn-host" "$@"
