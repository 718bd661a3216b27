#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the Debian package of the build with cpack, unpacks it and uses it
# from there: the programs run, the Python module imports and analyses; every
# program and shared object in it is stripped, and its debug information is in
# the -dbgsym package under its build ID; the control fields carry the
# dependencies dpkg-shlibdeps found; lintian reports no error.
#
#   package_test.sh BUILD_DIR VERSION VIEWER(ON|OFF) [PYTHON]
set -euo pipefail
build=$1 version=$2 viewer=$3 python=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack dpkg-deb file readelf lintian; do
  command -v "$tool" > /dev/null || fail "$tool not found (scripts/install-deps.sh)"
done

# The package is made outside the build folder, which stays as it was.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" > "$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
deb=$work/out/taggant_${version}_$arch.deb
ddeb=$work/out/taggant-dbgsym_${version}_$arch.ddeb
[ -f "$deb" ] || { ls "$work/out"; fail "no taggant_${version}_$arch.deb"; }
[ -f "$ddeb" ] || { ls "$work/out"; fail "no taggant-dbgsym_${version}_$arch.ddeb"; }
root=$work/root
dbg=$work/dbg
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$ddeb" "$dbg"

# Everything lands under /usr, but the system anchor folders under /etc, the
# place the packaged program reads, with their READMEs as conffiles.
outside=$(ls -A "$root" | grep -vx -e usr -e etc || true)
[ -z "$outside" ] || fail "the package installs outside /usr and /etc: $outside"
etc=$(cd "$root/etc" && find . -type f | sort)
[ "$etc" = $'./taggant/anchors/signers/README\n./taggant/anchors/tsa/README' ] \
  || fail "the package's /etc holds: $etc"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = $'/etc/taggant/anchors/signers/README\n/etc/taggant/anchors/tsa/README' ] \
  || fail "conffiles: $(cat "$work/control/conffiles" 2>&1)"
grep -qxF /etc/taggant/anchors < <(strings "$root/usr/bin/taggant") \
  || fail "the packaged taggant does not read /etc/taggant/anchors"

files=(
  usr/bin/taggant usr/bin/taggant-sign
  usr/share/man/man1/taggant.1.gz usr/share/man/man1/taggant-sign.1.gz
  usr/share/bash-completion/completions/taggant usr/share/bash-completion/completions/taggant-sign
  usr/share/doc/taggant/copyright usr/share/doc/taggant/changelog.gz
  usr/include/taggant/taggant.h usr/lib/libtaggant.so.1 usr/lib/libtaggant.so usr/lib/pkgconfig/taggant.pc
  usr/lib/cmake/Taggant/TaggantConfig.cmake usr/lib/cmake/Taggant/TaggantTargets.cmake
)
if [ "$viewer" = ON ]; then
  files+=(usr/bin/Lumaview usr/share/man/man1/Lumaview.1.gz usr/share/applications/lumaview.desktop
          usr/share/icons/hicolor/scalable/apps/lumaview.svg)
fi
site=usr/lib/python3/dist-packages
if [ -n "$python" ]; then
  files+=("$site/taggant/__init__.py" "$site/taggant/__init__.pyi")
fi
for file in "${files[@]}"; do
  [ -f "$root/$file" ] || fail "$file is not in the package"
done

# The programs and the module, run from the unpacked tree only.
export LD_LIBRARY_PATH=$root/usr/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
for program in taggant taggant-sign; do
  out=$("$root/usr/bin/$program" --version) || fail "$program --version"
  [ "$out" = "$program $version" ] || fail "$program --version printed '$out'"
done
if [ -n "$python" ]; then
  "$root/usr/bin/taggant-sign" --make-pe pe32 --plain --output "$work/plain.exe" > /dev/null
  out=$(cd "$work" && env -u PYTHONPATH PYTHONPATH="$root/$site" "$python" -c '
import sys, taggant
assert taggant.__file__.startswith(sys.argv[1]), taggant.__file__
print(taggant.__version__, taggant.analyze(sys.argv[2])["valid_pe"])
' "$root/$site" "$work/plain.exe") || fail "importing taggant from the package"
  [ "$out" = "$version True" ] || fail "taggant from the package printed '$out'"
fi

# Stripped, with the debug information in the -dbgsym package. (readelf's
# output is read whole: grep -q leaving a pipe early would fail it.)
sections() { readelf -SW "$1" 2> /dev/null; }
elves=0
while IFS= read -r -d '' file; do
  description=$(file -b "$file")
  [[ $description == ELF* ]] || continue
  elves=$((elves + 1))
  name=${file#"$root"/}
  [[ $description == *", stripped"* ]] || fail "$name is not stripped: $description"
  list=$(sections "$file")
  [[ $list != *.debug_info* ]] || fail "$name keeps .debug_info"
  [[ $list == *.gnu_debuglink* ]] || fail "$name has no debug link"
  id=$(readelf -n "$file" | sed -n 's/^ *Build ID: //p')
  [ -n "$id" ] || fail "$name has no build ID"
  debug=$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no debug information for $name (build ID $id) in the -dbgsym package"
  [[ $(sections "$debug") == *.debug_info* ]] || fail "${debug#"$dbg"/} holds no .debug_info"
done < <(find "$root" -type f -print0)
expected=3
[ "$viewer" = ON ] && expected=$((expected + 1))
[ -n "$python" ] && expected=$((expected + 1))
[ "$elves" -eq "$expected" ] || fail "$elves programs and shared objects in the package, $expected expected"
# Only the C library is installed, no static layer, and it shows only its
# own calls.
static=$(find "$root" -name '*.a' -printf '%P\n')
[ -z "$static" ] || fail "static libraries in the package: $static"
foreign=$(nm -D --defined-only "$root/usr/lib/libtaggant.so.1" | awk '$3 !~ /^taggant_/ && $2 != "A"')
[ -z "$foreign" ] || fail "libtaggant.so.1 exports more than taggant_*: $foreign"
[ "$(readlink "$root/usr/lib/libtaggant.so")" = libtaggant.so.1 ] || fail "libtaggant.so does not point at libtaggant.so.1"

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = taggant ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for package in libc6 libssl3 libstdc++6; do
  [[ $depends == *"$package "* || $depends == *"$package," || $depends == *"$package" ]] \
    || fail "Depends lacks $package (dpkg-shlibdeps): $depends"
done
if [ -n "$python" ]; then
  [[ $depends == *"python3 (>= "* ]] || fail "Depends lacks python3: $depends"
fi

# lintian: warnings are shown, an error fails.
lintian --fail-on error "$deb" > "$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reports an error"; }
grep -E '^[EW]: ' "$work/lintian.log" || true
echo "package test passed: $(basename "$deb")"
