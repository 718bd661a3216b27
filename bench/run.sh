#!/usr/bin/env bash
# Scan and hash benchmarks in one go, against an existing build:
#
#   bench/run.sh [build dir] [tagged files] [untagged files] [hash size]
#   (defaults: build 5000 30000 1G)
#
# 1. A folder of taggant files (own PKI from the demo generator, each with a
#    time stamp and a hash map), scanned with an XML report at -j 1 and at
#    -j <all processors>.
# 2. A folder of untagged PE files (and some text files) with an XML report,
#    then one line from bench/scan_untagged.sh: untagged files of a real
#    folder's sizes and layouts.
# 3. The full-file hash of a generated file (taggant_bench), beside
#    `openssl dgst -sha256` over the same file and `openssl speed -evp sha256`
#    with 64 KiB blocks, measured in this run; the peak memory of the hash,
#    and of the taggant program over a real 1 GiB taggant file.
#
# Files are read from the page cache (each folder is scanned once before it
# is timed). Figures on a loaded machine are noisy: the script prints the
# load average.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tagged=${2:-5000}
untagged=${3:-30000}
hash_size=${4:-1G}
taggant=$build/bin/taggant
sign=$build/bin/taggant-sign
bench=$build/bin/taggant_bench
for program in "$taggant" "$sign" "$bench"; do
  [ -x "$program" ] || { echo "run.sh: $program is missing; build the targets taggant taggant-sign taggant_bench" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "run.sh: the openssl command is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/taggant-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=$(getconf _NPROCESSORS_ONLN)

echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $jobs online processors"
echo "load:    $(uptime | sed 's/.*load average/load average/')"
echo

bash "$root/scripts/make-demo-files.sh" "$sign" "$work/demo" >/dev/null
pki=$work/demo/pki
anchors=(--anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem")

now() { date +%s.%N; }
# seconds files -> files/s
rate() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.0f", n / s }'; }

# Copies source to every name, one tee per batch: a process per file is slow.
copies() { # source names...
  local source=$1; shift
  while [ $# -gt 0 ]; do
    local batch=("${@:1:500}")
    tee "${batch[@]}" <"$source" >/dev/null
    shift $((${#batch[@]}))
  done
}

# Runs the scan once to warm the page cache, then times it; prints
# "<seconds> <peak KiB>".
timed_scan() { # folder jobs
  "$taggant" "${anchors[@]}" -i "$1" -s -r "$work/report.xml" -j "$2" >/dev/null 2>&1 || true
  local start end
  start=$(now)
  /usr/bin/time -f "%M" -o "$work/peak" "$taggant" "${anchors[@]}" -i "$1" -s -r "$work/report.xml" -j "$2" \
    >/dev/null 2>"$work/scan.err" || { echo "run.sh: the scan failed:" >&2; cat "$work/scan.err" >&2; exit 1; }
  end=$(now)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $(cat "$work/peak")"
}

# --- 1. taggant files -------------------------------------------------------
# 50 distinct taggants (packer ids differ), copied into folders of 500.
distinct=50
mkdir -p "$work/sources" "$work/tagged"
for i in $(seq 1 $distinct); do
  "$sign" --make-pe pe32 --user-cert "$pki/user.pem" --user-key "$pki/user.key" --spv-cert "$pki/spv.pem" \
    --packer-id "$i" --packer-version 2.4.1 --tsa-cert "$pki/tsa.pem" --tsa-key "$pki/tsa.key" \
    --hash-map 0:0x400 -o "$work/sources/t$i.exe" >/dev/null
done
for n in $(seq 0 $(((tagged - 1) / 500))); do mkdir -p "$work/tagged/d$n"; done
for i in $(seq 0 $((distinct - 1))); do
  names=()
  for ((n = i; n < tagged; n += distinct)); do names+=("$work/tagged/d$((n / 500))/f$n.exe"); done
  [ ${#names[@]} -eq 0 ] || copies "$work/sources/t$((i + 1)).exe" "${names[@]}"
done
valid=$("$taggant" "${anchors[@]}" -i "$work/tagged" -j "$jobs" | grep -c 'Taggant VALID' || true)
echo "tagged files: $tagged (time stamp and hash map on each; $valid verify as VALID), XML report"
for j in 1 "$jobs"; do
  read -r seconds peak < <(timed_scan "$work/tagged" "$j")
  printf '  -j %-3s %8.3f s  %8s files/s  peak %6.1f MiB\n' "$j" "$seconds" "$(rate "$seconds" "$tagged")" \
    "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
done
rm -rf "$work/tagged" "$work/sources"

# --- 2. untagged files ------------------------------------------------------
mkdir -p "$work/untagged"
for n in $(seq 0 $(((untagged - 1) / 1000))); do mkdir -p "$work/untagged/d$n"; done
text=() pe32plus=() pe32=()
for ((n = 0; n < untagged; ++n)); do
  folder=$work/untagged/d$((n / 1000))
  case $((n % 10)) in
    0) text+=("$folder/f$n.txt") ;;
    1|2|3) pe32plus+=("$folder/f$n.exe") ;;
    *) pe32+=("$folder/f$n.exe") ;;
  esac
done
copies "$work/demo/files/not-a-pe.txt" "${text[@]}"
copies "$work/demo/files/no-taggant-pe32plus.exe" "${pe32plus[@]}"
copies "$work/demo/files/no-taggant-pe32.exe" "${pe32[@]}"
echo "untagged files: $untagged (PE32, PE32+ and text), XML report"
for j in 1 "$jobs"; do
  read -r seconds peak < <(timed_scan "$work/untagged" "$j")
  printf '  -j %-3s %8.3f s  %8s files/s  peak %6.1f MiB\n' "$j" "$seconds" "$(rate "$seconds" "$untagged")" \
    "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
done
rm -rf "$work/untagged"
# The same count of files of a few KiB to a few hundred KiB, entry points and
# load configurations past the first page (bench/scan_untagged.sh; its
# corpus generator is built with the tests).
if [ -x "$build/bin/make_untagged_corpus" ]; then
  # awk reads to the end: grep -m1 would close the pipe early, and the
  # script's SIGPIPE would end this one under pipefail.
  line=$(ROUNDS=1 bash "$root/bench/scan_untagged.sh" "$build" "$untagged" \
    | awk -v want="-j $jobs " 'index($0, want) && !found { print; found = 1 }')
  echo "untagged files shaped like a real folder (bench/scan_untagged.sh): -j${line#*-j}"
fi

# --- 3. full-file hash ------------------------------------------------------
echo "full-file hash of a $hash_size file"
"$bench" --dir "$work" --keep "$hash_size" >/dev/null   # writes the file and warms the cache
big=$(ls "$work"/taggant-bench-*.exe | head -1)
line=$("$bench" --dir "$work" "$hash_size" | tail -1)
ours=$(awk '{ for (i = 1; i <= NF; i++) if ($i == "MB/s") print $(i - 1) }' <<<"$line")
peak=$(sed -n 's/.*peak RSS \([0-9.]*\) -> \([0-9.]*\) MiB.*/\2/p' <<<"$line")
bytes=$(stat -c %s "$big")
start=$(now)
openssl dgst -sha256 "$big" >/dev/null
end=$(now)
dgst=$(awk -v a="$start" -v b="$end" -v n="$bytes" 'BEGIN { printf "%.1f", n / (b - a) / 1e6 }')
speed=$(openssl speed -evp sha256 -bytes 65536 -seconds 3 2>/dev/null | awk '$1 == "sha256" { sub("k", "", $2); printf "%.1f", $2 / 1000 }')
printf '  taggant full-file hash  %8s MB/s   peak RSS of the benchmark process %s MiB\n' "$ours" "$peak"
printf '  openssl dgst -sha256    %8s MB/s   ratio %.2f\n' "$dgst" "$(awk -v a="$ours" -v b="$dgst" 'BEGIN { print a / b }')"
printf '  openssl speed (64 KiB)  %8s MB/s   ratio %.2f\n' "$speed" "$(awk -v a="$ours" -v b="$speed" 'BEGIN { print a / b }')"
rm -f "$big"

# The taggant program over a real taggant file of that size: the taggant in
# the overlay after the generated data, so the full-file hash reads it all.
"$sign" --make-pe pe32 --plain -o "$work/plain.exe" >/dev/null
head -c "$(numfmt --from=iec "$hash_size")" /dev/zero >>"$work/plain.exe"
"$sign" --input "$work/plain.exe" --user-cert "$pki/user.pem" --user-key "$pki/user.key" --spv-cert "$pki/spv.pem" \
  -o "$work/big-tagged.exe" >/dev/null
rm -f "$work/plain.exe"
"$taggant" "${anchors[@]}" -i "$work/big-tagged.exe" -j 1 >/dev/null 2>&1 || true
start=$(now)
verdict=$(/usr/bin/time -f "%M" -o "$work/peak" "$taggant" "${anchors[@]}" -i "$work/big-tagged.exe" -j 1 | tail -1)
end=$(now)
small=$(/usr/bin/time -f "%M" "$taggant" "${anchors[@]}" -i "$work/demo/files/valid-pe32.exe" 2>&1 >/dev/null | tail -1)
printf '  taggant -i <%s taggant file>: %s in %.2f s, peak RSS %.1f MiB (%.1f MiB for a 10 KiB taggant file)\n' \
  "$hash_size" "$verdict" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
  "$(awk -v k="$(cat "$work/peak")" 'BEGIN { print k / 1024 }')" "$(awk -v k="$small" 'BEGIN { print k / 1024 }')"
# The same with the file's SHA-256 in the JSON line: the full-file hash's one
# read gives it, the second digest running on the read-ahead thread.
timed() { local a b; a=$(now); "$@" >/dev/null 2>&1 || true; b=$(now); awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b - a }'; }
plain=$(timed "$taggant" "${anchors[@]}" -s -j 1 -i "$work/big-tagged.exe" --json /dev/null)
digest=$(timed "$taggant" "${anchors[@]}" -s -j 1 -i "$work/big-tagged.exe" --json /dev/null --sha256)
dgst=$(timed openssl dgst -sha256 "$work/big-tagged.exe")
printf '  --json: %s s; with --sha256: %s s; openssl dgst -sha256 alone: %s s\n' "$plain" "$digest" "$dgst"
