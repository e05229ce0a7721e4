#!/usr/bin/env bash
# The log at work: four threads of a host write until the file has rotated a
# few times; then the log and its backups, and the last lines.
set -euo pipefail
bin=${VORN_BUILD:?}/bin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# vorn-host reports on standard output; each report is shown with its meaning.
explain_host() {
  local line
  while IFS= read -r line; do
    case $line in
      "frame 0") echo "  $line    vorn_frame_main returned 0: the log and the crash handler are up" ;;
      frame*) echo "  $line   vorn_frame_main failed: VORN_LOG is unset, empty or too long" ;;
      done) echo "  $line       every thread has written its lines; the host exits normally" ;;
      *) echo "  $line" ;;
    esac
  done
}

echo "== The rotating log =="
echo "vorn-host, an example host, brings the layer up with VORN_LOG naming its log"
echo "file, then four threads write 1800 lines each (under a second)."
echo "\$ VORN_LOG=$dir/host.log vorn-host threads:4:1800"
VORN_LOG="$dir/host.log" "$bin/vorn-host" threads:4:1800 | explain_host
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
