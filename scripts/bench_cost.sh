#!/usr/bin/env bash
# Instructions per log line, the figure every machine agrees on: each subject
# writes each message LINES times after a warm-up, under callgrind, and once
# with none; the difference over LINES is one line's cost, everything the
# line does included (the formatter, the prefix, the lock, the copy, its
# share of the writes and rotations), the kernel's work excluded.
# Beside it, the time of a line outside callgrind: RUNS runs of LINES lines
# each, their range and median (the machine's load moves them; the
# instructions stay).
#   scripts/bench_cost.sh [LINES [RUNS]]     (default 100000 lines, 5 runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
lines=${1:-100000}
runs=${2:-5}
if ! command -v valgrind >/dev/null; then
  echo "bench_cost: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi
log="$build/bench-cost-build.log"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON \
       && cmake --build "$build" -j4 --target vorn_log_cost; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench_cost: the build failed" >&2
  exit 1
fi
cost="$build/bench/vorn_log_cost"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions of one whole run (callgrind's total, "summary:" in its file).
instructions() {
  local out="$work/callgrind.out"
  rm -rf "$work/log" && mkdir "$work/log"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$cost" "$1" "$2" "$3" "$work/log" \
    >/dev/null 2>&1
  awk '/^summary:/ {print $2}' "$out"
}

# The runs' ns a line, sorted: "min - max, median".
times() {
  local t=()
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/log" && mkdir "$work/log"
    t+=("$("$cost" "$1" "$2" "$lines" "$work/log")")
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.0f - %.0f, median %.0f", v[1], v[NR], m }'
}

echo "instructions per line: callgrind over $lines lines after a warm-up, minus a run with none"
echo "ns per line: $runs runs of $lines lines outside callgrind, one thread; load average $(cut -d' ' -f1 /proc/loadavg) at the start"
printf '%-8s %-10s %10s  %-26s %s\n' subject message instr ns "format"
"$cost" --list | while read -r subject rest; do
  [[ -z $rest ]] || continue
  "$cost" --list | while read -r message format; do
    [[ -n $format ]] || continue
    full=$(instructions "$subject" "$message" "$lines")
    none=$(instructions "$subject" "$message" 0)
    printf '%-8s %-10s %10d  %-26s %s\n' "$subject" "$message" "$(( (full - none) / lines ))" \
      "$(times "$subject" "$message")" "$format"
  done
done
echo "load average $(cut -d' ' -f1 /proc/loadavg) at the end"
