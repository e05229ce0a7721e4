#!/usr/bin/env bash
# The two commands of a fresh clone. Each first installs the Debian packages
# it needs that are missing, then builds with the CMake presets:
#
#   ./vorn.sh demo           build, then show the log, a crash and the eight programs
#   ./vorn.sh test [PRESET]  build and run the suite (default, asan or tsan), then
#                            list every skipped case with its reason
set -euo pipefail
cd "$(dirname "$0")"

# The one list of what the tree needs from the system. The build: compilers,
# CMake, readelf, pkg-config, unshare for the demo's private /dev/log, and
# elfutils for the crash reader. The tests add the test framework, the
# benchmark its yardsticks, debuginfod for the crash reader's fetches,
# systemd's list of system-call sets with libseccomp to run the crash path
# under a filter, and gdb to read a crash's core.
build_packages=(cmake make gcc g++ binutils pkg-config util-linux libdw-dev)
test_packages=(libgtest-dev libspdlog-dev libdebuginfod-dev debuginfod systemd libseccomp-dev gdb)

usage() {
  echo "usage: $0 demo | test [default|asan|tsan]" >&2
  exit 2
}

# Installs what is missing as root; anyone else gets the one line to run.
install_missing() {
  if ! command -v dpkg-query >/dev/null; then
    echo "vorn.sh: not a Debian system; make sure these are installed: $*" >&2
    return
  fi
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  if ((EUID != 0)); then
    echo "vorn.sh: missing packages; install them with" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    echo "or, where there is no sudo (a minimal Debian has none), as root:" >&2
    echo "  su -c 'apt-get install ${missing[*]}'" >&2
    echo "then run $0 again." >&2
    exit 1
  fi
  echo "vorn.sh: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

# One workflow of CMakePresets.json: configure, build and, but for the demo, test.
run_workflow() {
  cmake --workflow --preset "$1"
}

# gtest prints a skip as "file:line: Skipped", the reason, then "[  SKIPPED ]".
print_skips() {
  local log=$1/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  awk '
    / Test: / && /^[0-9]+\/[0-9]+ / { name = $3 }
    /: Skipped$/ { reason = ""; taking = 1; next }
    taking && /^\[  SKIPPED \]/ { skips[++n] = name ": " reason; taking = 0; next }
    taking { reason = reason (reason == "" ? "" : " ") $0 }
    END {
      if (!n) exit
      printf "\n%d case%s skipped:\n", n, n == 1 ? "" : "s"
      for (i = 1; i <= n; i++) print "  " skips[i]
    }' "$log"
}

run_tests() {
  local workflow build
  case ${1:-default} in
    default) workflow=test build=build ;;
    asan | tsan) workflow=$1 build=build-$1 ;;
    *) usage ;;
  esac
  install_missing "${build_packages[@]}" "${test_packages[@]}"
  rm -f "$build/Testing/Temporary/LastTest.log"
  local status=0
  run_workflow "$workflow" || status=$?
  print_skips "$build"
  return "$status"
}

case ${1:-} in
  demo)
    (($# == 1)) || usage
    install_missing "${build_packages[@]}"
    run_workflow demo
    ;;
  test)
    (($# <= 2)) || usage
    run_tests "${2:-}"
    ;;
  *) usage ;;
esac
