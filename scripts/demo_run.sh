#!/usr/bin/env bash
# Any program: Python, never built against the layer, faults inside ctypes
# under vorn-run, which preloads the layer into it and then prints the report
# of the crash, down to the function and line in the ctypes module.
set -euo pipefail
bin=${VORN_BUILD:?}/bin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo "== Any program: vorn-run =="
if [[ ! -x $bin/vorn-run ]]; then
  echo "  (not built here: vorn-run reads crashes through vorn-crash, which needs libdw;"
  echo "   apt-get install libdw-dev, then rebuild)"
  exit 0
fi
if ! command -v python3 >/dev/null; then
  echo "  (python3 is not installed here: the demo of vorn-run runs a Python crash)"
  exit 0
fi
echo "python3 knows nothing of the layer. vorn-run starts it with libvornpreload.so"
echo "preloaded and a fresh log, waits for it, and shows each crash the log then holds."
echo "\$ vorn-run python3 -c 'import ctypes; ctypes.string_at(0)'"
set +e
TMPDIR=$dir "$bin/vorn-run" python3 -c 'import ctypes; ctypes.string_at(0)' 2>&1 | sed 's/^/  /'
status=${PIPESTATUS[0]}
set -e
echo "exit status: $status (128 + 11: the program's crash, as a shell reports a signal death)"
echo "string_at is the C function behind ctypes.string_at; its file and line show when the"
echo "Python at hand has its debug information (a source build, or its debug files installed)."
