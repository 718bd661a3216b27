#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Run by package_test.sh as root inside a scratch root (scratch_root.sh),
# never on the machine itself: installs the packages with dpkg and uses them
# as a user and another project would, then reinstalls, removes and purges
# them. What purging leaves behind is judged by package_test.sh from the
# scratch root's copy-on-write layer.
#
#   installed_test.sh DEB_DIR VERSION SOURCE_DIR WORK_DIR
set -euo pipefail
debs=$1 version=$2 source=$3 work=$4
mkdir -p "$work"

fail() { echo "FAIL (installed): $*" >&2; exit 1; }
site=/usr/lib/python3/dist-packages/taggant
packages=(libtaggant1 libtaggant-dev taggant lumaview python3-taggant)
mapfile -t files < <(find "$debs" -maxdepth 1 \( -name '*.deb' -o -name '*.ddeb' \) | sort)
names=()
for file in "${files[@]}"; do names+=("$(dpkg-deb -f "$file" Package)"); done
export DEBIAN_FRONTEND=noninteractive

dpkg -i "${files[@]}" > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $version" ] \
    || fail "$package is not installed: $(dpkg-query -W -f='${Status} ${Version}' "$package" 2>&1)"
done

# The programs, from /usr/bin, with the library from the multiarch folder.
for program in taggant taggant-sign; do
  [ "$("$program" --version)" = "$program $version" ] || fail "$program --version"
done
taggant-sign --make-pe pe32 --plain --output "$work/plain.exe" > /dev/null
bash "$source/scripts/make-demo-files.sh" /usr/bin/taggant-sign "$work/demo" > /dev/null 2>&1 \
  || fail "making the demo files with the installed taggant-sign"
root=$work/demo/pki/root.pem tsa=$work/demo/pki/tsa-root.pem valid=$work/demo/files/valid-pe32.exe
out=$(taggant --anchor "$root" --anchor-tsa "$tsa" --json - "$valid") || fail "taggant on $valid: $out"
[[ $out == *'"verdict":"valid"'* ]] || fail "the installed taggant does not find $valid valid: $out"

# Python: /usr/bin/python3 imports the module without PYTHONPATH, from the
# package's folder, byte-compiled by the package's own scripts (py3compile).
out=$(cd / && env -u PYTHONPATH /usr/bin/python3 -c '
import sys, taggant
print(taggant.__file__, taggant.__version__, taggant.analyze(sys.argv[1])["valid_pe"])
' "$work/plain.exe") || fail "import taggant with /usr/bin/python3"
[ "$out" = "$site/__init__.py $version True" ] || fail "import taggant printed '$out'"
compgen -G "$site/__pycache__/__init__.cpython-*.pyc" > /dev/null || fail "the module is not byte-compiled"

# A C program of another project: pkg-config gives the bare flags, and the
# program builds and runs through pkg-config and through find_package.
flags=$(pkg-config --cflags --libs taggant) || fail "pkg-config knows no taggant"
flags=${flags%% }
[ "$flags" = "-ltaggant" ] || fail "pkg-config --cflags --libs taggant gives '$flags'"
consumer=$source/tests/install/consumer
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$work/c-consumer" "$consumer/main.c" $flags \
  || fail "building the consumer with pkg-config's flags"
if ! { cmake -S "$consumer" -B "$work/consumer" -G Ninja && cmake --build "$work/consumer"; } > "$work/consumer.log" 2>&1; then
  cat "$work/consumer.log"
  fail "building the consumer with find_package(Taggant)"
fi
for program in "$work/c-consumer" "$work/consumer/consumer"; do
  out=$("$program" "$root" "$tsa" "$valid") || fail "$program: $out"
  [[ $(sed -n 2p <<< "$out") == "path: valid ("* ]] || fail "$program: $out"
done

# Reinstalling keeps an administrator's edit of a conffile.
readme=/etc/taggant/anchors/signers/README
echo "# edited" >> "$readme"
dpkg -i "${files[@]}" > "$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log"; fail "reinstalling"; }
[ "$(tail -n 1 "$readme")" = "# edited" ] || fail "reinstalling lost the edit of $readme"

# Removing leaves the conffiles alone and the byte-compiled files not at all;
# purging takes the conffiles too.
dpkg -r "${names[@]}" > "$work/remove.log" 2>&1 \
  || { cat "$work/remove.log"; fail "dpkg -r"; }
[ "$(dpkg-query -W -f='${Status}' taggant)" = "deinstall ok config-files" ] || fail "taggant after dpkg -r"
[ -f "$readme" ] || fail "dpkg -r removed the conffile $readme"
for path in /usr/bin/taggant "$site" /usr/lib/*/libtaggant.so.1; do
  [ ! -e "$path" ] || fail "$path is left after dpkg -r"
done
dpkg -P "${names[@]}" > "$work/purge.log" 2>&1 \
  || { cat "$work/purge.log"; fail "dpkg -P"; }
for package in "${names[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2> /dev/null || true)
  [ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "$package after dpkg -P: $status"
done
[ ! -e /etc/taggant ] || fail "/etc/taggant is left after dpkg -P: $(find /etc/taggant)"
echo "installed packages passed"
