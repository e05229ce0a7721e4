#!/usr/bin/env bash
# Shows the system at work: the log, a crash, then a tour of the eight programs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for part in demo_log.sh demo_crash.sh demo_run.sh demo_programs.sh; do
  if [[ -f "$here/$part" ]]; then
    bash "$here/$part"
    echo
  fi
done
