#!/usr/bin/env bash
# Hostile inputs, end to end: files and trees an attacker can plant in a
# share, built here with our own tools (taggant-sign, the demo PKI made by
# scripts/make-demo-files.sh with the openssl command, dd, truncate, mkfifo,
# ln). Each case checks its own outcome, and every run of the analyzer is
# checked for what must hold whatever the input:
#   - it ends (a time limit), with exit status 0 or 1, never by a signal;
#   - its peak memory stays bounded (/usr/bin/time);
#   - its report is well-formed XML (xmllint);
#   - no raw control byte reaches standard output or standard error: none of
#     0x00-0x1F except TAB and LF, no 0x7F, no C1 control (0x80-0x9F alone,
#     or U+0080-U+009F in UTF-8).
#
#   run.sh <taggant> <taggant-sign> <scratch dir>
#   TAGGANT_HOSTILE_LARGE=1 run.sh ...   also hashes a 4 GiB file whole
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: run.sh <taggant> <taggant-sign> <scratch dir>" >&2
  exit 2
fi
taggant=$1 sign=$2 work=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in openssl xmllint perl /usr/bin/time timeout truncate mkfifo; do
  command -v "$tool" >/dev/null || { echo "hostile: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
case $work in
  ""|/) echo "hostile: refusing scratch dir \"$work\"" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work"

memory_limit_kib=65536
# A hang detector, not a speed goal (bench/ has that): generous for a busy
# machine.
time_limit=60
failures=0
current=""
fail() { echo "hostile: $current: $*" >&2; failures=$((failures + 1)); }

# --- PKI and a signed file -------------------------------------------------
bash "$root/scripts/make-demo-files.sh" "$sign" "$work/demo" >/dev/null ||
  { echo "hostile: making the demo PKI failed" >&2; exit 1; }
pki=$work/demo/pki
signer=(--user-cert "$pki/user.pem" --user-key "$pki/user.key" --spv-cert "$pki/spv.pem"
        --packer-id 7 --packer-version 2.4.1)
make_signed() { # output [taggant-sign options...]
  local output=$1; shift
  "$sign" --make-pe pe32 "${signer[@]}" "$@" -o "$output" >/dev/null ||
    fail "taggant-sign could not write $output"
}
valid=$work/valid.exe
make_signed "$valid"

# --- running the analyzer --------------------------------------------------
# scan NAME INPUT [options...]: runs the analyzer with the demo roots and a
# report; leaves $status, $out (stdout file), $err (stderr file), $report.
scan() {
  local name=$1 input=$2; shift 2
  out=$work/$name.out err=$work/$name.err report=$work/$name.xml
  local rss=$work/$name.rss
  timeout "$time_limit" /usr/bin/time -f %M -o "$rss" \
    "$taggant" --anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem" -i "$input" -r "$report" "$@" \
    >"$out" 2>"$err"
  status=$?
  if [ "$status" -eq 124 ]; then fail "did not end within $time_limit s"; return; fi
  if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then fail "exit status $status"; fi
  # time writes "Command exited with non-zero status N" before the number.
  local kib
  kib=$(tail -n 1 "$rss")
  if ! [[ $kib =~ ^[0-9]+$ ]]; then
    fail "no peak memory measured"
  elif [ "$kib" -gt "$memory_limit_kib" ]; then
    fail "peak memory $kib KiB above $memory_limit_kib KiB"
  fi
  xmllint --noout "$report" 2>>"$work/xmllint.err" || fail "report is not well-formed"
  local stream
  for stream in "$out" "$err"; do
    raw_controls "$stream" || fail "raw control byte on $(basename "$stream")"
  done
}

# Exit status 1 when the file holds a raw control byte. Well-formed UTF-8
# sequences are taken out before looking for lone C1 bytes, so that the
# continuation bytes of real characters (U+201B is E2 80 9B) do not count.
raw_controls() {
  perl -0777 -ne '
    exit 1 if /[\x00-\x08\x0b-\x1f\x7f]/ || /\xc2[\x80-\x9f]/;
    s/[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf]{2}|\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf]{2}|[\xf1-\xf3][\x80-\xbf]{3}|\xf4[\x80-\x8f][\x80-\xbf]{2}//g;
    exit(/[\x80-\x9f]/ ? 1 : 0);' "$1"
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1: $(head -c 300 "$err")"; }
expect_out() { grep -qF -- "$1" "$out" || fail "no line \"$1\" on standard output"; }
expect_err() { grep -qF -- "$1" "$err" || fail "no \"$1\" on standard error"; }
count() { # pattern file
  grep -c -- "$1" "$2"
}
expect_count() { # what expected actual
  [ "$3" -eq "$2" ] || fail "$1: $3, expected $2"
}

# --- a certificate with a malformed time between two valid files -----------
# The certificate set is not signed: the SPV certificate carried in the CMS
# may be anything. Its notBefore gets month 13.
current=malformed-time
mkdir -p "$work/share"
openssl x509 -in "$pki/spv.pem" -outform DER -out "$work/spv.der"
perl -0777 -pi -e 's/\x17\x0d(\d\d)\d\d(\d{8}Z)/\x17\x0d${1}13$2/' "$work/spv.der"
cp "$valid" "$work/share/a.exe"
"$sign" --make-pe pe32 --user-cert "$pki/user.pem" --user-key "$pki/user.key" --spv-cert "$work/spv.der" \
  --packer-id 7 --packer-version 2.4.1 -o "$work/share/b.exe" >/dev/null || fail "taggant-sign refused the patched SPV"
cp "$valid" "$work/share/c.exe"
scan malformed-time "$work/share" -c
expect_status 0
expect_count "VALID verdicts" 2 "$(count ' \[Taggant VALID\]$' "$out")"
expect_count "INVALID verdicts" 1 "$(count '/b\.exe" \[Taggant INVALID\]$' "$out")"
expect_count "warnings" 1 "$(count '^Warning: ' "$err")"
expect_err "Warning: \"$work/share/b.exe\": not_before time conversion failed."
expect_count "report entries" 3 "$(count '<entry>' "$report")"

# --- a FIFO, a link cycle, a dangling link --------------------------------
# A FIFO has no size: the run ends at once with the file system's error
# instead of blocking on it. A cycle is walked once. A dangling link cannot
# be opened: the file system's error ends the run.
current=fifo
mkdir -p "$work/fifo"
mkfifo "$work/fifo/pipe"
scan fifo "$work/fifo"
expect_status 1
expect_err "Error: "
expect_err "/fifo/pipe"

current=cycle
mkdir -p "$work/cycle/sub"
cp "$valid" "$work/cycle/sub/v.exe"
ln -s .. "$work/cycle/sub/up"
ln -s "$work/cycle" "$work/cycle/sub/again"
scan cycle "$work/cycle"
expect_status 0
expect_count "verdict lines" 1 "$(count '^"' "$out")"
expect_out "\"$work/cycle/sub/v.exe\" [Taggant VALID]"

current=dangling
mkdir -p "$work/dangling"
ln -s "$work/nowhere" "$work/dangling/link"
scan dangling "$work/dangling"
expect_status 1
expect_err "Error: bad open: No such file or directory: \"$work/dangling/link\""

# --- names that try to reach the terminal ---------------------------------
# Each file prints exactly one line: a line feed cannot forge another file's
# verdict, escape sequences and C1 controls (0x9B alone is CSI) print as \xNN.
current=names
mkdir -p "$work/names"
for name in $'lf\n"forged.exe" [Taggant VALID]' $'esc\e[2J\e]0;title\a' $'lone-c1\x9b2J\x85' \
            $'utf8-c1\xc2\x9b' $'invalid\xff\xfe\xc3' $'caf\xc3\xa9 \xe2\x80\x9b'; do
  cp "$valid" "$work/names/$name"
done
scan names "$work/names"
expect_status 0
expect_count "verdict lines" 6 "$(count '^"' "$out")"
expect_count "VALID verdicts" 6 "$(count '" \[Taggant VALID\]$' "$out")"
grep -q '^"forged.exe"' "$out" && fail "a forged verdict line was printed"
expect_out "/names/lf\\x0a&\"forged.exe&\" [Taggant VALID]\" [Taggant VALID]"
expect_out "/names/lone-c1\\x9b2J\\x85\" [Taggant VALID]"
expect_out "/names/utf8-c1\\xc2\\x9b\" [Taggant VALID]"
expect_out "/names/caf"$'\xc3\xa9 \xe2\x80\x9b'"\" [Taggant VALID]"

# --- a file truncated while it is hashed ----------------------------------
# A large sparse overlay keeps the hash busy; the file is cut back while the
# analyzer reads it. Where exactly the cut lands is up to the scheduler; the
# outcome must be a verdict for the file, whatever it is.
current=truncated
mkdir -p "$work/truncated"
cp "$valid" "$work/truncated/t.exe"
size=$(stat -c %s "$valid")
truncate -s +512M "$work/truncated/t.exe"
( sleep 0.2; truncate -s "$size" "$work/truncated/t.exe" ) &
cutter=$!
scan truncated "$work/truncated/t.exe" -b
wait "$cutter"
expect_status 0
expect_count "verdict lines" 1 "$(count '" \[Taggant \(VALID\|INVALID\)\]$' "$out")"
expect_count "full-hash lines" 1 "$(count '^Fullhash Valid: \(True\|False\)$' "$out")"

# --- a sparse 4 GiB file with a taggant -----------------------------------
# 4 GiB is one past the largest 32-bit size. With the hash end stated before
# the appended hole the file stays VALID and the hole is never read. A file
# whose appended hole must be hashed whole (and no longer matches) is 256 MiB
# by default: hashing 4 GiB takes several seconds of CPU, too long for a
# shared test machine; TAGGANT_HOSTILE_LARGE=1 makes that one 4 GiB too.
# Memory stays flat either way.
current=sparse
mkdir -p "$work/sparse"
truncate -s 4G "$work/sparse/probe"
if [ "$(stat -c %b "$work/sparse/probe")" -gt 2048 ]; then
  echo "hostile: sparse: skipped, the file system under $work does not keep holes" >&2
  rm -rf "$work/sparse"
else
  rm "$work/sparse/probe"
  make_signed "$work/sparse/stated-end.exe" --physical-end end
  truncate -s 4G "$work/sparse/stated-end.exe"
  cp "$valid" "$work/sparse/appended.exe"
  if [ "${TAGGANT_HOSTILE_LARGE:-0}" = 1 ]; then
    truncate -s 4G "$work/sparse/appended.exe"
    time_limit=300
  else
    truncate -s 256M "$work/sparse/appended.exe"
  fi
  scan sparse "$work/sparse" -b
  expect_status 0
  expect_out "\"$work/sparse/stated-end.exe\" [Taggant VALID]"
  expect_out "\"$work/sparse/appended.exe\" [Taggant INVALID]"
  expect_count "Fullhash False" 1 "$(count '^Fullhash Valid: False$' "$out")"
  rm -rf "$work/sparse"
fi

# --- revocation lists -------------------------------------------------------
# A list of a million thumbprints (every other one with a time), the demo
# User's among them in the paired form `openssl x509 -fingerprint` prints.
# The list is read as it streams and held compactly: the scan's peak memory
# stays within the usual bound plus 64 MiB, and the listed User's file is
# revoked.
current=revocation-list
list=$work/revoked.txt
user_thumbprint=$(openssl x509 -in "$pki/user.pem" -noout -fingerprint -sha256 | sed 's/^.*=//')
{
  echo "# a million revoked licences"
  openssl rand 16000000 | perl -e 'local $/ = \32; my $n = 0;
    while (<STDIN>) { print unpack("H*", $_), ($n++ % 2 ? " 2026-06-01T12:00:00Z\n" : "\n") }'
  echo "$user_thumbprint 2020-01-01"
  openssl rand 15999968 | perl -e 'local $/ = \32; while (<STDIN>) { print unpack("H*", $_), "\n" }'
} >"$list"
expect_count "list lines" 1000001 "$(wc -l <"$list")"
saved_memory_limit_kib=$memory_limit_kib
memory_limit_kib=$((17 * 1024 + 65536))  # the scan alone takes about 17 MiB
scan revocation-list "$valid" -c --revoked "$list"
memory_limit_kib=$saved_memory_limit_kib
expect_status 0
expect_out "\"$valid\" [Taggant INVALID]"
expect_out "Validation Error: certificate revoked (certificate depth: 0)"
rm -f "$list"

if [ "$failures" -ne 0 ]; then
  echo "hostile: $failures check(s) failed; outputs are in $work" >&2
  exit 1
fi
echo "hostile: all cases passed"
