#!/usr/bin/env bash
# Configures and builds the project into build/ (or $TAGGANT_BUILD_DIR).
#
# The strict warning list is always on. Warnings become errors where they are
# asked for: TAGGANT_WERROR=1, or under CI (CI=true), whose compiler is the
# one the code is kept clean for. Elsewhere a newer compiler's new warnings
# do not stop the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAGGANT_BUILD_DIR:-$root/build}
werror=${TAGGANT_WERROR:-}
if [ -z "$werror" ] && [ "${CI:-}" = true ]; then
  werror=1
fi
flags=(-DTAGGANT_STRICT_WARNINGS=ON)
case "$werror" in
  1|ON|on|true) flags+=(-DTAGGANT_WERROR=ON) ;;
  0|OFF|off|false) flags+=(-DTAGGANT_WERROR=OFF) ;;
esac
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" "$@"
# TAGGANT_BUILD_TARGETS="a b": only those targets (the demo builds its two
# programs, not the tests).
targets=()
for target in ${TAGGANT_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
