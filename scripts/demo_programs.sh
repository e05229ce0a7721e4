#!/usr/bin/env bash
# A tour of the eight programs: each runs once in a scratch folder, its
# command line shown before its output.
set -euo pipefail
bin=${VORN_BUILD:?VORN_BUILD must name the build folder}/bin
export PATH="$bin:$PATH"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

show() {
  printf '$ %s\n' "$1"
  eval "$1"
}

echo "== the eight programs (in $scratch)"
echo "# orphanfile holds its file 15 s; it runs in the background meanwhile"
echo contents >tempfile
ln tempfile keep
show 'orphanfile >orphanfile.out &'
orphan=$!

echo
echo "# pathkind: the type of each path itself, links not followed"
mkfifo fifo
ln -s missing link
show 'pathkind / /dev/null fifo link missing'

echo
echo "# fdmode: the access mode of a descriptor the shell opened"
show 'fdmode 0 <keep'
show 'fdmode 5 5<>keep'
show 'fdmode 1 >>out; cat out'
show 'fdmode 7'

echo
echo "# readcheck: the permission test beside a real open"
show 'readcheck keep'
show 'readcheck nothing-here'

echo
echo "# createpair: 0666 asked for twice, under the masks 0 and 066"
show 'umask 022; createpair; stat -c "%A %n" foo bar'

echo
echo "# permflip: set-group-ID on, group-execute off; bar to 0644"
show 'chmod 0775 foo; permflip; stat -c "%A %n" foo bar'

echo
echo "# charcopy: the value of EOF, then the input byte for byte"
show 'printf "a\0b\377" | charcopy | od -An -c'

echo
echo "# twoident: logs from two threads and sleeps for ever; the second"
echo "# thread, named sub, is gone within moments, so only the main one is listed"
show 'twoident & sleep 0.3; cat /proc/$!/task/*/comm; kill $!'

echo
echo "# orphanfile, meanwhile: its name went at once, the contents stay under keep"
show 'ls'
show 'wait $orphan; cat orphanfile.out; cat keep'
