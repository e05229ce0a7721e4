#!/usr/bin/env bash
# Naming cost of a crash against the program's symbol table: builds in
# Release and prints fault-to-exit times over many runs for hosts with
# 1000, 50000 and 1000000 local symbols and for the largest stripped.
#   scripts/bench_naming.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
log="$build/bench-naming-build.log"
mkdir -p "$build"
hosts=(vorn_naming_host_1000 vorn_naming_host_50000 vorn_naming_host_1000000)
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON \
       && cmake --build "$build" -j4 --target vorn_naming_bench "${hosts[@]}"; } \
     >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench_naming: the build failed" >&2
  exit 1
fi
exec "$build/bench/vorn_naming_bench" "${1:-50}" "${hosts[@]/#/$build/bench/}" \
  "$build/bench/vorn_naming_host_stripped"
