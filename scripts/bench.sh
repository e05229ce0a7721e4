#!/usr/bin/env bash
# Builds the log benchmark in Release and prints its table.
#   scripts/bench.sh            the full run, a minute or two
#   scripts/bench.sh --smoke    a tiny count once: checks the output, asserts no time
# Other arguments go to the benchmark (--lines N, --latency-lines N, --reps N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

# spdlog is only the yardstick: without it the benchmark skips its rows.
if ! dpkg-query -W -f='${Status}' libspdlog-dev 2>/dev/null | grep -q 'install ok installed'; then
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libspdlog-dev; } \
      >"${TMPDIR:-/tmp}/vorn-bench-apt.log" 2>&1; then
    echo "bench: libspdlog-dev could not be installed; the spdlog rows are skipped" >&2
  fi
fi

log="$build/bench-build.log"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF \
       && cmake --build "$build" -j"$(nproc)" --target vorn_log_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench: the build failed" >&2
  exit 1
fi
exec "$build/bin/vorn_log_bench" "$@"
