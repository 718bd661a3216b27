#!/usr/bin/env bash
# taggant-sign over a large input, paired in one run with the floor of what
# any signer must do: read the input once for its digest (`openssl sha256`)
# and write it once (`cat FILE > COPY`).
#
#   bench/sign_bench.sh [build dir] [size in MiB] [placement] [rounds]
#   (defaults: build 1024 overlay 3)
#
# The input is a small PE image from taggant-sign --make-pe with SIZE MiB of
# random overlay behind it. Every round times, back to back on the same file
# (from the page cache), with /usr/bin/time:
#   openssl sha256 FILE; cat FILE > COPY; cat FILE > COPY && sync COPY;
#   taggant-sign -o FILE (a regular file: written to a temporary file that
#   reaches the disk, fsync, before it is renamed over the target);
#   taggant-sign -o /dev/null (written into: no fsync, so the reading,
#   hashing and writing alone).
# It prints the ratios of the signer to sha256 + cat (the goal: at most 1.5)
# and to sha256 + cat + sync, and the signer's peak memory (the goal: under
# 64 MiB at any size). Writing a regular output is bound by the disk: cat
# leaves its pages for the kernel to write later, the signer waits for them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size_mib=${2:-1024}
placement=${3:-overlay}
rounds=${4:-3}
sign=$build/bin/taggant-sign
[ -x "$sign" ] || { echo "sign_bench.sh: $sign is missing; build the target taggant-sign" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "sign_bench.sh: /usr/bin/time is missing" >&2; exit 1; }
command -v openssl >/dev/null || { echo "sign_bench.sh: the openssl command is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/taggant-sign-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) processors"
echo "load:    $(uptime | sed 's/.*load average/load average/')"

bash "$root/scripts/make-demo-files.sh" "$sign" demo >/dev/null
pki=demo/pki
"$sign" --make-pe pe32 --plain -o input.exe >/dev/null
head -c "$((size_mib << 20))" /dev/urandom >>input.exe
echo "input:   $(stat -c %s input.exe) bytes, container in the $placement"
cat input.exe >/dev/null  # into the page cache before anything is timed

# measure NAME COMMAND...: leaves "seconds peak-KiB" in $result.
# Each starts once the pages the one before left dirty are on the disk, so
# that no command pays for another's writeback.
measure() {
  local name=$1
  shift
  sync
  /usr/bin/time -f '%e %M' -o "time.$name" "$@"
  result=$(tail -n 1 "time.$name")
}

signer=(--user-cert "$pki/user.pem" --user-key "$pki/user.key" --spv-cert "$pki/spv.pem" --placement "$placement")
ratio() { awk -v s="$1" -v f="$2" 'BEGIN { printf "%.2f", s / f }'; }
for round in $(seq "$rounds"); do
  measure sha256 sh -c 'openssl sha256 input.exe >/dev/null'
  read -r sha_s _ <<<"$result"
  measure cat sh -c 'cat input.exe >copy.exe'
  read -r cat_s _ <<<"$result"
  rm -f copy.exe
  measure catsync sh -c 'cat input.exe >copy.exe && sync copy.exe'
  read -r catsync_s _ <<<"$result"
  rm -f copy.exe
  measure sign "$sign" -i input.exe "${signer[@]}" -o signed.exe >/dev/null
  read -r sign_s sign_kib <<<"$result"
  rm -f signed.exe
  measure device "$sign" -i input.exe "${signer[@]}" -o /dev/null >/dev/null 2>device.err
  read -r device_s device_kib <<<"$result"
  floor=$(awk -v a="$sha_s" -v c="$cat_s" 'BEGIN { print a + c }')
  synced=$(awk -v a="$sha_s" -v c="$catsync_s" 'BEGIN { print a + c }')
  echo "round $round: openssl sha256 ${sha_s}s, cat ${cat_s}s, cat+sync ${catsync_s}s;" \
    "taggant-sign to a file ${sign_s}s (peak ${sign_kib} KiB), to /dev/null ${device_s}s (peak ${device_kib} KiB)"
  echo "  ratios: file/(sha256+cat) $(ratio "$sign_s" "$floor")," \
    "file/(sha256+cat+sync) $(ratio "$sign_s" "$synced"), /dev/null/(sha256+cat) $(ratio "$device_s" "$floor")"
done
echo "goals: ratio at most 1.5; peak memory under 65536 KiB"
echo "load:    $(uptime | sed 's/.*load average/load average/')"
