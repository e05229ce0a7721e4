#!/usr/bin/env bash
# Builds the log benchmark in Release, prints its table and writes the table
# and its chart side by side: log_bench.txt and log_bench.svg in build-bench/,
# or in the folder given with --out.
#   scripts/bench.sh                the full run, a minute or two
#   scripts/bench.sh --smoke        a tiny count once: checks the output, asserts no time
#   scripts/bench.sh --out DIR ...  the table and the chart go to DIR
# Other arguments go to the benchmark (--lines N, --latency-lines N, --reps N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
out="$build"
args=()
while (($#)); do
  if [[ $1 == --out && $# -ge 2 ]]; then
    out=$2
    shift 2
  else
    args+=("$1")
    shift
  fi
done

# spdlog is only the yardstick: without it the benchmark skips its rows.
if ! dpkg-query -W -f='${Status}' libspdlog-dev 2>/dev/null | grep -q 'install ok installed'; then
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libspdlog-dev; } \
      >"${TMPDIR:-/tmp}/vorn-bench-apt.log" 2>&1; then
    echo "bench: libspdlog-dev could not be installed; the spdlog rows are skipped" >&2
  fi
fi

log="$build/bench-build.log"
mkdir -p "$build" "$out"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF \
       && cmake --build "$build" -j"$(nproc)" --target vorn_log_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench: the build failed" >&2
  exit 1
fi
"$build/bench/vorn_log_bench" --svg "$out/log_bench.svg" "${args[@]}" | tee "$out/log_bench.txt"
echo "bench: the table and its chart are in $out/log_bench.txt and $out/log_bench.svg" >&2
