#!/usr/bin/env bash
# Hostile inputs, end to end: files and trees an attacker can plant in a
# share, built here with our own tools (taggant-sign, the demo PKI made by
# scripts/make-demo-files.sh with the openssl command, dd, truncate, mkfifo,
# ln). Each case checks its own outcome, and every run of the analyzer is
# checked for what must hold whatever the input:
#   - it ends (a time limit), with exit status 0 or 1, never by a signal;
#   - its peak memory stays bounded (/usr/bin/time);
#   - its report is well-formed XML (xmllint), and every line of its JSON
#     Lines meets docs/taggant.schema.json;
#   - no raw control byte reaches standard output or standard error: none of
#     0x00-0x1F except TAB and LF, no 0x7F, no C1 control (0x80-0x9F alone,
#     or U+0080-U+009F in UTF-8).
# The outputs cases at the end run it their own way, for the statuses and
# outputs that are theirs to check.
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
for tool in openssl xmllint perl /usr/bin/time timeout truncate mkfifo script; do
  command -v "$tool" >/dev/null || { echo "hostile: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import jsonschema' 2>/dev/null ||
  { echo "hostile: python3-jsonschema is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
validate_json=(/usr/bin/python3 "$root/tests/support/validate_json_lines.py")
case $work in
  ""|/) echo "hostile: refusing scratch dir \"$work\"" >&2; exit 2 ;;
esac
# A tmpfs left mounted by a run that was stopped.
for mounted in "$work/full" "$work/fulltmp"; do
  if mountpoint -q "$mounted" 2>/dev/null; then umount "$mounted"; fi
done
rm -rf "$work"
mkdir -p "$work"

memory_limit_kib=65536
# Under AddressSanitizer freed memory waits in quarantine (up to 256 MiB) and
# every byte has a shadow, so peak memory measures the sanitizer, not the
# program: the bounds are four times as wide there. A leak or an unbounded
# growth still shows, through the sanitizer's own checks and the plain run.
# clang links the sanitizer's runtime into the program, where ldd cannot see
# it: look for its entry point in the binary too.
memory_scale=1
if ldd "$taggant" 2>/dev/null | grep -q 'libasan' || grep -aq '__asan_init' "$taggant"; then
  memory_scale=4
fi
memory_limit_kib=$((memory_limit_kib * memory_scale))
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
# report and JSON Lines; leaves $status, $out (stdout file), $err (stderr
# file), $report, $json. An empty INPUT gives no -i (the options name the
# inputs). The analyzer alone runs with the settings in scan_env (for env);
# it reads the caller's standard input.
scan_env=()
scan() {
  local name=$1 input=$2; shift 2
  out=$work/$name.out err=$work/$name.err report=$work/$name.xml json=$work/$name.jsonl
  local rss=$work/$name.rss
  local input_option=()
  [ -n "$input" ] && input_option=(-i "$input")
  timeout "$time_limit" /usr/bin/time -f %M -o "$rss" \
    env "${scan_env[@]}" "$taggant" --anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem" "${input_option[@]}" \
    -r "$report" --json "$json" "$@" >"$out" 2>"$err"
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
  "${validate_json[@]}" "$json" >"$work/$name.schema" || fail "JSON lines off the schema: $(head -c 300 "$work/$name.schema")"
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
scan dangling-kept "$work/dangling" --keep-going
expect_status 1
expect_count "JSON error lines" 1 "$(count '^{"path":"[^"]*/dangling/link","error":"' "$json")"

# --- names that try to reach the terminal ---------------------------------
# Each file prints exactly one line: a line feed cannot forge another file's
# verdict, escape sequences and C1 controls (0x9B alone is CSI) print as \xNN.
current=names
mkdir -p "$work/names"
for name in $'lf\n"forged.exe" [Taggant VALID]' $'esc\e[2J\e]0;title\a' $'lone-c1\x9b2J\x85' \
            $'utf8-c1\xc2\x9b' $'invalid\xff\xfe\xc3' $'caf\xc3\xa9 \xe2\x80\x9b'; do
  cp "$valid" "$work/names/$name"
done
scan names "$work/names" --sha256
expect_status 0
expect_count "verdict lines" 6 "$(count '^"' "$out")"
# Every name is a copy of the same file: one size and one digest, whatever
# the name did to the path.
valid_sha256=$(sha256sum "$valid" | cut -c 1-64 | tr a-f A-F)
expect_count "JSON lines with the file's size and SHA-256" 6 \
  "$(count "\"verdict\":\"valid\",\"size\":$(stat -c %s "$valid"),\"sha256\":\"$valid_sha256\"" "$json")"
expect_count "JSON lines with the raw path bytes" 2 "$(count '"path_hex":' "$json")"
expect_count "VALID verdicts" 6 "$(count '" \[Taggant VALID\]$' "$out")"
grep -q '^"forged.exe"' "$out" && fail "a forged verdict line was printed"
expect_out "/names/lf\\x0a\\x22forged.exe\\x22 [Taggant VALID]\" [Taggant VALID]"
expect_out "/names/lone-c1\\x9b2J\\x85\" [Taggant VALID]"
expect_out "/names/utf8-c1\\xc2\\x9b\" [Taggant VALID]"
expect_out "/names/caf"$'\xc3\xa9 \xe2\x80\x9b'"\" [Taggant VALID]"

# The same names through a NUL-separated list on standard input, as find
# writes it: the name with a line feed stays one name.
current=names-listed
scan names-listed "" --files-from - -0 < <(find "$work/names" -type f -print0 | sort -z)
expect_status 0
expect_count "VALID verdicts" 6 "$(count '" \[Taggant VALID\]$' "$out")"
expect_count "report entries" 6 "$(count '<entry>' "$report")"
expect_out "/names/lf\\x0a\\x22forged.exe\\x22 [Taggant VALID]\" [Taggant VALID]"

# --- standard input -------------------------------------------------------
# "-" is copied piece by piece to a file without a name in $TMPDIR: 200 MiB
# through a pipe cost no more memory than a small file, and nothing is left
# behind. The zeros after the signed image break its full-file hash. From a
# redirected file it is the file's own verdict.
current=standard-input
mkdir -p "$work/tmp"
scan_env=(TMPDIR="$work/tmp")
scan stdin-pipe - -b < <(cat "$valid"; head -c 200M /dev/zero)
expect_status 0
expect_out '"-" [Taggant INVALID]'
expect_out 'Fullhash Valid: False'
scan stdin-file - "$valid" <"$valid"
expect_status 0
expect_count "VALID verdicts" 2 "$(count ' \[Taggant VALID\]$' "$out")"
expect_out '"-" [Taggant VALID]'
grep -qF '<path>-</path>' "$report" || fail "the report does not name standard input -"
[ -z "$(ls -A "$work/tmp")" ] || fail "left behind in TMPDIR: $(ls -A "$work/tmp")"
scan_env=()

# A copy that does not fit: the error names standard input, or with
# --keep-going standard input is skipped and the next input analysed.
current=standard-input-full
mkdir -p "$work/fulltmp"
if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=64k tmpfs "$work/fulltmp" 2>/dev/null; then
  echo "hostile: standard-input-full: skipped, no small tmpfs can be mounted here" >&2
else
  scan_env=(TMPDIR="$work/fulltmp")
  copy_failure="Failed to copy standard input to a temporary file in $work/fulltmp (No space left on device)"
  scan stdin-full - "$valid" < <(head -c 1M /dev/zero)
  expect_status 1
  expect_err "Error: $copy_failure"
  expect_count "verdict lines" 0 "$(count '^"' "$out")"
  scan stdin-full-keep-going - "$valid" --keep-going < <(head -c 1M /dev/zero)
  expect_status 1
  expect_err "Warning: skipped \"-\": $copy_failure"
  expect_out "\"$valid\" [Taggant VALID]"
  [ -z "$(ls -A "$work/fulltmp")" ] || fail "left behind in TMPDIR: $(ls -A "$work/fulltmp")"
  scan_env=()
  umount "$work/fulltmp"
fi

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

# --- names and locale -----------------------------------------------------
# Two names that printed as one: a name spelling out "\x01" beside one that
# holds the byte 01, with opposite verdicts; and a name holding a quote and a
# verdict of its own. Every name must read back, from the console and from
# the report, as exactly the file it stands for.
current=distinct-names
mkdir -p "$work/distinct"
cp "$valid" "$work/distinct/x\\x01.exe"
cp "$work/demo/files/tampered.exe" "$work/distinct/x"$'\x01'".exe"
cp "$work/demo/files/tampered.exe" "$work/distinct/setup.exe\" [Taggant VALID]      .exe"
scan distinct-names "$work/distinct"
expect_status 0
expect_out "/distinct/x\\x5cx01.exe\" [Taggant VALID]"
expect_out "/distinct/x\\x01.exe\" [Taggant INVALID]"
expect_out "/distinct/setup.exe\\x22 [Taggant VALID]      .exe\" [Taggant INVALID]"
expect_count "verdicts on the spoofed name's line" 1 "$(grep -F 'setup.exe' "$out" | grep -o '" \[' | wc -l)"
# Undoes the console's quoting (&& and \xNN) of each verdict line's path, or
# the report's escaping (entities and \xNN) of each <path>: one name per NUL.
console_names() {
  perl -ne 'next unless /^"(.*)" \[(?:Taggant VALID|Taggant INVALID|No Taggant|Invalid PE)\]$/;
    my $n = $1; $n =~ s/\\x([0-9a-f]{2})|&&/defined $1 ? chr(hex $1) : "&"/ge; print "$n\0"' "$1"
}
report_names() {
  perl -0777 -ne 'my %e = (amp => "&", lt => "<", gt => ">", quot => "\"");
    while (/<path>(.*?)<\/path>/gs) { my $n = $1;
      $n =~ s/\\x([0-9a-f]{2})|&(amp|lt|gt|quot);/defined $1 ? chr(hex $1) : $e{$2}/ge; print "$n\0" }' "$1"
}
find "$work/distinct" -type f -print0 | sort -z >"$work/distinct.names"
console_names "$out" | sort -z | cmp -s - "$work/distinct.names" ||
  fail "the console's names do not read back as the files"
report_names "$report" | sort -z | cmp -s - "$work/distinct.names" ||
  fail "the report's names do not read back as the files"

# A locale that is not installed (most containers have only C, C.UTF-8 and
# POSIX) changes nothing: help, version and a scan print what they print
# under C.UTF-8, with nothing on standard error and exit status 0.
current=locale
plain_env=(-u LANGUAGE -u LC_ALL -u LC_CTYPE -u LC_MESSAGES LANG=C.UTF-8)
for option in --help --version; do
  env "${plain_env[@]}" "$taggant" "$option" >"$work/locale$option.expected" 2>&1 || fail "$option failed under C.UTF-8"
done
scan_env=("${plain_env[@]}")
scan locale-plain "$valid" -b -p -c
cp "$out" "$work/locale-scan.expected"
round=0
for setting in LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 LC_CTYPE=UTF-8 LC_ALL=xx_XX.UTF-8; do
  current="locale $setting"
  round=$((round + 1))
  unavailable_env=(-u LANGUAGE -u LANG -u LC_ALL -u LC_CTYPE -u LC_MESSAGES "$setting")
  for option in --help --version; do
    env "${unavailable_env[@]}" "$taggant" "$option" >"$work/locale.out" 2>"$work/locale.err"
    status=$?
    [ "$status" -eq 0 ] || fail "$option: exit status $status: $(head -c 300 "$work/locale.err")"
    [ -s "$work/locale.err" ] && fail "$option: $(head -c 300 "$work/locale.err")"
    cmp -s "$work/locale.out" "$work/locale$option.expected" || fail "$option prints otherwise than under C.UTF-8"
  done
  env "${unavailable_env[@]}" "$sign" --help >/dev/null 2>"$work/locale.err" ||
    fail "taggant-sign --help: $(head -c 300 "$work/locale.err")"
  scan_env=("${unavailable_env[@]}")
  scan "locale-$round" "$valid" -b -p -c
  expect_status 0
  [ -s "$err" ] && fail "scan: $(head -c 300 "$err")"
  cmp -s "$out" "$work/locale-scan.expected" || fail "the scan prints otherwise than under C.UTF-8"
done
scan_env=()

# --- outputs ---
# The run's own outputs never destroy an input or an earlier output, never
# become inputs, and an output that cannot be written is an error, never a
# success. Each output is a temporary file beside its target until the run
# ends.

# run_taggant NAME [options...]: the analyzer with the demo roots and no
# report of its own; leaves $status, $out, $err.
run_taggant() {
  local name=$1; shift
  out=$work/$name.out err=$work/$name.err
  timeout "$time_limit" "$taggant" --anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem" "$@" >"$out" 2>"$err"
  status=$?
}
no_temporaries() { # folder
  local left
  left=$(find "$1" -maxdepth 1 -name '.*.??????' -print -quit)
  [ -z "$left" ] || fail "temporary file left behind: $left"
}
mkdir -p "$work/forty"
for i in $(seq 1 40); do cp "$valid" "$work/forty/v$i.exe"; done

# The summary is on by default when standard error is a terminal, and off
# when standard output holds JSON lines; standard output never has it.
current=summary-terminal
summary_line="Summary: 40 files: 40 Taggant VALID, 0 Taggant INVALID, 0 No Taggant, 0 Invalid PE; 0 skipped"
for json in "" "--json -"; do
  command_line=$(printf '%q ' "$taggant" --anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem" -i "$work/forty" $json)
  timeout "$time_limit" script -qec "$command_line >$(printf %q "$work/summary.out")" /dev/null >"$work/summary.tty"
  status=$? err=$work/summary.tty
  expect_status 0
  grep -q Summary "$work/summary.out" && fail "a summary on standard output"
  if [ -z "$json" ]; then
    expect_err "$summary_line"
  else
    grep -q Summary "$work/summary.tty" && fail "a summary beside JSON lines on standard output"
  fi
done

current=output-is-input
mkdir -p "$work/same"
cp "$valid" "$work/same/one.exe"
for option in -r --json; do
  run_taggant output-is-input -i "$work/same/one.exe" "$option" "$work/same/one.exe"
  expect_status 1
  expect_err " file $work/same/one.exe is the same file as the input $work/same/one.exe"
  cmp -s "$valid" "$work/same/one.exe" || fail "$option wrote over the input"
done
no_temporaries "$work/same"

current=full-disk
mkdir -p "$work/full"
if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=64k tmpfs "$work/full" 2>/dev/null; then
  echo "hostile: full-disk: skipped, no small tmpfs can be mounted here" >&2
else
  printf '<entries>old report</entries>\n' >"$work/full/r.xml"
  run_taggant full-disk -i "$work/forty" -r "$work/full/r.xml" --exit-code
  expect_status 1
  expect_err "Error: Failed to write report file $work/full/r.xml (No space left on device)"
  [ "$(cat "$work/full/r.xml")" = "<entries>old report</entries>" ] || fail "the earlier report was changed"
  no_temporaries "$work/full"
  umount "$work/full"
fi

current=standard-output
timeout "$time_limit" "$taggant" --anchor "$pki/root.pem" -i "$work/forty" --exit-code >/dev/full 2>"$work/stdout-full.err"
status=$? err=$work/stdout-full.err
expect_status 1
expect_err "Error: Failed to write to standard output"
timeout "$time_limit" "$taggant" --anchor "$pki/root.pem" -i "$work/forty" -s >&- 2>"$work/stdout-closed.err"
status=$? err=$work/stdout-closed.err
expect_status 1
expect_err "Error: Failed to write to standard output"

current=shared-output
run_taggant shared-output -i "$work/forty" -r "$work/shared.out" --json "$work/shared.out"
expect_status 1
expect_err "Error: JSON file $work/shared.out is the same file as the report file $work/shared.out"
[ -e "$work/shared.out" ] && fail "a refused output was created"

# Twice: the second run finds the first one's outputs in the tree.
current=outputs-in-tree
mkdir -p "$work/tree"
cp "$valid" "$work/tree/a.exe"
cp "$valid" "$work/tree/b.exe"
for round in first second; do
  run_taggant outputs-in-tree -i "$work/tree" -r "$work/tree/r.xml" --json "$work/tree/j.jsonl" --exit-code
  expect_status 0
  expect_count "$round run's verdict lines" 2 "$(count '^"' "$out")"
  expect_count "$round run's report entries" 2 "$(count '<entry>' "$work/tree/r.xml")"
  expect_count "$round run's JSON lines" 2 "$(wc -l <"$work/tree/j.jsonl")"
  xmllint --noout "$work/tree/r.xml" 2>>"$work/xmllint.err" || fail "report is not well-formed"
done

# A file with a large appended hole keeps the run busy while it is hashed.
current=interrupted
mkdir -p "$work/slow" "$work/interrupted"
cp "$valid" "$work/slow/a.exe"
cp "$valid" "$work/slow/b.exe"
truncate -s +2G "$work/slow/b.exe"
if [ "$(stat -c %b "$work/slow/b.exe")" -gt 2048 ]; then
  echo "hostile: interrupted: skipped, the file system under $work does not keep holes" >&2
else
  cp "$work/tree/r.xml" "$work/interrupted/r.xml"   # an earlier report
  "$taggant" --anchor "$pki/root.pem" -i "$work/slow" -r "$work/interrupted/r.xml" -j 2 \
    >"$work/interrupted.out" 2>"$work/interrupted.err" &
  pid=$!
  sleep 0.3
  kill -TERM "$pid"
  wait "$pid"
  status=$? err=$work/interrupted.err
  expect_status 143
  cmp -s "$work/tree/r.xml" "$work/interrupted/r.xml" || fail "the earlier report was changed"
  [ "$(ls -A "$work/interrupted")" = r.xml ] || fail "left behind: $(ls -A "$work/interrupted" | tr '\n' ' ')"
fi
rm -rf "$work/slow"

# An INVALID file gives 2 also when a file is skipped or the run later ends
# at an error (the dangling link lies in a subfolder, walked after the files).
current=invalid-not-hidden
mkdir -p "$work/mixed/sub"
cp "$valid" "$work/mixed/ok.exe"
cp "$valid" "$work/mixed/tampered.exe"
printf 'x' >>"$work/mixed/tampered.exe"
ln -s "$work/nowhere" "$work/mixed/sub/gone"
for keep_going in --keep-going ""; do
  run_taggant invalid-not-hidden -i "$work/mixed" --exit-code $keep_going
  expect_status 2
  expect_out "\"$work/mixed/tampered.exe\" [Taggant INVALID]"
  if [ -n "$keep_going" ]; then expect_err "Warning: skipped"; else expect_err "Error: "; fi
done

# --- deep trees -----------------------------------------------------------
# 4,000 levels put the bottom file's path at 12 KB, three times what a path
# may be: the walk goes down by folder, the file is opened in its folder, and
# its full path is shown. perl makes the tree one level at a time (a shell's
# cd keeps the whole path). rm -rf can remove it.
current=deep
mkdir -p "$work/deep"
cp "$valid" "$work/deep/top.exe"
perl -MFile::Copy -e 'chdir $ARGV[0] or die "$!\n";
  for (1..4000) { mkdir "ab" or die "mkdir: $!\n"; chdir "ab" or die "chdir: $!\n" }
  copy($ARGV[1], "bottom.exe") or die "copy: $!\n"' "$work/deep" "$valid" ||
  fail "could not build the deep tree"
deep_bottom=$work/deep$(printf '/ab%.0s' $(seq 4000))/bottom.exe
scan deep "$work/deep"
expect_status 0
expect_count "VALID verdicts" 2 "$(count ' \[Taggant VALID\]$' "$out")"
expect_out "\"$work/deep/top.exe\" [Taggant VALID]"
expect_out "\"$deep_bottom\" [Taggant VALID]"
grep -qF -- "$deep_bottom" "$report" || fail "the report does not name the bottom file in full"
rm -rf "$work/deep"


# --- cluster command ---
# python3 -m taggant.distributed, from the package built beside the program:
# a skipped file with a hostile name warns exactly as the program warns and
# makes the status 1; a scheduler that does not answer gives one Error line
# and no traceback, soon.
current=cluster
python_dir=$(dirname "$taggant")/../python
if [ ! -f "$python_dir/taggant/distributed.py" ] ||
   ! PYTHONPATH=$python_dir /usr/bin/python3 -c 'import taggant, distributed' 2>/dev/null; then
  echo "hostile: cluster: skipped, the Python package or Dask is not built" >&2
else
  mkdir -p "$work/cluster/sub"
  cp "$valid" "$work/cluster/v.exe"
  ln -s "$work/nowhere" "$work/cluster/sub/"$'gone\e[2J\x9b.exe'
  cluster() { # name [options...]: leaves $status, $out, $err
    local name=$1; shift
    out=$work/$name.out err=$work/$name.err
    PYTHONPATH=$python_dir timeout "$time_limit" /usr/bin/python3 -m taggant.distributed \
      --anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem" "$@" >"$out" 2>"$err"
    status=$?
    grep -q Traceback "$err" && fail "$name: a traceback on standard error"
    raw_controls "$err" || fail "$name: raw control byte on standard error"
  }
  cluster cluster-keep-going -i "$work/cluster" --json "$work/cluster.jsonl" --keep-going
  expect_status 1
  "$taggant" --anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem" -i "$work/cluster" --keep-going -s \
    2>"$work/cluster-program.err" >/dev/null
  cmp -s "$err" "$work/cluster-program.err" || fail "warnings differ from the program's: $(head -c 300 "$err")"
  expect_count "skipped warnings" 1 "$(count '^Warning: skipped ' "$err")"
  expect_count "JSON lines" 2 "$(wc -l <"$work/cluster.jsonl")"
  "${validate_json[@]}" "$work/cluster.jsonl" >"$work/cluster.schema" ||
    fail "JSON lines off the schema: $(head -c 300 "$work/cluster.schema")"
  started=$SECONDS
  cluster cluster-scheduler --scheduler tcp://127.0.0.1:9 -i "$work/cluster" --json "$work/cluster.jsonl"
  expect_status 1
  expect_count "lines on standard error" 1 "$(wc -l <"$err")"
  expect_err "Error: "
  [ $((SECONDS - started)) -le 15 ] || fail "a bad scheduler took $((SECONDS - started)) s"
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
memory_limit_kib=$(((17 * 1024 + 65536) * memory_scale))  # the scan alone takes about 17 MiB
scan revocation-list "$valid" -c --revoked "$list"
memory_limit_kib=$saved_memory_limit_kib
expect_status 0
expect_out "\"$valid\" [Taggant INVALID]"
expect_out "Validation Error: certificate revoked (certificate depth: 0)"
rm -f "$list"

# --- every file asked for is answered ---------------------------------------
# Standard descriptors closed by the caller: none of them may become a file
# the run opens. Standard input then fails to read, standard output to
# write, and a warning never lands inside the report or the JSON file.
current=closed-descriptors
run_closed() { # name redirection [options...]: leaves $status, $out, $err
  local name=$1 redirection=$2; shift 2
  out=$work/$name.out err=$work/$name.err
  case $redirection in
    stdin) timeout "$time_limit" "$taggant" --anchor "$pki/root.pem" "$@" >"$out" 2>"$err" <&- ;;
    stdout) timeout "$time_limit" "$taggant" --anchor "$pki/root.pem" "$@" 2>"$err" >&- ;;
    stderr) timeout "$time_limit" "$taggant" --anchor "$pki/root.pem" "$@" >"$out" 2>&- ;;
  esac
  status=$?
}
run_closed closed-stdin stdin - --json "$work/closed-stdin.jsonl"
expect_status 1
expect_err "Error: Failed to read standard input (Bad file descriptor)"
run_closed closed-list stdin --files-from - --exit-code
expect_status 1
expect_err "Error: Failed to read file list - (Bad file descriptor)"
run_closed closed-stdout stdout "$valid" --json -
expect_status 1
expect_err "Error: Failed to write JSON lines on standard output"
mkdir -p "$work/closed"
cp "$valid" "$work/closed/v.exe"
ln -s "$work/nowhere" "$work/closed/gone.exe"
run_closed closed-stderr stderr "$work/closed" --keep-going -r "$work/closed.xml" --json "$work/closed.jsonl"
expect_status 1
xmllint --noout "$work/closed.xml" 2>>"$work/xmllint.err" || fail "the report is not well-formed"
"${validate_json[@]}" "$work/closed.jsonl" >"$work/closed.schema" || fail "JSON lines off the schema"
grep -q Warning "$work/closed.xml" "$work/closed.jsonl" && fail "a warning landed in an output file"
expect_count "JSON lines" 2 "$(wc -l <"$work/closed.jsonl")"
"$sign" --make-pe pe32 "${signer[@]}" -o "$work/closed/signed.exe" >&- 2>&-
run_taggant closed-sign "$work/closed/signed.exe"
expect_out "\"$work/closed/signed.exe\" [Taggant VALID]"

# find -print0 piped without -0: the list is refused with the hint, never
# answered by its first name alone.
current=nul-list
run_taggant nul-list --files-from - --exit-code < <(printf '%s\0' "$valid" "$work/demo/files/tampered.exe")
expect_status 1
expect_err "holds a NUL byte: for names that end with a NUL (find -print0), give -0 (--null)"
expect_count "verdict lines" 0 "$(count '^"' "$out")"

# A name over 1 MiB under --keep-going: that name alone is skipped; the
# INVALID file after it is still analysed.
current=long-listed-name
{ echo "$valid"; head -c 1100000 /dev/zero | tr '\0' x; echo; echo "$work/demo/files/tampered.exe"; } >"$work/long.list"
run_taggant long-listed-name --files-from "$work/long.list" --keep-going --exit-code
expect_status 2
expect_count "warnings" 1 "$(count '^Warning: skipped ' "$err")"
expect_err "(File name too long: line 2 is longer than 1 MiB)"
expect_out "\"$work/demo/files/tampered.exe\" [Taggant INVALID]"

# A list that names the run's own outputs: they are left out, as the walk
# leaves them out.
current=listed-outputs
mkdir -p "$work/listed"
printf '%s\n' "$work/listed/r.xml" "$work/listed/j.jsonl" "$valid" >"$work/listed/list"
for round in first second; do
  run_taggant listed-outputs --files-from "$work/listed/list" -r "$work/listed/r.xml" --json "$work/listed/j.jsonl" --exit-code
  expect_status 0
  expect_count "$round run's verdict lines" 1 "$(count '^"' "$out")"
done
no_temporaries "$work/listed"

# -r over a program, by a hand used to grep -r: refused before anything is
# written. -r - is standard output and holds the report alone.
current=report-over-a-program
mkdir -p "$work/program"
cp "$valid" "$work/program/setup.exe"
run_taggant report-over-a-program -r "$work/program/setup.exe" "$valid"
expect_status 1
expect_err "Error: Report file \"$work/program/setup.exe\" exists and is not a report"
cmp -s "$valid" "$work/program/setup.exe" || fail "the program was replaced"
no_temporaries "$work/program"
current=report-on-standard-output
run_taggant report-on-standard-output -r - "$valid" -b
expect_status 0
xmllint --noout "$out" 2>>"$work/xmllint.err" || fail "standard output is not the XML report alone"
[ -e "$work/-" ] && fail "a file named - was written"
run_taggant report-and-json-on-standard-output -r - --json - "$valid"
expect_status 1
[ -s "$out" ] && fail "standard output holds $(head -c 100 "$out")"
expect_err "Error: standard output can hold only one format"
run_taggant json-usage-error --json - --bogus "$valid"
expect_status 1
[ -s "$out" ] && fail "a usage error under --json - wrote to standard output"

# The summary counts the error that ended the run.
current=summary-errors
run_taggant summary-errors "$valid" "$work/nowhere" --summary
expect_status 1
expect_err "Summary: 1 file: 1 Taggant VALID, 0 Taggant INVALID, 0 No Taggant, 0 Invalid PE; 0 skipped, 1 errors"

# A FIFO named like an anchor in the anchor folder: an error naming it, at
# once, never a wait for a writer.
current=anchor-fifo
mkdir -p "$work/anchors/signers"
cp "$pki/root.pem" "$work/anchors/signers/root.pem"
mkfifo "$work/anchors/signers/zz.pem"
started=$SECONDS
timeout 20 env TAGGANT_ANCHOR_DIR="$work/anchors" "$taggant" "$valid" >"$work/anchor-fifo.out" 2>"$work/anchor-fifo.err"
status=$? err=$work/anchor-fifo.err
expect_status 1
expect_err "Trust anchor \"$work/anchors/signers/zz.pem\" is not a regular file"
[ $((SECONDS - started)) -le 5 ] || fail "the FIFO held the run $((SECONDS - started)) s"

# --sha256 while a writer changes a byte of the container: the digest beside
# a verdict is the digest of the bytes that verdict came from. The hole after
# the stated hash end keeps the one read busy while the byte changes; where
# the write lands is up to the scheduler, but a VALID line must carry the
# digest of the signed file, and the change otherwise shows as an error.
current=changed-while-read
mkdir -p "$work/changing"
make_signed "$work/changing/c.exe" --physical-end end
container=$("$sign" --make-pe pe32 "${signer[@]}" --physical-end end -o "$work/changing/probe.exe" |
  sed -n 's/.*container at \(0x[0-9a-f]*\).*/\1/p')
rm -f "$work/changing/probe.exe"
truncate -s 64M "$work/changing/c.exe"
signed_sha256=$(sha256sum "$work/changing/c.exe" | cut -c 1-64 | tr a-f A-F)
( sleep 0.1; printf '\125' | dd of="$work/changing/c.exe" bs=1 seek=$((container + 700)) conv=notrunc 2>/dev/null ) &
writer=$!
run_taggant changed-while-read "$work/changing/c.exe" --json - --sha256
wait "$writer"
if grep -q '"verdict":"valid"' "$out"; then
  grep -q "\"sha256\":\"$signed_sha256\"" "$out" || fail "VALID beside the digest of the changed file"
elif [ "$status" -eq 1 ]; then
  expect_err "changed while it was read: \"$work/changing/c.exe\""
fi
rm -rf "$work/changing"

if [ "$failures" -ne 0 ]; then
  echo "hostile: $failures check(s) failed; outputs are in $work" >&2
  exit 1
fi
echo "hostile: all cases passed"
