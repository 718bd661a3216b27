#!/usr/bin/env bash
# Runs the demo against an existing build and checks that it shows every kind
# of verdict on the console and writes a well-formed report holding them.
#   demo_check.sh <repo root> <build dir>
set -euo pipefail
root=$1 build=$2
out=$(TAGGANT_DEMO_NO_BUILD=1 TAGGANT_BUILD_DIR=$build "$root/scripts/demo.sh")
report=$build/demo/report.xml
status=0
expect() { # what text
  if ! grep -qF -- "$2" <<<"$3"; then echo "demo_check: $1 lacks: $2" >&2; status=1; fi
}
for text in "[Taggant VALID]" "[Taggant INVALID]" "[No Taggant]" "[Invalid PE]" \
            "Fullhash Valid: False" "Signers Valid: False" "Timestamp Valid: True" "Timestamp Valid: False" \
            "Hashmap Valid: True" "Hashmap Valid: False" "Validation Error: " "    Name:     Warderly"; do
  expect console "$text" "$out"
done
xml=$(cat "$report")
for text in "<validPE>False</validPE>" "<valid>True</valid>" "<valid>False</valid>" "<fullHashValid>False</fullHashValid>" \
            "<signersValid>False</signersValid>" "<hashMapValid>False</hashMapValid>" "<validationError>"; do
  expect report "$text" "$xml"
done
# Revoked licences: a revoked file, one time-stamped before the revocation
# and still VALID, and one of a User nobody revoked.
revocation=$(sed -n '/analysing .*revocation/,$p' <<<"$out")
for text in "revoked-user.exe\" [Taggant INVALID]" "Validation Error: certificate revoked" \
            "revoked-user-timestamped-earlier.exe\" [Taggant VALID]" "not-revoked.exe\" [Taggant VALID]"; do
  expect "revocation console" "$text" "$revocation"
done
lines=$(cat "$build/demo/revocation.jsonl")
for text in '"revoked":{"certificate":"user"' '"revoked_later":{"certificate":"user"' '"reason":"keyCompromise"'; do
  expect "revocation JSON" "$text" "$lines"
done
/usr/bin/python3 "$root/tests/support/validate_json_lines.py" "$build/demo/revocation.jsonl" >&2 || status=1
# The layout pictures in docs/ are drawn from two demo files: a change in
# where the writer or the analyzer puts things must redraw them.
for pair in hash-map.exe:taggant-layout-overlay.svg valid-pe32plus-in-section.exe:taggant-layout-section.svg; do
  file=${pair%%:*} picture=${pair#*:}
  drawn=$("$build/bin/taggant" --anchor "$build/demo/pki/root.pem" --anchor-tsa "$build/demo/pki/tsa-root.pem" \
            -i "$build/demo/files/$file" --json - | /usr/bin/python3 "$root/scripts/draw-taggant-layout.py")
  if [ "$drawn" != "$(cat "$root/docs/$picture")" ]; then
    echo "demo_check: docs/$picture is not what the demo's $file gives; redraw it with scripts/draw-taggant-layout.py" >&2
    status=1
  fi
done
if command -v xmllint >/dev/null; then xmllint --noout "$report" || status=1; fi
exit $status
