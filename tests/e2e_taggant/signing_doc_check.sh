#!/usr/bin/env bash
# Runs the shell blocks of docs/signing.md that make a test PKI with openssl,
# sign with it and go through the openssl ts round trip, with this build's
# programs first on PATH, in a scratch folder: the commands the document
# shows must work as shown, and end in VALID taggants.
#   signing_doc_check.sh <repo root> <folder of taggant and taggant-sign>
set -euo pipefail
root=$1 bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^<!-- The shell blocks from here/ { on = 1 } /^<!-- end of the blocks run by/ { on = 0 }
     on && /^```sh$/ { block = 1; next } block && /^```$/ { block = 0; next } block' \
  "$root/docs/signing.md" > "$work/blocks.sh"
[ -s "$work/blocks.sh" ] || { echo "signing_doc_check: no shell blocks found in docs/signing.md" >&2; exit 1; }
out=$(cd "$work" && PATH=$bin:$PATH bash -euo pipefail blocks.sh 2>&1) \
  || { echo "$out" >&2; echo "signing_doc_check: the blocks failed" >&2; exit 1; }
status=0
for text in '"app.exe" [Taggant VALID]' '"stamped.exe" [Taggant VALID]' 'Timestamp Valid: True' '    Name:     Unknown'; do
  grep -qF -- "$text" <<<"$out" || { echo "signing_doc_check: the output lacks: $text" >&2; status=1; }
done
[ "$(grep -c 'Timestamp Valid: True' <<<"$out")" -eq 2 ] || { echo "signing_doc_check: not both files time-stamped" >&2; status=1; }
[ $status -eq 0 ] || echo "$out" >&2
exit $status
