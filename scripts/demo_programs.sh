#!/usr/bin/env bash
# A tour of the eight programs: each runs once in a scratch folder, its
# command line shown before its output.
set -euo pipefail
build=${VORN_BUILD:?VORN_BUILD must name the build folder}
export PATH="$build/bin:$build/demo:$PATH"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

show() {
  printf '$ %s\n' "$1"
  eval "$1"
}

# Where twoident's records go on this machine when the demo does not catch them.
where_records_go() {
  if [[ -S /run/systemd/journal/dev-log ]]; then
    echo "#   to the journal; see them with: journalctl -t main -t sub"
  elif [[ -S /dev/log && -f /var/log/syslog ]]; then
    echo "#   to the system logger, which files them in /var/log/syslog; see them with:"
    echo "#   grep -E ' (main|sub)\[' /var/log/syslog"
  elif [[ -S /dev/log ]]; then
    echo "#   to the system logger listening on /dev/log; its configuration says where"
  else
    echo "#   nowhere: no system logger listens on /dev/log here, so they are dropped"
    echo "#   without a word"
  fi
}

# How twoident can get a /dev/log of the demo's own: a private mount
# namespace, for root where it may make one, else inside a user namespace;
# empty if neither works here. Each way is tried first with the mount the
# tour makes, since being root is not enough: a container without
# CAP_SYS_ADMIN refuses the namespace, and a chroot whose root is no mount
# point refuses the private propagation.
private_namespace() {
  local ways=("unshare --user --map-root-user --mount --propagation private")
  ((EUID != 0)) || ways=("unshare --mount --propagation private" "${ways[@]}")
  local way
  for way in "${ways[@]}"; do
    if $way sh -c 'mount -t tmpfs tmpfs /dev' >/dev/null 2>&1; then
      echo "$way"
      return
    fi
  done
}

echo "== the eight programs (in $scratch)"
echo "# First the files the tour works on:"
show 'echo contents >tempfile'
echo "#   a second name for the same file, a hard link, keeps its contents reachable:"
show 'ln tempfile keep'
echo "#   a named pipe, and a symbolic link to a name that does not exist:"
show 'mkfifo fifo'
show 'ln -s missing link'

echo
echo "# orphanfile: opens tempfile, removes its name, then holds the file open"
echo "# for 15 s before it writes \"done\". It runs in the background meanwhile;"
echo "# the tour comes back to it at the end."
show 'orphanfile >orphanfile.out &'
orphan=$!

echo
echo "# pathkind: the type of each path itself, links not followed"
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
echo "# twoident: three records to the system log from two threads, then it"
echo "# sleeps until killed. Run by hand on this machine, its records go"
where_records_go
namespace=$(private_namespace)
if [[ -n $namespace ]]; then
  echo "# To show them, the demo stands in for the system logger: demo_syslog_catch"
  echo "# binds a socket of its own, log, and twoident runs in a private mount"
  echo "# namespace where that socket is /dev/log (nothing on the machine changes)."
  echo "# twoident waits 10 s before its last record; the demo waits with it."
  show "demo_syslog_catch log 3 $namespace \\
    sh -c 'mount -t tmpfs tmpfs /dev && touch /dev/log && mount --bind log /dev/log && exec twoident'"
  echo "# <14> is facility user (1) x 8 + level info (6); <78> is cron (9) x 8 + info."
  echo "# The second thread, named sub, opened the log as sub with facility cron and"
  echo "# ended right after its record. Identity and facility belong to the whole"
  echo "# process, so the main thread's last record carries sub and cron too."
  echo "# twoident never ends by itself: the demo ended it."
else
  echo "# This machine lets the demo neither mount nor make a user namespace, so it"
  echo "# cannot show the records. It shows the threads instead: the second one,"
  echo "# named sub, is gone within moments, so only the main one is listed."
  show 'twoident & sleep 0.3; cat /proc/$!/task/*/comm; kill $!'
fi

echo
echo "# orphanfile, meanwhile: its name went at once, the contents stay under keep"
show 'ls'
if kill -0 "$orphan" 2>/dev/null; then
  echo "# orphanfile still holds its file; waiting for the rest of its 15 s."
fi
show 'wait $orphan; cat orphanfile.out; cat keep'
echo "# Into a file both lines were written at its end; on a terminal"
echo "# \"file unlinked\" shows at once and \"done\" 15 s later."

