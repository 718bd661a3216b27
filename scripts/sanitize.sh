#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc) into build-asan/ (or $TAGGANT_ASAN_BUILD_DIR) and runs the unit and
# end-to-end tests there. Any sanitizer report fails the run, including one
# from a program a test starts and whose standard error it never shows: every
# report goes to a file in build-asan/sanitizer-logs/, and a run that leaves
# one there fails.
#
#   scripts/sanitize.sh [extra cmake arguments, e.g. -DTAGGANT_BUILD_VIEWER=ON]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAGGANT_ASAN_BUILD_DIR:-$root/build-asan}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# LeakSanitizer stops the threads of the process it checks with ptrace; where a
# container forbids that, it cannot check anything. Say so instead of reporting
# a leak-free run.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <cstdlib>\nint main() { void* volatile p = std::malloc(33); p = nullptr; return p != nullptr; }\n' \
  >"$probe/leak.cpp"
g++ -fsanitize=address -g "$probe/leak.cpp" -o "$probe/leak"
if ASAN_OPTIONS=detect_leaks=1 "$probe/leak" >"$probe/out" 2>&1 || ! grep -q "detected memory leaks" "$probe/out"; then
  cat "$probe/out" >&2
  echo "sanitize: LeakSanitizer does not work on this machine (ptrace refused?); leaks would go unseen" >&2
  exit 1
fi

# What runs here is what reads hostile bytes: the libraries, the analyzer,
# taggant-sign, their unit and end-to-end tests and the seed makers. Left out,
# as the plain build covers them and they would only cost build time: the Qt
# viewer (Qt's own libraries are not instrumented, and the analyzer it starts
# is the one tested here), the Python module (python3 itself is not built
# with the ASan runtime) and the benchmarks.
# -O1 with line tables only builds quicker than -O2 -g, and every report still
# names file and line.
# The compiler is chosen through CC/CXX, which count only when the build folder
# is new: naming it with -D on a configured folder makes CMake drop the cache and
# with it the sanitizer option.
CC=gcc CXX=g++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DTAGGANT_SANITIZE=address,undefined -DTAGGANT_BUILD_VIEWER=OFF -DTAGGANT_BUILD_PYTHON=OFF \
  -DTAGGANT_BUILD_BENCH=OFF "${launcher[@]}" "$@"
cmake --build "$build" -j "$(nproc)"

logs=$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
# The end-to-end tests also run the analyzer as an unprivileged user.
chmod 1777 "$logs"
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
# For a run with the viewer (-DTAGGANT_BUILD_VIEWER=ON): the only leak outside
# our code is the D-Bus client library that Qt's platform plugin loads under
# Xvfb (the viewer's screenshots), which keeps one buffer for the life of the
# process.
suppressions=$build/lsan.supp
printf 'leak:libdbus-1.so\n' > "$suppressions"
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

# The install test checks the layout of an installed tree, which the plain
# build's run has done; nothing in it reads hostile bytes.
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -E '^install_tree$' || status=$?
shopt -s nullglob
reports=("$logs"/*)
if [ ${#reports[@]} -gt 0 ]; then
  for report in "${reports[@]}"; do
    echo "=== $report" >&2
    cat "$report" >&2
  done
  echo "sanitize: ${#reports[@]} sanitizer report(s), in $logs" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED" >&2
  exit 1
fi
echo "sanitize: every test passed under ASan+UBSan, no sanitizer report"
