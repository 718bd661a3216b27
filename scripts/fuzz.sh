#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 into build-fuzz/ (or
# $TAGGANT_FUZZ_BUILD_DIR), makes their seed corpora with our own seed makers
# and runs each target for $TAGGANT_FUZZ_SECONDS seconds (default 60) under
# ASan+UBSan. A crash, a leak, a time-out on one input, or a sanitizer report
# fails the run; the input that did it is kept in build-fuzz/run/TARGET/.
#
#   scripts/fuzz.sh [target...]      # default: every target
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
  -DTAGGANT_FUZZ=ON -DTAGGANT_BUILD_VIEWER=OFF -DTAGGANT_SANITIZE=address,undefined "${launcher[@]}"
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" make_pe_seeds make_taggant_seeds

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
"$build/bin/make_pe_seeds" "$seeds/pe"
"$build/bin/make_taggant_seeds" "$seeds/taggant" "$seeds/anchors"
export TAGGANT_ANCHOR=$seeds/anchors/root.pem TAGGANT_ANCHOR_TSA=$seeds/anchors/tsa-root.pem

status=0
for target in "${targets[@]}"; do
  dir=$run/$target
  mkdir -p "$dir/corpus"
  # The corpus grows in the first folder; the seed folders stay as made.
  corpus=("$dir/corpus" "$seeds/pe")
  [ "$target" = fuzz_pe_reader ] || corpus+=("$seeds/taggant")
  echo "fuzz: $target for ${seconds}s"
  if (cd "$dir" && "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$dir/" -print_final_stats=1 "${corpus[@]}" >"$dir/log" 2>&1); then
    grep -E "^stat::number_of_executed_units|^Done " "$dir/log" | sed "s|^|fuzz: $target: |" || true
  else
    status=1
    tail -n 80 "$dir/log" >&2
    echo "fuzz: $target FAILED; log and inputs in $dir" >&2
  fi
done
[ "$status" -eq 0 ] || exit 1
echo "fuzz: every target ran ${seconds}s without a finding"
