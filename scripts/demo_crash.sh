#!/usr/bin/env bash
# The crash path at work: a host brings the layer up, four threads log until
# the file has rotated twice, a clean-up callback is registered, and a worker
# thread writes through a null pointer. The process ends by SIGSEGV, as a
# crash, and the log ends with the stack trace of that thread between its two
# markers. A requested stop (SIGTERM) runs the same way and ends with status 0.
set -euo pipefail
bin=${VORN_BUILD:?}/bin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# vorn-host reports on standard output, with write(2) even inside the crash
# handler; each report is shown with its meaning.
explain_host() {
  local line
  while IFS= read -r line; do
    case $line in
      "frame 0") echo "  $line                    vorn_frame_main returned 0: the log and the crash handler are up" ;;
      "callback "*)
        set -- $line
        echo "  $line    the host's callback $2 ran in the crash handler; the log file then held $4 bytes on disk"
        ;;
      *) echo "  $line" ;;
    esac
  done
}

echo "== A crash in a worker thread =="
echo "vorn-host brings the layer up, four threads log 900 lines each, it registers one"
echo "clean-up callback, and then another thread writes through a null pointer."
echo "\$ VORN_LOG=$dir/host.log vorn-host threads:4:900 cb:1 crash:SEGV:other:idle"
# The braces' own standard error is the shell's, which would print its
# "Segmentation fault" line ahead of the explanation; the host keeps its own.
set +e
{ VORN_LOG="$dir/host.log" "$bin/vorn-host" threads:4:900 cb:1 crash:SEGV:other:idle >"$dir/out" 2>&3; } 3>&2 2>/dev/null
status=$?
set -e
explain_host <"$dir/out"
echo "exit status: $status (128 + 11: killed by SIGSEGV, so a supervisor sees the crash; the log tells where)"
echo "The callback found the log's lines on disk: the log's close, registered at"
echo "start-up, ran before it."
echo
echo "The log and its backups:"
(cd "$dir" && ls -l --time-style=+ host.log host.log.bak* | awk '{printf "  %-16s %8d bytes\n", $NF, $5}')
echo
echo "The end of the log: the last line written before the fault, then the trace"
echo "of the faulting thread (innermost frame first) between its markers:"
first=$(grep -n 'trace_info_11 ' "$dir/host.log" | head -n 1 | cut -d: -f1)
sed -n "$((first - 1)),\$p" "$dir/host.log" | sed 's/^/  /'

# --- vorn-crash: the same trace read back as functions, files and lines ---
echo
echo "== A requested stop =="
echo "The same host, stopped with SIGTERM instead: the callback and the trace run as before,"
echo "and the process ends with status 0, since a requested stop is no crash."
echo "\$ VORN_LOG=$dir/stop.log vorn-host cb:1 crash:TERM:main:idle"
set +e
VORN_LOG="$dir/stop.log" "$bin/vorn-host" cb:1 crash:TERM:main:idle >"$dir/stop.out"
status=$?
set -e
explain_host <"$dir/stop.out"
echo "exit status: $status; the log ends with the trace between its two trace_info_15 markers"

echo
echo "== The same crash, read by vorn-crash =="
if [[ -x $bin/vorn-crash ]]; then
  echo "\$ vorn-crash $dir/host.log"
  "$bin/vorn-crash" "$dir/host.log" | sed 's/^/  /'
  echo "Each raw frame above is one numbered frame here: the handler's own three"
  echo "folded into one line, then the fault, with the source line that faulted."
else
  echo "  (not built here: vorn-crash needs libdw; apt-get install libdw-dev, then rebuild)"
fi
