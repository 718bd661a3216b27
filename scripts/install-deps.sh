#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# non-interactive; refreshes the package lists only when they are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev
  libboost-program-options-dev libboost-filesystem-dev libboost-dev
  libgtest-dev
  qt6-base-dev
  xvfb xauth fonts-crosextra-carlito
  libxml2-utils openssl
  # peak memory (time) and a terminal (script) for the hostile campaign
  time bsdutils
  # JSON Lines, manual pages, bash completion, the install test
  nlohmann-json3-dev scdoc man-db bash-completion desktop-file-utils python3
  # the JSON Lines schema, which the tests check every line against
  python3-jsonschema
  # the Python module and its cluster scan
  python3-dev pybind11-dev python3-distributed python3-pytest
  # sanitizer builds and fuzzing
  clang-14 libclang-rt-14-dev llvm-14
  # the formatting check
  clang-format-14
  # the Debian packages (debian/, the Build-Depends beyond the above) and
  # their checks: dpkg-buildpackage, debhelper with dh_python3, objcopy,
  # hardening-check, lintian
  dpkg-dev debhelper dh-python python3-all-dev fakeroot binutils file devscripts lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ]; then
  $sudo apt-get update -q
fi
if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  # Stale lists: refresh once and try again.
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
