#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test; then runs
# the tests again under ASan+UBSan (scripts/sanitize.sh) and each fuzz target
# for a minute (scripts/fuzz.sh). TAGGANT_QUICK=1 stops after the plain tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${TAGGANT_BUILD_DIR:-$root/build}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
if [ -n "${TAGGANT_QUICK:-}" ]; then
  echo "test: TAGGANT_QUICK is set: no sanitizer build, no fuzzing"
  exit 0
fi
"$root/scripts/sanitize.sh"
"$root/scripts/fuzz.sh"
