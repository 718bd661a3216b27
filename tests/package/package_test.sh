#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages as a packager would, from a copy of the tracked
# sources (the source tree is not written to), with dpkg-buildpackage and
# debian/, and checks them:
#   - lintian: no error and no warning (overrides carry their reason);
#   - each package holds its own files and no other, its control fields
#     (dependencies from dpkg-shlibdeps and dh_python3, the taggant package
#     without Qt, conffiles, maintainer scripts);
#   - libtaggant1's symbols file lists the header's calls, which the library
#     exports under TAGGANT_1, and dpkg-gensymbols fails a library that has
#     one more or one fewer;
#   - no path of the build machine in any packaged file, the trusted anchor
#     folder /etc/taggant/anchors compiled in;
#   - the programs and shared objects stripped, with their debug information
#     in the -dbgsym packages, and hardened (hardening_test.sh);
#   - unpacked, the programs run and the Python module imports;
#   - installed in a scratch root (scratch_root.sh, installed_test.sh): they
#     work, reinstall, remove and purge, and purging leaves nothing behind.
#
#   package_test.sh SOURCE_DIR BUILD_DIR VERSION C_COMPILER
set -euo pipefail
source=$1 build=$2 version=$3 cc=$4
here=$(cd "$(dirname "$0")" && pwd)
# A fixed folder in the build tree, so that ccache finds the same compiler
# command lines from one run to the next; emptied before and after.
work=$build/tests/package/debian-build
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in dpkg-buildpackage dh dh_python3 dpkg-deb dpkg-gensymbols file readelf nm lintian git; do
  command -v "$tool" > /dev/null || fail "$tool not found (scripts/install-deps.sh)"
done
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# ------------------------------------------------------------------ building
# The tracked files as they are in the work tree; a tree without git (an
# unpacked source tarball) is copied whole but for build folders.
tree=$work/taggant-$version
mkdir -p "$tree"
# What git sees of the source tree, but for the byte code that other tests
# running meanwhile (pytest) may leave.
tree_state() { git -C "$source" status --porcelain --ignored | grep -v '__pycache__' || true; }
before=
if git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  before=$(tree_state)
  (cd "$source" && git ls-files -z | while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done \
    | tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  tar -C "$source" --exclude='./build' --exclude='./build-*' --exclude='./obj-*' -cf - . | tar -xf - -C "$tree"
fi
[ "$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)" = "$version" ] \
  || fail "debian/changelog's version is not the project's $version"
# Through ccache when it is installed, with the user's cache: debhelper
# gives the build a HOME of its own, where ccache would start an empty one.
cache=()
if [ -d /usr/lib/ccache ] && command -v ccache > /dev/null; then
  cache=(PATH="/usr/lib/ccache:$PATH" CCACHE_DIR="$(ccache --get-config cache_dir)")
fi
start=$SECONDS
(cd "$tree" && env "${cache[@]}" dpkg-buildpackage -us -uc -jauto) > "$work/build.log" 2>&1 \
  || { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage"; }
echo "dpkg-buildpackage: $((SECONDS - start)) s"
if [ -n "$before" ]; then
  [ "$(tree_state)" = "$before" ] || fail "building the packages wrote into $source: $(diff <(echo "$before") <(tree_state))"
fi

packages=(libtaggant1 libtaggant-dev taggant lumaview python3-taggant)
debug_packages=(libtaggant1 taggant lumaview python3-taggant)
deb() { echo "$work/${1}_${version}_$arch.deb"; }
ddeb() { echo "$work/${1}-dbgsym_${version}_$arch.deb"; }
mkdir -p "$work/unpacked" "$work/control"
for package in "${packages[@]}"; do
  [ -f "$(deb "$package")" ] || { ls "$work"; fail "no $(basename "$(deb "$package")")"; }
  dpkg-deb -x "$(deb "$package")" "$work/root"
  dpkg-deb -x "$(deb "$package")" "$work/unpacked/$package"
  dpkg-deb -e "$(deb "$package")" "$work/control/$package"
done
for package in "${debug_packages[@]}"; do
  [ -f "$(ddeb "$package")" ] || { ls "$work"; fail "no $(basename "$(ddeb "$package")")"; }
  dpkg-deb -x "$(ddeb "$package")" "$work/dbg"
done
root=$work/root

# ------------------------------------------------------------------- lintian
lintian --fail-on error,warning --show-overrides "$work/taggant_${version}_$arch.changes" > "$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian reports an error or a warning"; }
grep -E '^[EWO]: ' "$work/lintian.log" || true

# ------------------------------------------------------------------ contents
# Each package's files and links (patterns), every one matched, no other.
py='usr/lib/python3/dist-packages/taggant'
declare -A contents=(
  [libtaggant1]="usr/lib/$triplet/libtaggant.so.1 usr/lib/$triplet/libtaggant.so.1.* usr/share/doc/libtaggant1/changelog.gz usr/share/doc/libtaggant1/copyright"
  [libtaggant-dev]="usr/include/taggant/taggant.h usr/lib/$triplet/libtaggant.so usr/lib/$triplet/pkgconfig/taggant.pc usr/lib/$triplet/cmake/Taggant/TaggantConfig.cmake usr/lib/$triplet/cmake/Taggant/TaggantConfigVersion.cmake usr/lib/$triplet/cmake/Taggant/TaggantTargets.cmake usr/lib/$triplet/cmake/Taggant/TaggantTargets-*.cmake usr/share/doc/libtaggant-dev/changelog.gz usr/share/doc/libtaggant-dev/copyright"
  [taggant]="etc/taggant/anchors/signers/README etc/taggant/anchors/tsa/README usr/bin/taggant usr/bin/taggant-sign usr/share/bash-completion/completions/taggant usr/share/bash-completion/completions/taggant-sign usr/share/man/man1/taggant.1.gz usr/share/man/man1/taggant-sign.1.gz usr/share/taggant/taggant.schema.json usr/share/doc/taggant/changelog.gz usr/share/doc/taggant/copyright"
  [lumaview]="usr/bin/Lumaview usr/share/bash-completion/completions/Lumaview usr/share/applications/lumaview.desktop usr/share/icons/hicolor/scalable/apps/lumaview.svg usr/share/man/man1/Lumaview.1.gz usr/share/doc/lumaview/changelog.gz usr/share/doc/lumaview/copyright"
  [python3-taggant]="$py/__init__.py $py/__init__.pyi $py/__main__.py $py/_local_worker.py $py/distributed.py $py/_distributed_command.py $py/py.typed $py/_native.cpython-3*-$triplet.so usr/share/man/man1/taggant-distributed.1.gz usr/share/doc/python3-taggant/changelog.gz usr/share/doc/python3-taggant/copyright"
)
for package in "${packages[@]}"; do
  read -r -a patterns <<< "${contents[$package]}"
  declare -A matched=()
  while IFS= read -r file; do
    hit=
    for pattern in "${patterns[@]}"; do
      # shellcheck disable=SC2053 # a pattern
      if [[ $file == $pattern ]]; then hit=1; matched[$pattern]=1; fi
    done
    [ -n "$hit" ] || fail "$package holds $file, which is not its own"
  done < <(cd "$work/unpacked/$package" && find . ! -type d -printf '%P\n' | sort)
  for pattern in "${patterns[@]}"; do
    [ -n "${matched[$pattern]:-}" ] || fail "$package lacks $pattern"
  done
  unset matched
done
[ "$(readlink "$root/usr/lib/$triplet/libtaggant.so")" = libtaggant.so.1 ] || fail "libtaggant.so does not point at libtaggant.so.1"

# -------------------------------------------------------------- control fields
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
has() { # has PACKAGE FIELD DEPENDENCY: DEPENDENCY (a name, or a name and version) is in FIELD
  local list
  list=$(field "$1" "$2" | tr -d '\n')
  [[ ", $list," == *", $3"[\ ,]* ]] || fail "$1's $2 lacks '$3': $list"
}
for package in "${packages[@]}"; do
  [ "$(field "$package" Version)" = "$version" ] || fail "$package's Version: $(field "$package" Version)"
  [ "$(field "$package" Architecture)" = "$arch" ] || fail "$package's Architecture: $(field "$package" Architecture)"
  # Only the viewer needs Qt.
  if [ "$package" != lumaview ] && field "$package" Depends | grep -qi 'qt'; then
    fail "$package depends on Qt: $(field "$package" Depends)"
  fi
done
# package|field|dependency that must be there
while IFS='|' read -r package name dependency; do
  has "$package" "$name" "$dependency"
done <<TABLE
libtaggant1|Depends|libc6 (>=
libtaggant1|Depends|libssl3 (>=
libtaggant1|Multi-Arch|same
libtaggant-dev|Depends|libtaggant1 (= $version)
libtaggant-dev|Multi-Arch|same
taggant|Depends|libssl3 (>=
taggant|Depends|libboost-program-options1.74.0 (>=
lumaview|Depends|taggant (= $version)
lumaview|Depends|libqt6widgets6 (>=
python3-taggant|Depends|python3 (>=
python3-taggant|Depends|python3 (<<
TABLE
# The Python range is dh_python3's, from the interpreters the module was
# built for: as wide as those, never one version pinned with "=".
python_depends=$(field python3-taggant Depends)
[[ $python_depends != *"python3 (="* && $python_depends != *"python3.1"* ]] || fail "python3-taggant pins one Python: $python_depends"
[ "$(cat "$work/control/taggant/conffiles")" = $'/etc/taggant/anchors/signers/README\n/etc/taggant/anchors/tsa/README' ] \
  || fail "taggant's conffiles: $(cat "$work/control/taggant/conffiles" 2>&1)"
grep -q py3compile "$work/control/python3-taggant/postinst" || fail "python3-taggant's postinst does not byte-compile"
grep -q py3clean "$work/control/python3-taggant/prerm" || fail "python3-taggant's prerm does not clean"
grep -qx "activate-noawait ldconfig" "$work/control/libtaggant1/triggers" || fail "libtaggant1 has no ldconfig trigger"

# ------------------------------------------------------------------- symbols
# The header's calls, the symbols file and the library's exports are the same
# sixteen: the first fifteen under TAGGANT_1, taggant_result_reason_id under
# TAGGANT_1.2, as the symbols file says.
library=$root/usr/lib/$triplet/libtaggant.so.1
header=$(grep -o '\btaggant_[a-z_]*(' "$root/usr/include/taggant/taggant.h" | tr -d '(' | sort -u)
listed=$(sed -n 's/^ \(taggant_[a-z_]*\)@TAGGANT_[0-9.]* .*/\1/p' "$work/control/libtaggant1/symbols" | sort)
versioned=$(sed -n 's/^ \(taggant_[a-z_]*\)@\(TAGGANT_[0-9.]*\) .*/\1@@\2/p' "$work/control/libtaggant1/symbols" | sort)
exported=$(nm -D --defined-only --with-symbol-versions "$library" | awk '$3 ~ /^taggant_/ { print $3 }' | sort)
[ "$(wc -l <<< "$header")" -eq 16 ] || fail "the header declares $(wc -l <<< "$header") calls, not 16"
[ "$listed" = "$header" ] || fail "the symbols file is not the header's list: $(diff <(echo "$header") <(echo "$listed"))"
[ "$(grep -c '@@TAGGANT_1$' <<< "$versioned")" -eq 15 ] || fail "the symbols file moved a call out of TAGGANT_1"
[ "$exported" = "$versioned" ] \
  || fail "libtaggant.so.1 does not export the header's calls under their nodes: $(diff <(echo "$versioned") <(echo "$exported"))"
# dpkg-gensymbols as the build runs it: the file as it is passes; one fewer,
# one renamed or one moved to another version node fails.
symbols=$tree/debian/libtaggant1.symbols
first=$(sed -n 's/^ \(taggant_[a-z_]*\)@.*/\1/p' "$symbols" | head -n 1)
while IFS='|' read -r case edit expected; do
  sed "$edit" "$symbols" > "$work/symbols.$case"
  status=0
  dpkg-gensymbols -c4 -q -plibtaggant1 -v"$version" -P"$work/unpacked/libtaggant1" -e"$library" \
    -I"$work/symbols.$case" -O"$work/symbols.out" > "$work/gensymbols.log" 2>&1 || status=$?
  if [ "$expected" = pass ]; then
    [ "$status" -eq 0 ] || { cat "$work/gensymbols.log"; fail "dpkg-gensymbols refuses the symbols file"; }
  else
    [ "$status" -ne 0 ] || fail "dpkg-gensymbols accepts a symbols file with $case"
  fi
done <<TABLE
as-is|p|pass
one-fewer|/ $first@/d|fail
one-renamed|s/ $first@/ ${first}_renamed@/|fail
other-node|s/ $first@TAGGANT_1/ $first@TAGGANT_2/|fail
TABLE

# ------------------------------------------------------ paths of the builder
# No file of any package, debug information included, names the folder it
# was built in or the sources it was copied from.
for folder in "$work" "$source"; do
  leaked=$(grep -rlF "$folder" "$work/root" "$work/dbg" || true)
  [ -z "$leaked" ] || fail "packaged files name $folder: $leaked"
done
for file in usr/bin/taggant "usr/lib/$triplet/libtaggant.so.1" "$py"/_native.*.so; do
  # shellcheck disable=SC2086 # the glob
  strings "$root"/$file | grep -xF /etc/taggant/anchors > /dev/null || fail "$file does not read /etc/taggant/anchors"
done

# ---------------------------------------------- stripped, debug information
sections() { readelf -SW "$1" 2> /dev/null; }
elves=()
while IFS= read -r -d '' file; do
  description=$(file -b "$file")
  [[ $description == ELF* ]] || continue
  elves+=("$file")
  name=${file#"$root"/}
  [[ $description == *", stripped"* ]] || fail "$name is not stripped: $description"
  [[ $(sections "$file") != *.debug_info* ]] || fail "$name keeps .debug_info"
  id=$(readelf -n "$file" | sed -n 's/^ *Build ID: //p')
  [ -n "$id" ] || fail "$name has no build ID"
  debug=$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no debug information for $name (build ID $id) in the -dbgsym packages"
  [[ $(sections "$debug") == *.debug_info* ]] || fail "${debug#"$work/dbg"/} holds no .debug_info"
done < <(find "$root" -type f -print0)
[ "${#elves[@]}" -eq 5 ] || fail "${#elves[@]} programs and shared objects in the packages, 5 expected"
bash "$here/hardening_test.sh" "$cc" fortify "${elves[@]}" > "$work/hardening.log" 2>&1 \
  || { cat "$work/hardening.log"; fail "the packaged files are not hardened"; }

# ------------------------------------------------------------------- unpacked
export LD_LIBRARY_PATH=$root/usr/lib/$triplet${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
for program in taggant taggant-sign; do
  out=$("$root/usr/bin/$program" --version) || fail "$program --version"
  [ "$out" = "$program $version" ] || fail "$program --version printed '$out'"
done
"$root/usr/bin/taggant-sign" --make-pe pe32 --plain --output "$work/plain.exe" > /dev/null
out=$(cd "$work" && env -u PYTHONPATH PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, taggant
assert taggant.__file__.startswith(sys.argv[1]), taggant.__file__
print(taggant.__version__, taggant.analyze(sys.argv[2])["valid_pe"])
' "$root" "$work/plain.exe") || fail "importing taggant from the unpacked package"
[ "$out" = "$version True" ] || fail "taggant from the unpacked package printed '$out'"
unset LD_LIBRARY_PATH

# ------------------------------------------------------------ a scratch root
# Install, use, reinstall, remove and purge; then nothing may be left in the
# copy-on-write layer but dpkg's own records, logs and caches, and the
# dynamic linker's cache.
mkdir -p "$work/debs"
cp "$work"/*.deb "$work/debs/"
status=0
bash "$here/scratch_root.sh" "$work/scratch" bash "$here/installed_test.sh" "$work/debs" "$version" "$tree" /tmp/taggant-installed-test \
  || status=$?
if [ "$status" -eq 77 ]; then
  echo "SKIPPED: no scratch root here (root and overlayfs needed): install, reinstall and purge not tried"
  exit 77
fi
[ "$status" -eq 0 ] || fail "the installed packages (scratch root)"
upper=$work/scratch/upper
left=$(cd "$upper" && find . -mindepth 1 \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache -o -path ./tmp -o -path ./root \) -prune \
  -o \( -type d -exec test -d "/{}" \; \) -o -printf '%P\n' | grep -vx -e etc/ld.so.cache || true)
# A cache that a trigger wrote anew (icons, desktop files) counts only when
# it differs from the machine's.
changed=
while IFS= read -r path; do
  [ -n "$path" ] || continue
  if [ -f "$upper/$path" ] && [ ! -L "$upper/$path" ] && cmp -s "$upper/$path" "/$path"; then continue; fi
  changed+="$path "
done <<< "$left"
[ -z "$changed" ] || fail "installing and purging the packages leaves behind (or changes): $changed"
echo "package test passed: ${packages[*]} and their -dbgsym packages"
