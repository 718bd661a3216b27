#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every program and shared object given is hardened, as hardening-check
# (devscripts) sees it: position-independent, stack protector, FORTIFY,
# read-only relocations bound at start-up. FORTIFY may be "unknown" where a
# file calls no function the C library has a checked form of, never "no".
# The reading of hardening-check's report is first tried on a small program
# built without any of it, which must fail on every count: a report whose
# wording changed cannot pass everything unseen.
#
# A Debug build is not fortified (no-fortify): FORTIFY is then not asked for.
#
#   hardening_test.sh C_COMPILER fortify|no-fortify FILE...
set -euo pipefail
cc=$1 fortify=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
command -v hardening-check > /dev/null || fail "hardening-check not found (devscripts: scripts/install-deps.sh)"

# property|what a hardened file shows|what a shared object may show instead
checks=(
  "Position Independent Executable|yes|no, regular shared library (ignored)"
  "Stack protected|yes|"
  "Fortify Source functions|yes|unknown, no protectable libc functions used"
  "Read-only relocations|yes|"
  "Immediate binding|yes|"
)

# Prints one line for each property FILE lacks.
lacks() {
  local report=$1 check name good other value
  for check in "${checks[@]}"; do
    IFS='|' read -r name good other <<< "$check"
    value=$(sed -n "s/^ $name: //p" "$report")
    if [ -z "$value" ]; then
      echo "$name: not in the report"
    elif [[ $value != "$good"* ]] && { [ -z "$other" ] || [[ $value != "$other"* ]]; }; then
      echo "$name: $value"
    fi
  done
}

# The unhardened program: every property must be found lacking (FORTIFY
# checked first, while it is still in the list).
printf '#include <stdio.h>\n#include <string.h>\nint main(int c, char** v) { char b[64]; strcpy(b, v[0]); puts(b); return c; }\n' > "$work/plain.c"
"$cc" -O2 -U_FORTIFY_SOURCE -fno-stack-protector -no-pie -fno-pie -Wl,-z,norelro -Wl,-z,lazy \
  "$work/plain.c" -o "$work/plain" || fail "building the unhardened program"
hardening-check "$work/plain" > "$work/plain.report" 2>&1 || true
[ "$(lacks "$work/plain.report" | wc -l)" -eq ${#checks[@]} ] \
  || { cat "$work/plain.report"; fail "an unhardened program passes: $(lacks "$work/plain.report")"; }
if [ "$fortify" = no-fortify ]; then
  for i in "${!checks[@]}"; do
    if [[ ${checks[$i]} == "Fortify Source functions|"* ]]; then unset "checks[$i]"; fi
  done
fi

status=0
for file in "$@"; do
  hardening-check "$file" > "$work/report" 2>&1 || true
  missing=$(lacks "$work/report")
  if [ -n "$missing" ]; then
    echo "FAIL: $file is not hardened:" >&2
    echo "$missing" | sed 's/^/  /' >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1
echo "hardening test passed: $*"
