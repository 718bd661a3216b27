#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 into build-fuzz/ (or
# $TAGGANT_FUZZ_BUILD_DIR), makes their seed corpora with our own seed makers
# and runs each target for $TAGGANT_FUZZ_SECONDS seconds (default 60) under
# ASan+UBSan. A crash, a leak, a time-out on one input, or a sanitizer report
# fails the run; the input that did it is kept in build-fuzz/run/TARGET/.
# The targets run side by side, as many at once as there are processors.
#
#   scripts/fuzz.sh [target...]      # default: every target
#
# The seed makers are test programs: with TAGGANT_SEED_MAKERS=DIR they are
# taken from DIR (e.g. build-asan/bin, where they were built with the tests)
# instead of being built here with the test libraries they need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAGGANT_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${TAGGANT_FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_pe_reader fuzz_taggant fuzz_analyze)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# CC/CXX count only when the build folder is new (see scripts/sanitize.sh).
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAGGANT_FUZZ=ON -DTAGGANT_BUILD_VIEWER=OFF -DTAGGANT_BUILD_PYTHON=OFF -DTAGGANT_SANITIZE=address,undefined "${launcher[@]}"
seed_makers=${TAGGANT_SEED_MAKERS:-}
build_targets=("${targets[@]}")
if [ -z "$seed_makers" ]; then
  seed_makers=$build/bin
  build_targets+=(make_pe_seeds make_taggant_seeds)
fi
cmake --build "$build" -j "$(nproc)" --target "${build_targets[@]}"

# UBSan findings in code built without -fno-sanitize-recover must stop the
# run too; the symbolizer turns the addresses of a report into lines.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1
for symbolizer in llvm-symbolizer-14 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
    break
  fi
done

run=$build/run
rm -rf "$run"
seeds=$run/seeds
"$seed_makers/make_pe_seeds" "$seeds/pe"
"$seed_makers/make_taggant_seeds" "$seeds/taggant" "$seeds/anchors"
export TAGGANT_ANCHOR=$seeds/anchors/root.pem TAGGANT_ANCHOR_TSA=$seeds/anchors/tsa-root.pem

fuzz_one() {
  local target=$1 dir=$run/$1
  mkdir -p "$dir/corpus"
  # The corpus grows in the first folder; the seed folders stay as made.
  local corpus=("$dir/corpus" "$seeds/pe")
  [ "$target" = fuzz_pe_reader ] || corpus+=("$seeds/taggant")
  (cd "$dir" && "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -artifact_prefix="$dir/" -print_final_stats=1 "${corpus[@]}" >"$dir/log" 2>&1)
}

declare -A pids=()
status=0
finish() {
  local target=$1 dir=$run/$1
  if wait "${pids[$target]}"; then
    grep -E "^stat::number_of_executed_units|^Done " "$dir/log" | sed "s|^|fuzz: $target: |" || true
  else
    status=1
    tail -n 80 "$dir/log" >&2
    echo "fuzz: $target FAILED; log and inputs in $dir" >&2
  fi
}
slots=$(nproc)
running=()
for target in "${targets[@]}"; do
  if [ ${#running[@]} -ge "$slots" ]; then
    finish "${running[0]}"
    running=("${running[@]:1}")
  fi
  echo "fuzz: $target for ${seconds}s"
  fuzz_one "$target" &
  pids[$target]=$!
  running+=("$target")
done
for target in "${running[@]}"; do
  finish "$target"
done
[ "$status" -eq 0 ] || exit 1
echo "fuzz: every target ran ${seconds}s without a finding"
