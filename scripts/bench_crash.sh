#!/usr/bin/env bash
# How fast vorn-crash reads a crash: a log folder with 200 full backups
# (20 MB) whose last crash has a 100-frame trace. Times, each the median of
# several runs after a warm-up:
#   scan       --list: every line of the 201 files read, no symbols
#   report     the whole report of the last crash: scan and 100 frames symbolized
#   symbolize  the same report from the crash alone, without the backups
# and the report's peak memory. Then a folder of many crashes, one log:
#   all        --all on 20000 crashes of the example host, each its own process
#   all json   the same, --json
#   distinct   --all on 3000 crashes naming 3000 module paths (links to one
#              program), with at most 200 files open, and its peak memory
# It judges nothing; the targets are well under a second for the report and
# well under two for --all on 20000 crashes, with memory bounded.
#
# Measured on the 8-core build machine under a load of 15 to 20 (RelWithDebInfo):
#   all 0.8 to 0.9 s, all json 1.1 s, 24 MiB peak; before modules and their
#   places were kept across crashes, about 190 s (10 ms a crash, nearly all in
#   the debug information's lookups). distinct: 43 MiB peak and 200 files are
#   enough (before: one open file and its debug information per path, growing
#   without bound); 31 s, each path parsed anew.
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

# Many crashes in one log: the example host's crash in a worker, repeated
# with a process id of its own each time.
VORN_LOG=$dir/one.log "$bin/vorn-host" crash:SEGV:other:idle:3 >/dev/null 2>&1 || true
awk -v n=20000 '{ lines[NR] = $0 } END { for (k = 0; k < n; k++) { for (i = 1; i <= NR; i++) {
  l = lines[i]; sub(/\[pid:[0-9]+\]/, "[pid:" (100000 + k) "]", l); print l } } }' \
  "$dir/one.log" >"$dir/many.log"
host=$(grep -o ']: [^(]*vorn-host' "$dir/one.log" | head -n 1 | cut -c4-)
mkdir "$dir/mods"
for ((k = 1; k <= 3000; k++)); do ln "$host" "$dir/mods/h$k" 2>/dev/null || cp "$host" "$dir/mods/h$k"; done
awk -v n=3000 -v host="$host" -v mods="$dir/mods" '{ lines[NR] = $0 } END { for (k = 1; k <= n; k++) {
  for (i = 1; i <= NR; i++) { l = lines[i]; sub(/\[pid:[0-9]+\]/, "[pid:" (100000 + k) "]", l)
  gsub(host, mods "/h" k, l); print l } } }' "$dir/one.log" >"$dir/distinct.log"

echo "many: $(grep -c 'trace_info_11' "$dir/many.log") marker lines; distinct: 3000 module paths"
printf '%-10s %6s ms\n' all "$(median --all "$dir/many.log")"
printf '%-10s %6s ms\n' "all json" "$(median --all --json "$dir/many.log")"
if [[ -x /usr/bin/time ]]; then
  rss=$(/usr/bin/time -f %M "$bin/vorn-crash" --all "$dir/many.log" 2>&1 >/dev/null | tail -n 1)
  printf '%-10s %6s MiB peak resident\n' "all mem" "$((rss / 1024))"
  rss=$( (ulimit -n 200; /usr/bin/time -f %M "$bin/vorn-crash" --all "$dir/distinct.log" 2>&1 >/dev/null) | tail -n 1)
  printf '%-10s %6s MiB peak resident, 200 files open at most\n' distinct "$((rss / 1024))"
fi
start=$(date +%s%N)
resolved=$( (ulimit -n 200; "$bin/vorn-crash" --all "$dir/distinct.log") | grep -c 'host_fault at' || true)
end=$(date +%s%N)
printf '%-10s %6s ms, %s of 3000 faults named\n' distinct "$(((end - start) / 1000000))" "$resolved"
