#!/usr/bin/env bash
# taggant-sign as a packer vendor's build step runs it: which files it
# writes, replaces, refuses and leaves alone. Each row runs the tool from the
# shell and checks the files afterwards; the signed files are checked with
# the analyzer.
#
#   sign_outputs.sh <taggant-sign> <taggant> <project dir> <scratch dir>
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: sign_outputs.sh <taggant-sign> <taggant> <project dir> <scratch dir>" >&2
  exit 2
fi
sign=$1 taggant=$2 root=$3 work=$4
case $work in
  ""|/) echo "sign_outputs: refusing scratch dir \"$work\"" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
umask 022

failures=0
current=""
fail() { echo "sign_outputs: $current: $*" >&2; failures=$((failures + 1)); }

bash "$root/scripts/make-demo-files.sh" "$sign" "$work/demo" >/dev/null ||
  { echo "sign_outputs: making the demo PKI failed" >&2; exit 1; }
pki=$work/demo/pki
signer=(--user-cert "$pki/user.pem" --user-key "$pki/user.key" --spv-cert "$pki/spv.pem")

# run ARGS...: taggant-sign; leaves $status, and its output in out and err.
run() {
  "$sign" "$@" >out 2>err
  status=$?
}
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1: $(head -c 300 err)"; }
expect_err() { grep -qF -- "$1" err || fail "no \"$1\" on standard error: $(head -c 300 err)"; }
expect_valid() {
  "$taggant" --anchor "$pki/root.pem" -i "$1" >analysis 2>&1
  grep -qF '[Taggant VALID]' analysis || fail "$1 is not VALID: $(head -c 300 analysis)"
}
mode_of() { stat -c %a "$1"; }
plain() { "$sign" --make-pe pe32 --plain -o "$1" >/dev/null || fail "no plain image $1"; }
plain app.exe

# --- outputs that are not regular files ------------------------------------
# Written into, as cp writes into them; never renamed over. (As root the
# rename would have replaced the device node with a file.)
# name | output | status | text on standard error
while IFS='|' read -r name target want text; do
  current="device $name"
  run --make-pe pe32 "${signer[@]}" -o "$target"
  expect_status "$want"
  [ -z "$text" ] || expect_err "$text"
  [ -c "$target" ] || fail "$target is no longer a character device"
done <<'EOF'
null|/dev/null|0|
full|/dev/full|1|cannot write the output /dev/full: No space left on device
EOF

current="fifo"
mkfifo pipe.exe
cat pipe.exe >from-fifo.exe &
reader=$!
run --make-pe pe32 "${signer[@]}" -o pipe.exe
expect_status 0
wait "$reader"
[ -p pipe.exe ] || fail "the FIFO was replaced"
expect_valid from-fifo.exe

# Standard output as the output: the file alone goes there, the line that
# says what was written goes to standard error.
current="standard output"
"$sign" --make-pe pe32 "${signer[@]}" -o /dev/stdout 2>err | cat >from-stdout.exe
status=${PIPESTATUS[0]}
expect_status 0
expect_err "taggant-sign: wrote /dev/stdout"
expect_valid from-stdout.exe

current="directory"
mkdir folder.exe
run --make-pe pe32 "${signer[@]}" -o folder.exe
expect_status 1
expect_err "the output folder.exe is a directory"
[ -d folder.exe ] || fail "the directory is gone"

# --- links: the file a link leads to is replaced, the link stays ------------
current="link"
cp app.exe real.exe
ln -s real.exe link.exe
run -i app.exe "${signer[@]}" -o link.exe
expect_status 0
[ -L link.exe ] && [ "$(readlink link.exe)" = real.exe ] || fail "the link was replaced"
expect_valid real.exe
current="dangling link"
ln -s made.exe dangling.exe
run -i app.exe "${signer[@]}" -o dangling.exe
expect_status 0
[ -L dangling.exe ] || fail "the link was replaced"
expect_valid made.exe

# --- files the run reads are never written ----------------------------------
# name | options | status | text on standard error
cp app.exe input.exe
cp "$pki/user.key" key.copy
while IFS='|' read -r name options want text; do
  current="read files: $name"
  eval "run $options"
  expect_status "$want"
  [ -z "$text" ] || expect_err "$text"
  cmp -s app.exe input.exe || fail "the input changed"
  if ! cmp -s "$pki/user.key" key.copy; then
    fail "the User key changed"
    cp key.copy "$pki/user.key"
  fi
done <<'EOF'
request over the input|-i input.exe --timestamp-request-out input.exe|1|--timestamp-request-out input.exe is the --input file input.exe
request over the key|-i input.exe "${signer[@]}" --timestamp-request-out "$pki/user.key"|1|is the --user-key file
output over the key|-i input.exe "${signer[@]}" -o "$pki/user.key"|1|is the --user-key file
request to a device|-i input.exe --timestamp-request-out /dev/null|0|
EOF
[ -c /dev/null ] || fail "/dev/null is no longer a character device"
current="request without an output"
run -i input.exe --timestamp-request-out request.tsq
expect_status 0
[ "$(head -c 1 request.tsq | od -An -tx1 | tr -d ' ')" = 30 ] || fail "request.tsq holds no DER request"

# --- permissions --------------------------------------------------------------
# A new output takes the input's permissions less the umask; an existing
# one keeps its own; a read-only one is refused and left as it was.
# name | umask | input mode | existing output mode (- for none) | status | mode after
while IFS='|' read -r name mask input_mode output_mode want after; do
  current="modes: $name"
  rm -f in.exe out.exe
  cp app.exe in.exe
  chmod "$input_mode" in.exe
  if [ "$output_mode" != - ]; then
    printf 'old output\n' >out.exe
    chmod "$output_mode" out.exe
  fi
  (umask "$mask" && "$sign" -i in.exe "${signer[@]}" -o out.exe >out 2>err)
  status=$?
  expect_status "$want"
  [ "$(mode_of out.exe)" = "$after" ] || fail "mode $(mode_of out.exe), expected $after"
  if [ "$want" -ne 0 ]; then
    expect_err "the output out.exe is read-only"
    [ "$(cat out.exe)" = "old output" ] || fail "the read-only output changed"
  fi
done <<'EOF'
new from an executable|022|751|-|0|751
new under umask 077|077|755|-|0|700
new from a plain file|022|644|-|0|644
existing keeps its own|022|755|700|0|700
read-only refused|022|755|444|1|444
EOF
current="modes: in place"
cp app.exe inplace.exe
chmod 755 inplace.exe
run -i inplace.exe "${signer[@]}" -o inplace.exe
expect_status 0
[ "$(mode_of inplace.exe)" = 755 ] || fail "signing in place made it $(mode_of inplace.exe)"
expect_valid inplace.exe

# Under AddressSanitizer freed memory waits in quarantine and every byte has
# a shadow: the bounds below are four times as wide there, as in the hostile
# campaign. The plain build holds the real bound.
memory_limit_kib=65536
if ldd "$sign" 2>/dev/null | grep -q 'libasan' || grep -aq '__asan_init' "$sign"; then
  memory_limit_kib=$((memory_limit_kib * 4))
fi

# --- inputs that are not PE images, or too large for one -------------------
# Refused from their first bytes: never read whole. /usr/bin/time gives the
# peak memory, which stays far below the input.
cp app.exe huge.exe
truncate -s 5G huge.exe
truncate -s 5G zeros.bin
# name | input | text on standard error
while IFS='|' read -r name input text; do
  current="inputs: $name"
  timeout 60 /usr/bin/time -f %M -o rss "$sign" -i "$input" "${signer[@]}" -o never.exe >out 2>err
  status=$?
  expect_status 1
  expect_err "$text"
  kib=$(tail -n 1 rss)
  [[ $kib =~ ^[0-9]+$ ]] && [ "$kib" -lt "$memory_limit_kib" ] || fail "peak memory $kib KiB"
  [ ! -e never.exe ] || fail "an output was written"
done <<'EOF'
endless zeros|/dev/zero|/dev/zero: not a PE image (PE32 or PE32+) that the analyzer accepts: no MZ header
5 GiB of zeros|zeros.bin|no MZ header
PE of 5 GiB|huge.exe|huge.exe is larger than 4 GiB, which PE file offsets cannot address
EOF
rm -f huge.exe zeros.bin

# --- large inputs, in bounded memory ---------------------------------------
# The input is read, hashed and written in fixed blocks, never held whole:
# the peak stays under 64 MiB for a 256 MiB input, for both placements, with
# a hash map over the code and the overlay and a CheckSum brought up to date
# (a pass of its own over the output).
cp app.exe large.exe
printf '\x01' | dd of=large.exe bs=1 seek=$((0x98)) conv=notrunc status=none  # CheckSum, non-zero
head -c $((256 << 20)) /dev/urandom >>large.exe
for placement in overlay section; do
  current="large input: $placement"
  timeout 120 /usr/bin/time -f %M -o rss "$sign" -i large.exe "${signer[@]}" --placement "$placement" \
    --hash-map 0x200:0x200 --hash-map 0x8000000:0x100000 -o large-signed.exe >out 2>err
  status=$?
  expect_status 0
  kib=$(tail -n 1 rss)
  [[ $kib =~ ^[0-9]+$ ]] && [ "$kib" -lt "$memory_limit_kib" ] || fail "peak memory $kib KiB"
  expect_valid large-signed.exe
  [ "$(stat -c %s large-signed.exe)" -gt $((256 << 20)) ] || fail "the output is shorter than the input"
  [ "$(od -An -tu4 -j $((0x98)) -N 4 large-signed.exe | tr -d ' ')" != 1 ] || fail "the CheckSum was not brought up to date"
  # The overlay moved up behind the new section's raw data, byte for byte.
  cmp -s <(tail -c $((1 << 20)) large.exe) <(tail -c $((1 << 20)) large-signed.exe) ||
    [ "$placement" = overlay ] || fail "the end of the overlay changed"
done
# An input that can be read only once (a pipe) is copied to an unnamed
# temporary file and streamed from there as a regular input is: the peak
# stays the same for a 128 MiB input, and nothing is left in $TMPDIR.
head -c $(((128 << 20) + 4096)) large.exe >piped.exe
mkdir -p spool
current="large input on a pipe"
cat piped.exe | TMPDIR=$work/spool timeout 120 /usr/bin/time -f %M -o rss "$sign" -i /dev/stdin "${signer[@]}" \
  --hash-map 0x200:0x200 -o piped-signed.exe >out 2>err
status=$?
expect_status 0
kib=$(tail -n 1 rss)
[[ $kib =~ ^[0-9]+$ ]] && [ "$kib" -lt "$memory_limit_kib" ] || fail "peak memory $kib KiB"
expect_valid piped-signed.exe
[ "$(stat -c %s piped-signed.exe)" -gt $((128 << 20)) ] || fail "the output is shorter than the input"
[ -z "$(ls -A spool)" ] || fail "left in TMPDIR: $(ls -A spool)"
rm -rf large.exe large-signed.exe piped.exe piped-signed.exe spool

# --- a signal while the output is written ----------------------------------
# The temporary file goes, the old output stays, and the exit status says
# which signal. Job control puts the tool in its own process group, where
# SIGINT is not ignored as it is for background jobs of a script.
set -m
cp app.exe big.exe
truncate -s 96M big.exe
for signal in TERM INT HUP; do
  current="signal $signal"
  printf 'old output\n' >kept.exe
  "$sign" -i big.exe "${signer[@]}" -o kept.exe >out 2>err &
  pid=$!
  temporary=""
  for _ in $(seq 2000); do
    temporary=$(find . -maxdepth 1 -name '.kept.exe.??????' | head -n 1)
    [ -n "$temporary" ] && break
    sleep 0.005
  done
  [ -n "$temporary" ] || fail "no temporary file seen"
  kill -s "$signal" "$pid"
  wait "$pid"
  status=$?
  expect_status $((128 + $(kill -l "$signal")))
  [ -z "$(find . -maxdepth 1 -name '.kept.exe.*')" ] || fail "temporary file left: $(ls -a)"
  [ "$(cat kept.exe)" = "old output" ] || fail "the old output changed"
done
set +m

if [ "$failures" -ne 0 ]; then
  echo "sign_outputs: $failures failures" >&2
  exit 1
fi
echo "sign_outputs: all rows passed"
