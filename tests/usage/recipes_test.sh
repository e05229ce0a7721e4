#!/usr/bin/env bash
# Builds and runs every program of docs/recipes.md as the page shows it,
# against this build, and checks what each recipe says it does: a clean stop
# without a trace, a pre-fork server's callbacks and logs, a plugin read back
# with --module-path, why a unit must not reload by SIGHUP, and a C++ service
# joining its threads on SIGTERM. Each process is bounded: a hang fails.
#
# usage: recipes_test.sh SOURCE_DIR LIB_DIR VORN_CRASH|- INCLUDE_DIR...
set -euo pipefail

source_dir=$1
lib=$2
vorn_crash=$3
shift 3
includes=()
for dir in "$@"; do includes+=("-I$dir"); done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-recipes.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

# Each fenced block after "<!-- recipe: NAME -->", written to work/NAME.
awk -v out="$work" '
    /^<!-- recipe: .* -->$/ { name = $3; next }
    name != "" && /^```/ && !inside { inside = 1; next }
    inside && /^```$/ { inside = 0; name = ""; next }
    inside { print > (out "/" name) }
' "$source_dir/docs/recipes.md"
for name in stop.c prefork.c decoder.c plugin_host.c service.cpp; do
    [[ -s $work/$name ]] || fail "docs/recipes.md has no recipe $name"
done

link=(-L"$lib" -lvornframe -lvornmnt -pthread "-Wl,-rpath,$lib")
build() {
    local compiler=$1 src=$2 out=$3
    shift 3
    "$compiler" -Wall -Wextra -Werror -g "${includes[@]}" "$work/$src" -o "$work/$out" "$@" ||
        fail "$src does not build"
}

# Waits up to 10 s for a line matching the pattern in a file.
wait_for() {
    local file=$1 pattern=$2
    for ((i = 0; i < 200; i++)); do
        grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    fail "no line '$pattern' in $file"
}

# Waits up to 10 s for a background process to end; sets `status`.
wait_end() {
    local pid=$1
    for ((i = 0; i < 200; i++)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            status=0
            wait "$pid" || status=$?
            return 0
        fi
        sleep 0.05
    done
    fail "process $pid did not end"
}

# Starts a program with its own log, waits for its line, sends it the
# signal and waits for its end; sets `status`.
stop_after_line() {
    local program=$1 log=$2 pattern=$3 sig=$4
    VORN_LOG=$log "$work/$program" &
    pids+=($!)
    wait_for "$log" "$pattern"
    kill -"$sig" "${pids[-1]}"
    wait_end "${pids[-1]}"
}

step "a clean stop: a line, no trace, status 0, for each stop signal"
build cc stop.c stop "${link[@]}"
for sig in TERM INT HUP; do
    log=$work/stop-$sig.log
    stop_after_line stop "$log" '\[INFO\]: ready$' "$sig"
    ((status == 0)) || fail "stop exited with $status on SIG$sig"
    grep -Eq "\\[INFO\\]: stopping on signal $(kill -l "$sig")\$" "$log" || fail "no stopping line for SIG$sig"
    ! grep -q 'trace_info_' "$log" || fail "a trace for SIG$sig: the signal reached the handler"
done

step "why a unit must not reload by SIGHUP: without the mask it ends the host"
cat >"$work/plain.c" <<'HOST'
#include <unistd.h>
#include <vorn_frame.h>
#include <vorn_log.h>
int main(void) {
    if (vorn_frame_main() != 0) return 1;
    vorn_log_flush(vorn_log_get());
    for (;;) pause();
}
HOST
build cc plain.c plain "${link[@]}"
log=$work/plain.log
stop_after_line plain "$log" 'log init success' HUP
((status == 0)) || fail "a SIGHUP ended the host with $status"
grep -q '\]: ################# trace_info_1 ##################$' "$log" || fail "no trace of SIGHUP"

step "a pre-fork server: a worker's callback knows it is no parent; one log per worker"
build cc prefork.c prefork "${link[@]}"
log=$work/pre.log
VORN_LOG=$log "$work/prefork" &
parent=$!
pids+=("$parent")
wait_for "$log" '\[INFO\]: parent up$'
worker_pid() { sed -n 's/^.* \[pid:\([0-9]*\)\].*\[INFO\]: worker '"$1"' up$/\1/p' "$log.worker$1"; }
for i in 0 1; do
    wait_for "$log.worker$i" "\\[INFO\\]: worker $i up\$"
    pids+=("$(worker_pid "$i")")
done
! grep -q 'worker . up' "$log" || fail "a worker's line went to the parent's log"
kill -TERM "$(worker_pid 0)"
wait_for "$log.worker0" 'worker ends: nothing of the parent'"'"'s to undo$'
! grep -q 'parent ends' "$log.worker0" || fail "the worker ran the parent's clean-up"
kill -TERM "$parent"
wait_end "$parent"
grep -q '\[WARN\]: parent ends: its own clean-up here$' "$log" || fail "the parent's callback did not run"
kill -KILL "$(worker_pid 1)"

step "a plugin loaded by a relative name, read back with --module-path"
plugins=$work/plugins
mkdir -p "$plugins"
cc -Wall -Wextra -Werror -g -shared -fPIC "$work/decoder.c" -o "$plugins/libdecoder.so" ||
    fail "decoder.c does not build"
build cc plugin_host.c plugin_host "${link[@]}" -ldl
log=$work/plugin.log
status=0
(cd "$plugins" && VORN_LOG=$log "$work/plugin_host") || status=$?
((status == 128 + 11)) || fail "the plugin host ended with $status, not by SIGSEGV"
grep -q ']: ./libdecoder.so(decode+0x' "$log" || fail "the trace does not name ./libdecoder.so"
if [[ $vorn_crash != - ]]; then
    report=$(cd / && "$vorn_crash" --no-source "$log" 2>&1) || fail "vorn-crash: $report"
    grep -q 'give its folder with --module-path' <<<"$report" ||
        fail "no word of --module-path without it: $report"
    report=$(cd / && "$vorn_crash" --no-source --module-path "$plugins" "$log" 2>&1) ||
        fail "vorn-crash --module-path: $report"
    grep -Eq '#[0-9]+  decode at .*decoder\.c:5' <<<"$report" || fail "decode not named: $report"
fi

step "a C++ service: SIGTERM, its threads told to stop and joined, status 0"
build c++ service.cpp service "${link[@]}"
log=$work/service.log
stop_after_line service "$log" '\[INFO\]: ready$' TERM
((status == 0)) || fail "the service exited with $status"
for i in 0 1 2 3; do
    grep -q "\\[INFO\\]: worker $i done\$" "$log" || fail "worker $i did not finish"
done
grep -q '\[INFO\]: stopped$' "$log" || fail "no last line"
! grep -q 'trace_info_' "$log" || fail "a trace: SIGTERM reached the handler"
echo "all recipes ran as the page says"
