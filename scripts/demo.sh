#!/usr/bin/env bash
# The demo: installs the dependencies, builds the project, makes a demo PKI
# and a folder of demo files in the build tree, and runs the analyzer over
# them with the demo roots as trust anchors, showing every kind of verdict on
# the console and in an XML report.
#
#   scripts/demo.sh                 # build into build/ (or $TAGGANT_BUILD_DIR)
#   TAGGANT_DEMO_NO_BUILD=1 scripts/demo.sh   # use an existing build
#
# The demo keys are made fresh on each run, live only in the build tree, and
# are good for nothing but this demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAGGANT_BUILD_DIR:-$root/build}

if [ -z "${TAGGANT_DEMO_NO_BUILD:-}" ]; then
  "$root/scripts/install-deps.sh"
  # Only what the demo runs: the test suite is the test command's to build.
  TAGGANT_BUILD_DIR=$build TAGGANT_BUILD_TARGETS="taggant taggant-sign" "$root/scripts/build.sh"
fi
taggant=$build/bin/taggant
sign=$build/bin/taggant-sign
for program in "$taggant" "$sign"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build the project first" >&2; exit 1; }
done

demo=$build/demo
pki=$demo/pki
files=$demo/files
rm -rf "$demo"
# The demo PKI (signers' root, SPV "Halvane Software", User; TSA root and TSA;
# a rogue signer and a TSA under an untrusted root) and the demo files.
bash "$root/scripts/make-demo-files.sh" "$sign" "$demo"

# --- The analysis -----------------------------------------------------------
report=$demo/report.xml
echo "demo: analysing $files"
"$taggant" --anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem" -i "$files" -b -p -c -r "$report"
echo
echo "demo: XML report written to $report"

# --- Revoked licences -------------------------------------------------------
# The SPV revoked its second User: that User's file without a time stamp is
# INVALID, its file time-stamped before the revocation stays VALID (the JSON
# Lines say "revoked_later"), and the first User's file is not affected.
lines=$demo/revocation.jsonl
echo
echo "demo: analysing $demo/revocation with the SPV's CRL $pki/spv-revoked.crl"
"$taggant" --anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem" --revoked "$pki/spv-revoked.crl" \
  -i "$demo/revocation" -b -c --json "$lines"
echo
echo "demo: JSON Lines written to $lines"
