#!/usr/bin/env bash
# The demo: installs the dependencies, builds the project, makes a demo PKI
# and a folder of demo files in the build tree, and runs the analyzer over
# them with the demo roots as trust anchors, showing every kind of verdict on
# the console and in an XML report.
#
#   scripts/demo.sh                 # build into build/ (or $TAGGANT_BUILD_DIR)
#   TAGGANT_DEMO_NO_BUILD=1 scripts/demo.sh   # use an existing build
#
# The demo keys are made fresh on each run, live only in the build tree, and
# are good for nothing but this demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAGGANT_BUILD_DIR:-$root/build}

if [ -z "${TAGGANT_DEMO_NO_BUILD:-}" ]; then
  "$root/scripts/install-deps.sh"
  TAGGANT_BUILD_DIR=$build "$root/scripts/build.sh"
fi
taggant=$build/bin/taggant
sign=$build/bin/taggant-sign
for program in "$taggant" "$sign"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build the project first" >&2; exit 1; }
done

demo=$build/demo
pki=$demo/pki
files=$demo/files
rm -rf "$demo"
mkdir -p "$pki" "$files"
chmod 700 "$pki"

# --- Demo PKI --------------------------------------------------------------
# Signers:      Demo Root CA -> SPV "Halvane Software" -> User
# Time stamps:  Demo TSA Root -> Demo TSA (critical timeStamping EKU)
# Rogue:        a self-signed "User" and a TSA under a root nobody trusts.
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$pki/$1.key" 2>/dev/null; }
self_signed() { # name subject extensions
  key "$1"
  openssl req -new -x509 -key "$pki/$1.key" -subj "$2" -days 3650 -sha256 \
    -addext "$3" -out "$pki/$1.pem" 2>/dev/null
}
issued() { # name subject issuer extension-lines...
  local name=$1 subject=$2 issuer=$3; shift 3
  key "$name"
  printf '%s\n' "$@" > "$pki/$name.ext"
  openssl req -new -key "$pki/$name.key" -subj "$subject" -out "$pki/$name.csr" 2>/dev/null
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/$issuer.pem" -CAkey "$pki/$issuer.key" \
    -CAcreateserial -days 1825 -sha256 -extfile "$pki/$name.ext" -out "$pki/$name.pem" 2>/dev/null
}
ca_ext="basicConstraints=critical,CA:TRUE"
self_signed root "/C=US/O=Taggant Demo/CN=Demo Root CA" "$ca_ext"
issued spv "/C=US/O=Halvane Software/CN=Halvane Software" root \
  "basicConstraints=critical,CA:TRUE,pathlen:0" "keyUsage=critical,keyCertSign,cRLSign,digitalSignature"
issued user "/C=US/O=Demo Customer/CN=Demo Packer User" spv \
  "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature"
self_signed tsa-root "/C=US/O=Taggant Demo/CN=Demo TSA Root" "$ca_ext"
issued tsa "/C=US/O=Taggant Demo/CN=Demo TSA" tsa-root \
  "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=critical,timeStamping"
self_signed rogue-user "/C=US/O=Nobody/CN=Rogue Signer" "basicConstraints=critical,CA:FALSE"
self_signed rogue-tsa-root "/C=US/O=Nobody/CN=Rogue TSA Root" "$ca_ext"
issued rogue-tsa "/C=US/O=Nobody/CN=Rogue TSA" rogue-tsa-root \
  "basicConstraints=critical,CA:FALSE" "extendedKeyUsage=critical,timeStamping"

# --- Demo files -------------------------------------------------------------
signer=(--user-cert "$pki/user.pem" --user-key "$pki/user.key" --spv-cert "$pki/spv.pem"
        --packer-id 7 --packer-version 2.4.1 --reserved 0)
run_sign() { "$sign" "$@" > /dev/null; }

run_sign --make-pe pe32 "${signer[@]}" -o "$files/valid-pe32.exe"
run_sign --make-pe pe32+ --placement section "${signer[@]}" -o "$files/valid-pe32plus-in-section.exe"
run_sign --make-pe pe32 "${signer[@]}" --tsa-cert "$pki/tsa.pem" --tsa-key "$pki/tsa.key" -o "$files/timestamped.exe"
run_sign --make-pe pe32 "${signer[@]}" --tsa-cert "$pki/rogue-tsa.pem" --tsa-key "$pki/rogue-tsa.key" \
  -o "$files/timestamp-untrusted.exe"
# The hash map protects the headers, CheckSum field included; the full-file
# hash leaves the CheckSum out, so changing it breaks the hash map alone.
run_sign --make-pe pe32+ "${signer[@]}" --hash-map 0:0x200 --hash-map 0x400:0x10 -o "$files/hash-map.exe"
cp "$files/hash-map.exe" "$files/hash-map-tampered.exe"
printf '\x01' | dd of="$files/hash-map-tampered.exe" bs=1 seek=$((0x40 + 24 + 64)) conv=notrunc status=none
# One byte of the code changed after signing.
cp "$files/valid-pe32.exe" "$files/tampered.exe"
printf '\x90' | dd of="$files/tampered.exe" bs=1 seek=$((0x202)) conv=notrunc status=none
run_sign --make-pe pe32 --user-cert "$pki/rogue-user.pem" --user-key "$pki/rogue-user.key" \
  --spv-cert "$pki/spv.pem" --packer-id 7 --packer-version 2.4.1 -o "$files/rogue-signer.exe"
run_sign --make-pe pe32 --plain -o "$files/no-taggant-pe32.exe"
run_sign --make-pe pe32+ --plain -o "$files/no-taggant-pe32plus.exe"
printf 'This is a text file, not a PE image.\n' > "$files/not-a-pe.txt"

# --- The analysis -----------------------------------------------------------
report=$demo/report.xml
echo "demo: analysing $files"
"$taggant" --anchor "$pki/root.pem" --anchor-tsa "$pki/tsa-root.pem" -i "$files" -b -p -c -r "$report"
echo
echo "demo: XML report written to $report"
