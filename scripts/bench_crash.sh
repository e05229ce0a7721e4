#!/usr/bin/env bash
# How fast vorn-crash reads a crash: a log folder with 200 full backups
# (20 MB) whose last crash has a 100-frame trace. Times, each the median of
# several runs after a warm-up:
#   scan       --list: every line of the 201 files read, no symbols
#   report     the whole report of the last crash: scan and 100 frames symbolized
#   symbolize  the same report from the crash alone, without the backups
# and the report's peak memory. It judges nothing; the target is well under
# a second for the report.
#
# usage: scripts/bench_crash.sh [RUNS]    (VORN_BUILD: the build folder, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VORN_BUILD:-build}/bin
runs=${1:-7}
for tool in vorn-host vorn-crash; do
  [[ -x $bin/$tool ]] || { echo "bench_crash: $bin/$tool is not built" >&2; exit 2; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# 400000 lines pass the size limit more than 200 times; a fault under 120
# frames of recursion gives a trace of the 100 innermost.
VORN_LOG=$dir/host.log "$bin/vorn-host" log:400000 crash:SEGV:main:idle:120 >/dev/null
backups=$(compgen -G "$dir/host.log.bak*" | wc -l)
bytes=$(cat "$dir"/host.log* | wc -c)
frames=$(grep -c '\[EXCEPTION\]: [^#]' "$dir/host.log")
mkdir "$dir/alone"
grep -F -A 200 'trace_info_11' "$dir/host.log" >"$dir/alone/host.log"

# Milliseconds of one run, its output thrown away.
one_run() {
  local start end
  start=$(date +%s%N)
  "$bin/vorn-crash" "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() {
  "$bin/vorn-crash" "$@" >/dev/null  # warm-up: files and debug information in the page cache
  local i times=()
  for ((i = 0; i < runs; i++)); do times+=("$(one_run "$@")"); done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

echo "log folder: $backups backups and the log, $((bytes / 1024)) KiB; last trace: $frames frames"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %6s ms\n' scan "$(median --list "$dir/host.log")"
printf '%-10s %6s ms\n' report "$(median "$dir/host.log")"
printf '%-10s %6s ms\n' symbolize "$(median "$dir/alone/host.log")"
if [[ -x /usr/bin/time ]]; then
  rss=$(/usr/bin/time -f %M "$bin/vorn-crash" "$dir/host.log" 2>&1 >/dev/null | tail -n 1)
  printf '%-10s %6s MiB peak resident\n' memory "$((rss / 1024))"
fi
