#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. With
# TAGGANT_SANITIZERS=1 it then runs the tests again under ASan+UBSan
# (scripts/sanitize.sh) and each fuzz target for a minute (scripts/fuzz.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${TAGGANT_BUILD_DIR:-$root/build}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
if [ "${TAGGANT_SANITIZERS:-0}" != 1 ]; then
  echo "test: sanitizer build and fuzzing skipped (TAGGANT_SANITIZERS=1 runs them)"
  exit 0
fi
"$root/scripts/sanitize.sh"
"$root/scripts/fuzz.sh"
