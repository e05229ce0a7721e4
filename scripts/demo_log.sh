#!/usr/bin/env bash
# The log at work: four threads of a host write until the file has rotated a
# few times; then the log and its backups, and the last lines.
set -euo pipefail
bin=${VORN_BUILD:?}/bin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo "== The rotating log =="
echo "\$ VORN_LOG=$dir/host.log vorn-host threads:4:1800"
VORN_LOG="$dir/host.log" "$bin/vorn-host" threads:4:1800
echo
echo "The log and its backups (each backup ends with the line that took it past 102400 bytes):"
(cd "$dir" && ls -l --time-style=+ host.log* | awk '{printf "  %-16s %8d bytes\n", $NF, $5}')
echo
echo "First lines, now in host.log.bak0:"
head -n 2 "$dir/host.log.bak0" | sed 's/^/  /'
echo "Last lines, in host.log:"
tail -n 3 "$dir/host.log" | sed 's/^/  /'
echo
total=$(cat "$dir"/host.log* | wc -l)
echo "$total lines in all: 4 x 1800 from the threads plus the two start-up lines."
