#!/usr/bin/env bash
# The torture of the crash path and the log: seeded scenarios, each a real
# host process with a deadline, checked against docs/log.md and
# docs/crash-path.md.
#
#   scripts/torture.sh --seconds N [--seed S] [--jobs J]   a soak of N seconds
#   scripts/torture.sh --seed S [--repeat R]               replays scenario S
#
# Builds what is missing in build/ (VORN_BUILD names another folder). The
# last line is "torture: N scenarios, M failed"; the status is not 0 when M
# is not 0. Further options: see the head of tests/torture/main.cpp.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${VORN_BUILD:-$top/build}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  (cd "$top" && cmake --preset default >/dev/null)
fi
cmake --build "$build" -j 4 --target vorn_torture >/dev/null
exec "$build/tests/torture/vorn_torture" "$@"
