#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and moves the prefix elsewhere, so
# nothing in it can lean on where it was built or installed. Then checks the
# layout and builds and runs hosts against it as an outside project would:
# once through find_package(vorn), once through pkg-config and a plain compiler.
#
# usage: consumer_test.sh CMAKE BUILD_DIR SOURCE_DIR LIBDIR [EXECUTABLE...]
set -euo pipefail

if (($# < 4)); then
    echo "usage: $0 CMAKE BUILD_DIR SOURCE_DIR LIBDIR [EXECUTABLE...]" >&2
    exit 2
fi
cmake=$1
build=$(realpath "$2")
source=$(realpath "$3")
libdir=$4
shift 4
executables=("$@")
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
staged=$work/staged
prefix=$work/moved/prefix

# Only the installed tree's own search paths may lead to its libraries.
unset LD_LIBRARY_PATH PKG_CONFIG_LIBDIR CMAKE_PREFIX_PATH
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

# Runs a command quietly, showing its output only when it fails.
quiet() {
    local out=$work/last-command.log
    "$@" >"$out" 2>&1 || {
        cat "$out" >&2
        fail "$*"
    }
}

same_file() { [[ $(realpath -m "$1") == "$(realpath -m "$2")" ]]; }

# Runs one host with a log of its own and checks that its line is there, whole.
run_host() {
    local exe=$1 word=$2
    local log=$work/logs/$word.log
    mkdir -p "$work/logs"
    VORN_LOG=$log "$exe" "$word" || fail "$exe exited with status $?"
    [[ -f $log ]] || fail "$exe wrote no log"
    local stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
    grep -Eq "^$stamp \[pid:[0-9]+\]\[tid:[0-9]+\]\[INFO\]: consumer $word\$" "$log" || {
        cat "$log" >&2
        fail "$exe: line 'consumer $word' not in its log"
    }
}

step "install, then move the prefix"
quiet "$cmake" --install "$build" --prefix "$staged"
mkdir -p "$(dirname "$prefix")"
mv "$staged" "$prefix"

step "installed layout"
expected=(
    "$libdir/libvornmnt.so" "$libdir/libvornframe.so" "$libdir/libvornpreload.so"
    include/vorn/vorn_log.h include/vorn/vorn_exception.h
    include/vorn/vorn_mnt.h include/vorn/vorn_frame.h
    "$libdir/cmake/vorn/vornConfig.cmake" "$libdir/cmake/vorn/vornConfigVersion.cmake"
    "$libdir/pkgconfig/vornmnt.pc" "$libdir/pkgconfig/vornframe.pc"
    share/doc/vorn/README.md share/doc/vorn/LICENSE share/doc/vorn/examples/host.c
    share/doc/vorn/docs/crash-path.md share/doc/vorn/docs/log.md
    share/man/man1/vorn-crash.1 share/man/man1/vorn-run.1
)
for exe in "${executables[@]}"; do
    expected+=("bin/$exe")
done
for f in "${expected[@]}"; do
    [[ -f $prefix/$f ]] || fail "not installed: $f"
done
for exe in "${executables[@]}"; do
    [[ -x $prefix/bin/$exe ]] || fail "not executable: bin/$exe"
done
soname_of() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
# The libraries a host links: the file carries the version in its name and
# its shared-object name, and the plain name is a link to it beside it.
for lib in libvornmnt.so libvornframe.so; do
    [[ -f $prefix/$libdir/$lib.1 && ! -L $prefix/$libdir/$lib.1 ]] || fail "$lib.1 is not a file"
    [[ $(soname_of "$prefix/$libdir/$lib.1") == "$lib.1" ]] ||
        fail "$lib.1 has the shared-object name '$(soname_of "$prefix/$libdir/$lib.1")'"
    [[ -L $prefix/$libdir/$lib && $(readlink "$prefix/$libdir/$lib") == "$lib.1" ]] ||
        fail "$lib is not a link to $lib.1 beside it"
done
# The preload library is loaded by its path, never linked: one plain file.
[[ ! -L $prefix/$libdir/libvornpreload.so ]] || fail "libvornpreload.so is a link"
[[ $(soname_of "$prefix/$libdir/libvornpreload.so") == libvornpreload.so ]] ||
    fail "libvornpreload.so has the shared-object name '$(soname_of "$prefix/$libdir/libvornpreload.so")'"

step "every link of the installed documents leads to an installed file"
docdir=$prefix/share/doc/vorn
while IFS= read -r doc; do
    # The targets of [text](target), without an anchor; web and mail links aside.
    while IFS= read -r target; do
        target=${target%%#*}
        [[ -n $target && $target != *://* && $target != mailto:* ]] || continue
        [[ -e $(dirname "$doc")/$target ]] ||
            fail "${doc#"$prefix"/} links to $target, which is not installed"
    done < <(grep -o '\](\([^)]*\))' "$doc" | sed 's/^](\(.*\))$/\1/')
done < <(find "$docdir" -name '*.md')

step "no installed text file names a folder of the build machine"
for path in "$build" "$source" "$staged"; do
    hits=$(grep -rIlF -- "$path" "$prefix" || true)
    [[ -z $hits ]] || fail "these name $path:"$'\n'"$hits"
done

step "installed binaries find their libraries from where they sit"
for f in "$prefix/$libdir"/libvorn*.so "${executables[@]/#/$prefix/bin/}"; do
    runpath=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    if [[ -n $runpath && $runpath != "\$ORIGIN"* ]]; then
        fail "$f searches '$runpath'"
    fi
    while read -r name arrow resolved _; do
        [[ $arrow == "=>" && $name == libvorn* ]] || continue
        [[ $resolved != not ]] || fail "$f cannot find $name"
        same_file "$resolved" "$prefix/$libdir/$name" ||
            fail "$f loads $name from $resolved"
    done < <(ldd "$f")
done

step "find_package(vorn): configure, build, run"
src=$work/cmake-consumer
mkdir -p "$src"
cp "$here/project/CMakeLists.txt" "$here/host.c" "$here/host.cpp" "$here/mnt_host.c" "$src/"
quiet "$cmake" -S "$src" -B "$src/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
found=$(sed -n 's/^vorn_DIR:PATH=//p' "$src/build/CMakeCache.txt")
same_file "$found" "$prefix/$libdir/cmake/vorn" || fail "find_package found vorn in '$found'"
quiet "$cmake" --build "$src/build" -j 4
run_host "$src/build/host_c" cmake-c
run_host "$src/build/host_cpp" cmake-cpp
run_host "$src/build/mnt_host" cmake-mnt

step "pkg-config: plain cc and c++, build, run"
for pc in vornmnt vornframe; do
    pc_libdir=$(pkg-config --variable=libdir "$pc") || fail "pkg-config does not know $pc"
    same_file "$pc_libdir" "$prefix/$libdir" || fail "$pc points at $pc_libdir"
done
out=$work/pkgconfig-consumer
mkdir -p "$out"
read -ra frame_flags <<<"$(pkg-config --cflags --libs vornframe)"
read -ra mnt_flags <<<"$(pkg-config --cflags --libs vornmnt)"
rpath=-Wl,-rpath,$(pkg-config --variable=libdir vornframe)
quiet cc -Wall -Wextra -Werror "$here/host.c" -o "$out/host_c" "${frame_flags[@]}" "$rpath"
quiet c++ -Wall -Wextra -Werror "$here/host.cpp" -o "$out/host_cpp" "${frame_flags[@]}" "$rpath"
quiet cc -Wall -Wextra -Werror "$here/mnt_host.c" -o "$out/mnt_host" "${mnt_flags[@]}" "$rpath"
run_host "$out/host_c" pc-c
run_host "$out/host_cpp" pc-cpp
run_host "$out/mnt_host" pc-mnt

step "the installed example: built as the README says, run"
quiet cc -Wall -Wextra -Werror "$prefix/share/doc/vorn/examples/host.c" -o "$out/example_host" \
    "${frame_flags[@]}" "$rpath"
VORN_LOG=$work/logs/example.log "$out/example_host" || fail "the example exited with status $?"
grep -Eq '\[INFO\]: host up, serving on port 8080$' "$work/logs/example.log" || {
    cat "$work/logs/example.log" >&2
    fail "the example's line is not in its log"
}
status=0
env -u VORN_LOG "$out/example_host" || status=$?
((status == 1)) || fail "the example without VORN_LOG ended with status $status, not 1"

if [[ -x $prefix/bin/vorn-run ]]; then
    step "the installed vorn-run finds the preload library and the crash reader beside it"
    status=0
    "$prefix/bin/vorn-run" --log "$work/logs/run.log" sh -c 'kill -SEGV $$' \
        2>"$work/run.err" || status=$?
    ((status == 139)) || { cat "$work/run.err" >&2; fail "vorn-run ended with status $status"; }
    grep -q 'SIGSEGV (signal 11) in process' "$work/run.err" || {
        cat "$work/run.err" >&2
        fail "vorn-run showed no report"
    }
fi

echo "consumer: all checks passed"
