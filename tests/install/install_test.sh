#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix and uses it as a user and as another
# project would: the programs run, the manual pages render without warnings,
# the completions load, the desktop file validates (when the viewer is built),
# a small C program builds against the C library through find_package(Taggant)
# and through pkg-config and runs, and the Python package imports from the
# prefix and analyses (when PYTHON is given).
#
# When the build is configured for /usr/local, the README's install is also
# done in a scratch root (tests/package/scratch_root.sh): there /usr/bin/python3
# must import the module without PYTHONPATH.
#
#   install_test.sh BUILD_DIR SOURCE_DIR VIEWER(ON|OFF) C_COMPILER CONFIGURED_PREFIX [PYTHON]
set -euo pipefail
build=$1 source=$2 viewer=$3 cc=$4 configured_prefix=$5 python=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

system_anchors=$(test -e /etc/taggant && echo present || echo absent)
cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

# The system anchor folders, with their READMEs: under the prefix, as it is
# not the one the build was configured for; the machine's /etc untouched.
for role in signers tsa; do
  [ -f "$prefix/etc/taggant/anchors/$role/README" ] || fail "etc/taggant/anchors/$role/README not installed"
done
[ "$(test -e /etc/taggant && echo present || echo absent)" = "$system_anchors" ] \
  || fail "an install under another prefix wrote /etc/taggant"

programs=(taggant taggant-sign)
pages=(taggant.1 taggant-sign.1)
if [ "$viewer" = ON ]; then
  programs+=(Lumaview)
  pages+=(Lumaview.1)
fi
if [ -n "$python" ]; then
  pages+=(taggant-distributed.1)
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

# The C library, its header, its pkg-config file and its package; nothing of
# the static layers.
libdir=$(dirname "$(find "$prefix" -name libtaggant.so.1 | head -n 1)")
[ -f "$libdir/libtaggant.so.1" ] || fail "libtaggant.so.1 not installed"
[ "$(readlink "$libdir/libtaggant.so")" = libtaggant.so.1 ] || fail "libtaggant.so does not point at libtaggant.so.1"
[ -f "$prefix/include/taggant/taggant.h" ] || fail "include/taggant/taggant.h not installed"
[ ! -e "$prefix/include/taggant/core" ] || fail "the C++ headers of the layers are installed"
static=$(find "$prefix" -name '*.a')
[ -z "$static" ] || fail "static libraries installed: $static"
foreign=$(nm -D --defined-only "$libdir/libtaggant.so.1" | awk '$3 !~ /^taggant_/ && $2 != "A"')
[ -z "$foreign" ] || fail "libtaggant.so.1 exports more than taggant_*: $foreign"
# The build's warning flags are not the consumer's: no target carries them.
package=$(find "$prefix" -name TaggantTargets.cmake | head -n 1)
[ -n "$package" ] || fail "no CMake package installed"
! grep -rq "warnings" "$(dirname "$package")" || fail "the CMake package exports the warnings target"

"$prefix/bin/taggant-sign" --make-pe pe32+ --plain --output "$work/plain.exe" > /dev/null
printf 'not a PE image\n' > "$work/notes.txt"
bash "$source/scripts/make-demo-files.sh" "$prefix/bin/taggant-sign" "$work/demo" > /dev/null 2>&1 \
  || fail "making the demo files"
root=$work/demo/pki/root.pem tsa=$work/demo/pki/tsa-root.pem valid=$work/demo/files/valid-pe32.exe

# The consumer on each file: the verdict, and the program's own JSON line
# for the path and for the buffer (named "buffer"); then the missing
# anchor's status with a message that names the file.
check_consumer() {
  local program=$1 how=$2 out json
  for pair in "$valid:valid" "$work/plain.exe:no taggant" "$work/notes.txt:invalid PE"; do
    local file=${pair%%:*} verdict=${pair#*:}
    out=$(LD_LIBRARY_PATH="$libdir" "$program" "$root" "$tsa" "$file") || fail "$how consumer on $file: $out"
    json=$("$prefix/bin/taggant" --anchor "$root" --anchor-tsa "$tsa" --json "$work/program.jsonl" "$file" > /dev/null 2>&1
           cat "$work/program.jsonl")
    [[ $(sed -n 2p <<< "$out") == "path: $verdict ("* ]] || fail "$how consumer: verdict of $file: $out"
    [[ $(sed -n 4p <<< "$out") == "buffer: $verdict ("* ]] || fail "$how consumer: verdict of the buffer: $out"
    [ "$(sed -n 3p <<< "$out")" = "$json" ] || fail "$how consumer: JSON of $file is not the program's: $out"
    [ "$(sed -n 5p <<< "$out")" = "${json/\"path\":\"$file\"/\"path\":\"buffer\"}" ] \
      || fail "$how consumer: JSON of the buffer: $out"
    grep -qx 'TAGGANT_ANCHOR: .*/nonexistent/anchor\.pem.*' <<< "$out" \
      || fail "$how consumer: no anchor error naming the file: $out"
  done
}

cmake -S "$source/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" > "$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "configuring a consumer of find_package(Taggant)"; }
cmake --build "$work/consumer" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the consumer"; }
check_consumer "$work/consumer/consumer" "find_package"

# The same program as a plain C build that knows the library by pkg-config only.
pc_dir=$(dirname "$(find "$prefix" -name taggant.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs taggant) || fail "pkg-config knows no taggant"
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/c-consumer" "$source/tests/install/consumer/main.c" $flags \
  || fail "building the C program with pkg-config's flags"
check_consumer "$work/c-consumer" "pkg-config"

if [ -n "$python" ]; then
  init=$(find "$prefix" -path '*/taggant/__init__.py' | head -n 1)
  [ -n "$init" ] || fail "the Python package is not installed"
  site=$(dirname "$(dirname "$init")")
  [ -f "$site/taggant/__init__.pyi" ] || fail "the Python package's type stubs are not installed"
  # Only the prefix on the path: the build tree's package must not answer.
  out=$(cd "$work" && env -u PYTHONPATH PYTHONPATH="$site" "$python" -c '
import sys, taggant
assert taggant.__file__.startswith(sys.argv[1]), taggant.__file__
print(taggant.analyze(sys.argv[2])["valid_pe"], taggant.analyze(sys.argv[3])["taggant"])
' "$site" "$work/plain.exe" "$work/notes.txt") || fail "importing taggant from $site"
  [ "$out" = "True None" ] || fail "taggant from the prefix printed '$out'"
fi

# The README's install, `cmake --install build --prefix /usr/local`, done as
# root in a scratch copy of this machine (the machine is left as it was):
# the programs run from /usr/local/bin, the anchor folders are in
# /etc/taggant/anchors, and /usr/bin/python3 imports the module as it is,
# without PYTHONPATH.
if [ "$configured_prefix" = /usr/local ]; then
  # shellcheck disable=SC2016 # expanded by the scratch root's shell
  check='
    set -e
    cmake --install "$1" --prefix /usr/local > /tmp/taggant-install.log
    [ "$(/usr/local/bin/taggant --version)" = "$(cat "$2")" ] || { echo "/usr/local/bin/taggant --version"; exit 1; }
    [ -f /etc/taggant/anchors/signers/README ] || { echo "no /etc/taggant/anchors/signers/README"; exit 1; }
    if [ -n "$3" ]; then
      cd / && env -u PYTHONPATH /usr/bin/python3 -c "import taggant; print(taggant.__file__)" | grep -q "^/usr/local/lib/" \
        || { echo "/usr/bin/python3 does not import taggant from /usr/local"; exit 1; }
    fi'
  "$build/bin/taggant" --version > "$work/version"
  status=0
  bash "$source/tests/package/scratch_root.sh" "$work/scratch" bash -c "$check" check "$build" "$work/version" "$python" \
    || status=$?
  if [ "$status" -eq 77 ]; then
    echo "SKIPPED: no scratch root here (root and overlayfs needed): the /usr/local install not tried"
    exit 77
  fi
  [ "$status" -eq 0 ] || fail "the install under /usr/local (scratch root)"
fi
echo "install test passed"
