#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix and uses it as a user and as another
# project would: the programs run, the manual pages render without warnings,
# the completions load, the desktop file validates (when the viewer is built),
# a small program builds against find_package(Taggant) and runs, and the
# Python package imports from the prefix and analyses (when PYTHON is given).
#
#   install_test.sh BUILD_DIR SOURCE_DIR VIEWER(ON|OFF) CXX_COMPILER [PYTHON]
set -euo pipefail
build=$1 source=$2 viewer=$3 cxx=$4 python=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

programs=(taggant taggant-sign)
pages=(taggant.1 taggant-sign.1)
if [ "$viewer" = ON ]; then
  programs+=(Lumaview)
  pages+=(Lumaview.1)
fi
for program in "${programs[@]}"; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
done
for program in taggant taggant-sign; do
  out=$("$prefix/bin/$program" --version) || fail "$program --version"
  [[ $out =~ ^$program\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$program --version printed '$out'"
done

# Manual pages: present, and man renders them without a warning.
for page in "${pages[@]}"; do
  file=$prefix/share/man/man1/$page
  [ -f "$file" ] || fail "share/man/man1/$page not installed"
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) || fail "man -l $page"
  [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
  MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q "EXIT STATUS" || fail "$page has no EXIT STATUS"
done

# The JSON Lines schema, beside the data, as a schema the validator accepts.
schema=$prefix/share/taggant/taggant.schema.json
[ -f "$schema" ] || fail "share/taggant/taggant.schema.json not installed"
/usr/bin/python3 -c 'import json, sys, jsonschema; jsonschema.Draft202012Validator.check_schema(json.load(open(sys.argv[1])))' \
  "$schema" || fail "the installed schema is no JSON Schema 2020-12"

# Completions: where bash-completion looks under the prefix, and they load.
for program in taggant taggant-sign; do
  file=$(find "$prefix/share" -path "*bash-completion/completions/$program" | head -n 1)
  [ -n "$file" ] || fail "no bash completion for $program"
  bash -c "source '$file' && complete -p $program" > /dev/null || fail "completion for $program does not load"
done

if [ "$viewer" = ON ]; then
  desktop=$(find "$prefix/share/applications" -name '*.desktop' | head -n 1)
  [ -n "$desktop" ] || fail "no .desktop file installed"
  desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
fi

# The library, its headers and its package.
[ -f "$prefix/include/taggant/core/pe/reader.hpp" ] || fail "headers not installed"
# The build's warning flags are not the consumer's: no target carries them.
package=$(find "$prefix" -name TaggantTargets.cmake | head -n 1)
[ -n "$package" ] || fail "no CMake package installed"
! grep -rq "warnings" "$(dirname "$package")" || fail "the CMake package exports the warnings target"
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" > "$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "configuring a consumer of find_package(Taggant)"; }
cmake --build "$work/consumer" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the consumer"; }

"$prefix/bin/taggant-sign" --make-pe pe32+ --plain --output "$work/plain.exe" > /dev/null
printf 'not a PE image\n' > "$work/notes.txt"
[ "$("$work/consumer/consumer" "$work/plain.exe")" = $'pe32+\nno taggant' ] || fail "consumer on a PE32+ image"
[ "$("$work/consumer/consumer" "$work/notes.txt")" = "not a PE image" ] || fail "consumer on a text file"

if [ -n "$python" ]; then
  site=$prefix/lib/python3/dist-packages
  [ -f "$site/taggant/__init__.pyi" ] || fail "the Python package's type stubs are not installed"
  # Only the prefix on the path: the build tree's package must not answer.
  out=$(cd "$work" && env -u PYTHONPATH PYTHONPATH="$site" "$python" -c '
import sys, taggant
assert taggant.__file__.startswith(sys.argv[1]), taggant.__file__
print(taggant.analyze(sys.argv[2])["valid_pe"], taggant.analyze(sys.argv[3])["taggant"])
' "$site" "$work/plain.exe" "$work/notes.txt") || fail "importing taggant from $site"
  [ "$out" = "True None" ] || fail "taggant from the prefix printed '$out'"
fi
echo "install test passed"
