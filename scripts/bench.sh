#!/usr/bin/env bash
# Builds the log benchmark in Release, runs it, prints each run's table and the
# summary, and writes them and the chart side by side: log_bench.txt and
# log_bench.svg in build-bench/, or in the folder given with --out.
#   scripts/bench.sh                three whole runs back to back, several minutes;
#                                   the targets judged on their median
#   scripts/bench.sh --smoke        one tiny run: checks the output, judges nothing
#   scripts/bench.sh --runs N       N whole runs instead of 3 (or 1 with --smoke)
#   scripts/bench.sh --out DIR ...  the tables and the chart go to DIR
# Other arguments go to the benchmark too (--lines N, --latency-lines N, --reps N).
# Then the instructions and the time of a line of each typical message
# (scripts/bench_cost.sh), into log_cost.txt beside them.
# The exit status is not zero when a run's output check failed; the targets'
# verdict is printed, never an exit status.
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
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON \
       && cmake --build "$build" -j"$(nproc)" --target vorn_log_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench: the build failed" >&2
  exit 1
fi
status=0
"$build/bench/vorn_log_bench" --svg "$out/log_bench.svg" "${args[@]}" | tee "$out/log_bench.txt" \
  || status=$?
echo "bench: the tables, the summary and the chart are in $out/log_bench.txt and $out/log_bench.svg" >&2
# The typical messages' cost in instructions and time, beside spdlog's default
# pattern (scripts/bench_cost.sh); a smoke run skips it, and so does a machine
# without valgrind.
if [[ " ${args[*]-} " != *" --smoke "* ]] && command -v valgrind >/dev/null; then
  bash "$root/scripts/bench_cost.sh" | tee "$out/log_cost.txt" || status=1
fi
exit "$status"
