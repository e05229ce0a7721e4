#!/usr/bin/env bash
# The output that the README, docs/ and the manual pages show, taken from a
# real run of a build, so that it cannot drift from what the tools print:
#
#   bash scripts/sample_output.sh [--write | --check] [BUILD]   (BUILD: build/)
#
# Each place that shows output is marked in its file, and names a sample:
#   <!-- sample NAME -->  an indented block  <!-- /sample -->   (Markdown)
#   .\" sample NAME       lines in .nf/.fi   .\" /sample        (manual page)
# --write puts a fresh run's output between the marks. --check (the default)
# makes the same run and fails where a file differs from it, apart from what
# changes from run to run or machine to machine: dates and times, process
# and thread ids, addresses and offsets, build-ids, the run's scratch folder,
# and the frames and lines of the system's own libraries (their names and
# lines depend on the C library and on its debug files being installed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

mode=check
case ${1:-} in
  --write | --check) mode=${1#--}; shift ;;
  -*) echo "usage: $0 [--write | --check] [BUILD]" >&2; exit 2 ;;
esac
build=$(cd "${1:-$top/build}" && pwd)
for need in samples/myhost samples/parse bin/vorn-crash bin/vorn-run; do
  if [[ ! -x $build/$need ]]; then
    echo "sample_output: $build/$need is not built" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
blocks=$work/.blocks
mkdir -p "$blocks"
cp "$build/samples/myhost" "$build/samples/parse" "$work/"
cd "$work"
export PATH="$build/bin:$PATH" TMPDIR=/tmp
unset VORN_LOG LD_PRELOAD DEBUGINFOD_URLS

# What a run prints, with the folders of this machine spelled as a user of
# the tree sees them.
tidy() {
  sed -e "s|$build/|build/|g" -e "s|$top/||g" -e "s|$work/||g"
}

# sample NAME: the block NAME is standard input.
sample() {
  tidy >"$blocks/$1"
}

# Runs a command as a shell would show it, with its status; standard error is
# the command's own, and the shell's "Segmentation fault" line is left out.
shown() {
  printf '$ %s\n' "$*"
  local status=0
  { eval "$* 2>&1"; } 2>/dev/null || status=$?
  ((status == 0)) || echo "(exit status $status)"
}

{
  shown 'VORN_LOG=myhost.log ./myhost'
  shown 'vorn-crash myhost.log'
} | sample crash-report

shown 'cat myhost.log' | sample crash-raw

mkdir -p a b
{ VORN_LOG=a/myhost.log ./myhost; VORN_LOG=b/myhost.log ./myhost; } >/dev/null 2>&1 || true
shown 'vorn-crash --summary myhost.log a/myhost.log b/myhost.log' | sample crash-summary

shown 'vorn-run ./parse' >"$work/run.out"
sample run-report <"$work/run.out"
sed -n 's|^vorn-run: the log is \(/tmp/vorn-run\.[^/]*\)/.*|\1|p' "$work/run.out" | head -n 1 |
  while IFS= read -r kept; do rm -rf "$kept"; done

# Rewrites FILE with the samples put in; standard output.
put_samples() {
  awk -v blocks="$blocks" '
    function render(name, man,   path, line, n) {
      path = blocks "/" name
      n = 0
      while ((getline line < path) > 0) {
        ++n
        if (man) {
          gsub(/\\/, "\\e", line)
          if (line ~ /^[.\x27]/) line = "\\&" line
          print line
        } else {
          print (line == "" ? "" : "    " line)
        }
      }
      close(path)
      if (n == 0) { print "sample_output: no sample named " name > "/dev/stderr"; bad = 1 }
    }
    inside && ($0 ~ /^<!-- \/sample -->$/ || $0 ~ /^\.\\" \/sample$/) { inside = 0 }
    inside { next }
    { print }
    /^<!-- sample [a-z-]+ -->$/ { print ""; render($3, 0); print ""; inside = 1 }
    /^\.\\" sample [a-z-]+$/ { render($3, 1); inside = 1 }
    END { if (inside) { print "sample_output: a sample is not closed" > "/dev/stderr"; bad = 1 }
          exit bad }' "$1"
}

# What may differ between two runs of the same build, or two machines.
normalise() {
  sed -E \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/DATE TIME/g' \
    -e 's/0x[0-9a-f]+/0xH/g' \
    -e 's/build-id [0-9a-f]+/build-id H/g' \
    -e 's/(pid:|tid:|process |thread )[0-9]+/\1N/g' \
    -e '/pids: /s/[0-9]+/N/g' \
    -e 's#/tmp/vorn-run\.[A-Za-z0-9]+#/tmp/vorn-run.X#g' "$1" |
    awk '
      # The system libraries: a report frame in one, with every line under it.
      function indent(s) { match(s, /^ */); return RLENGTH }
      function system_lib(s) { return s ~ /(^|[ (:])\/(usr\/)?lib(64)?\// }
      function flush(   i, drop) {
        drop = 0
        for (i = 1; i <= n; ++i) if (system_lib(held[i])) drop = 1
        if (!drop) for (i = 1; i <= n; ++i) print held[i]
        n = 0
      }
      n && (indent($0) <= depth || $0 ~ /^ *$/) { flush() }
      /^ *#[0-9]+(-#[0-9]+)? / { depth = indent($0); held[++n] = $0; next }
      n { held[++n] = $0; next }
      system_lib($0) { next }
      { print }
      END { flush() }'
}

status=0
for file in "$top/README.md" "$top"/docs/*.md "$top"/man/*.1; do
  [[ -f $file ]] || continue
  grep -qE '^(<!-- sample |\.\\" sample )' "$file" || continue
  put_samples "$file" >"$work/.fresh"
  if [[ $mode == write ]]; then
    cmp -s "$work/.fresh" "$file" || { cp "$work/.fresh" "$file"; echo "sample_output: wrote ${file#"$top"/}"; }
  elif ! diff -u --label "${file#"$top"/}" --label "a real run" \
    <(normalise "$file") <(normalise "$work/.fresh"); then
    status=1
  fi
done
if ((status)); then
  echo "sample_output: the output shown differs from a real run; bash scripts/sample_output.sh --write" >&2
fi
exit "$status"
