#!/usr/bin/env bash
# Scan rate over a tree of untagged files shaped like a real software folder:
#
#   bench/scan_untagged.sh [build dir] [files] [other taggant program...]
#   (defaults: build 20000)
#
# make_untagged_corpus (built with the benchmarks) writes the tree under a
# temporary directory: nine files in ten are PE32 or PE32+ images of a few
# KiB to a few hundred KiB without a taggant, the rest are not PE files. The
# build's taggant scans it with an XML report at -j <all processors> and at
# -j 1, each program named after the build directory too (for instance the
# taggant of a build of another branch) in turn, round after round; the best
# round of each counts. Printed per program and -j: files/s by the wall
# clock, and processor time (user + system) per file, which a loaded machine
# distorts far less. The yardstick is 40,000 files/s at -j 2.
#
# Files are read from the page cache (the tree is scanned once before it is
# timed). The load average is printed before and after.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
files=${2:-20000}
shift $(($# < 2 ? $# : 2))
rounds=${ROUNDS:-3}
yardstick=40000
programs=("$build/bin/taggant" "$@")
corpus=$build/bin/make_untagged_corpus
for program in "${programs[@]}" "$corpus"; do
  [ -x "$program" ] || { echo "scan_untagged.sh: $program is missing; build the targets taggant make_untagged_corpus" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/taggant-untagged-XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=$(getconf _NPROCESSORS_ONLN)
load() { uptime | sed 's/.*load average: //'; }

echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $jobs online processors"
echo "load average before: $(load)"
echo "corpus:  $("$corpus" "$work/tree" "$files")"

# One timed scan: "<wall seconds> <user + system seconds>".
scan() { # program jobs
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$1" -i "$work/tree" -s -r "$work/report.xml" -j "$2" \
    >/dev/null 2>"$work/scan.err" || {
    echo "scan_untagged.sh: $1 failed:" >&2
    cat "$work/scan.err" >&2
    exit 1
  }
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$work/time"
}

# The verdicts must agree before the rates mean anything.
for p in "${!programs[@]}"; do
  "${programs[$p]}" -i "$work/tree" -s -r "$work/report$p.xml" -j "$jobs" >/dev/null 2>&1 || true
  if [ "$p" -gt 0 ] && ! cmp -s "$work/report0.xml" "$work/report$p.xml"; then
    echo "scan_untagged.sh: ${programs[$p]} writes another report than ${programs[0]}" >&2
    exit 1
  fi
done

declare -A best_wall best_cpu
for round in $(seq 1 "$rounds"); do
  for p in "${!programs[@]}"; do
    for j in "$jobs" 1; do
      read -r wall cpu < <(scan "${programs[$p]}" "$j")
      key=$p/$j
      if [ -z "${best_wall[$key]:-}" ] || awk -v a="$wall" -v b="${best_wall[$key]}" 'BEGIN { exit !(a < b) }'; then
        best_wall[$key]=$wall
      fi
      if [ -z "${best_cpu[$key]:-}" ] || awk -v a="$cpu" -v b="${best_cpu[$key]}" 'BEGIN { exit !(a < b) }'; then
        best_cpu[$key]=$cpu
      fi
    done
  done
done

echo "best of $rounds rounds, $files files, XML report:"
for p in "${!programs[@]}"; do
  echo "  ${programs[$p]}"
  for j in "$jobs" 1; do
    key=$p/$j
    awk -v w="${best_wall[$key]}" -v c="${best_cpu[$key]}" -v n="$files" -v j="$j" -v jobs="$jobs" -v y="$yardstick" '
      BEGIN {
        rate = w > 0 ? n / w : 0
        mark = ""
        if (j == jobs && jobs == 2) mark = rate >= y ? "  (yardstick " y ": met)" : "  (yardstick " y ": missed)"
        printf "    -j %-3s %8.3f s  %8.0f files/s  %6.1f us processor time per file%s\n", j, w, rate, c / n * 1e6, mark
      }'
  done
done
echo "load average after: $(load)"
