#!/usr/bin/env bash
# Installs the dependencies, checks the formatting (scripts/check-format.sh),
# builds everything and runs every test; then builds the tests with ASan+UBSan
# and runs them again (scripts/sanitize.sh),
# and runs each fuzz target for a minute (scripts/fuzz.sh).
# TAGGANT_SANITIZERS=0 stops after the plain tests.
#
# Each stage prints its wall-clock and processor time and the load average at
# its end, so that a slow run shows where the time went.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAGGANT_BUILD_DIR:-$root/build}
asan_build=${TAGGANT_ASAN_BUILD_DIR:-$root/build-asan}

stage() {
  local name=$1
  shift
  local times
  times=$(mktemp)
  local start=$SECONDS status=0
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%U %S' -o "$times" "$@" || status=$?
  else
    "$@" || status=$?
  fi
  local cpu
  cpu=$(awk 'END { printf "%.0f", $1 + $2 }' "$times" 2>/dev/null)
  rm -f "$times"
  local verdict=ok
  [ "$status" -eq 0 ] || verdict="FAILED (exit status $status)"
  echo "test: stage $name: $verdict, wall $((SECONDS - start))s, cpu ${cpu:-?}s, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  return "$status"
}

"$root/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen
stage format "$root/scripts/check-format.sh"
stage build env TAGGANT_BUILD_DIR="$build" "$root/scripts/build.sh"
stage tests ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
if [ "${TAGGANT_SANITIZERS:-1}" = 0 ]; then
  echo "test: TAGGANT_SANITIZERS=0: no sanitizer build, no fuzzing"
  exit 0
fi
stage sanitize env TAGGANT_ASAN_BUILD_DIR="$asan_build" "$root/scripts/sanitize.sh"
stage fuzz env TAGGANT_SEED_MAKERS="$asan_build/bin" "$root/scripts/fuzz.sh"
