#!/usr/bin/env bash
# Makes the demo PKI with the openssl command line tool and the demo files
# with taggant-sign; the demo (scripts/demo.sh) and the viewer's tests analyse
# them with <out>/pki/root.pem and <out>/pki/tsa-root.pem as trust anchors.
#
#   make-demo-files.sh <taggant-sign> <output dir>
#
# Writes <out>/pki (keys and certificates) and <out>/files, replacing only
# those two folders. The keys are made fresh on each run and are good for
# nothing but the demo and the tests.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: make-demo-files.sh <taggant-sign> <output dir>" >&2
  exit 2
fi
sign=$1
out=$2
# The script replaces <out>/pki and <out>/files: an empty folder would make
# that /pki and /files, and so would any path that resolves to the root.
if [ -z "$out" ]; then
  echo "make-demo-files: the output folder is empty; give a folder such as build/demo" >&2
  exit 2
fi
if [ "$(realpath -m -- "$out")" = / ]; then
  echo "make-demo-files: the output folder \"$out\" is the root folder; give a folder such as build/demo" >&2
  exit 2
fi
command -v "$sign" >/dev/null || { echo "make-demo-files: $sign is not a program" >&2; exit 1; }
command -v openssl >/dev/null || { echo "make-demo-files: the openssl command is missing" >&2; exit 1; }

pki=$out/pki
files=$out/files
revocation=$out/revocation
rm -rf "$pki" "$files" "$revocation"
mkdir -p "$pki" "$files" "$revocation"
chmod 700 "$pki"

# --- Demo PKI --------------------------------------------------------------
# Signers:      Demo Root CA -> SPV "Halvane Software" -> User
# Time stamps:  Demo TSA Root -> Demo TSA (critical timeStamping EKU)
# Rogue:        a self-signed "User" and a TSA under a root nobody trusts.
# Revoked:      a second User of the SPV, whose licence the SPV revokes in
#               its CRL (pki/spv-revoked.crl).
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
issued user2 "/C=US/O=Leaky Customer/CN=Demo Leaked User" spv \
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
stamp=(--tsa-cert "$pki/tsa.pem" --tsa-key "$pki/tsa.key")
run_sign() { "$sign" "$@" > /dev/null; }
poke() { # file offset byte: one byte changed after signing
  printf '%b' "$3" | dd of="$1" bs=1 seek=$(($2)) conv=notrunc status=none
}

run_sign --make-pe pe32 "${signer[@]}" -o "$files/valid-pe32.exe"
run_sign --make-pe pe32+ --placement section "${signer[@]}" -o "$files/valid-pe32plus-in-section.exe"
run_sign --make-pe pe32 "${signer[@]}" "${stamp[@]}" -o "$files/timestamped.exe"
run_sign --make-pe pe32 "${signer[@]}" --tsa-cert "$pki/rogue-tsa.pem" --tsa-key "$pki/rogue-tsa.key" \
  -o "$files/timestamp-untrusted.exe"
# The hash map protects the headers, CheckSum field included; the full-file
# hash leaves the CheckSum out, so changing it breaks the hash map alone.
run_sign --make-pe pe32+ "${signer[@]}" --hash-map 0:0x200 --hash-map 0x400:0x10 -o "$files/hash-map.exe"
cp "$files/hash-map.exe" "$files/hash-map-tampered.exe"
poke "$files/hash-map-tampered.exe" '0x40 + 24 + 64' '\x01'
# Everything at once: time stamp and a hash map over the headers and the code
# section (file offsets 0x200-0x3FF of the minimal PE32 image).
run_sign --make-pe pe32 "${signer[@]}" "${stamp[@]}" --hash-map 0:0x400 -o "$files/timestamped-hash-map.exe"
# One byte of the code changed after signing: without a hash map only the
# full-file hash catches it; with one, both do.
cp "$files/valid-pe32.exe" "$files/tampered.exe"
poke "$files/tampered.exe" 0x202 '\x90'
cp "$files/timestamped-hash-map.exe" "$files/hash-map-code-tampered.exe"
poke "$files/hash-map-code-tampered.exe" 0x202 '\x90'
# The SPV did not issue the rogue User: taggant-sign refuses that unless told
# the file is a test file.
run_sign --make-pe pe32 --user-cert "$pki/rogue-user.pem" --user-key "$pki/rogue-user.key" \
  --spv-cert "$pki/spv.pem" --packer-id 7 --packer-version 2.4.1 --skip-issuer-check -o "$files/rogue-signer.exe"
run_sign --make-pe pe32 --plain -o "$files/no-taggant-pe32.exe"
run_sign --make-pe pe32+ --plain -o "$files/no-taggant-pe32plus.exe"
printf 'This is a text file, not a PE image.\n' > "$files/not-a-pe.txt"

# --- Revoked licences -------------------------------------------------------
# The second User's licence leaks. A file it time-stamped before the
# revocation stays VALID under pki/spv-revoked.crl; one without a time stamp
# is INVALID; the first User's file is untouched. The revocation is recorded
# a second after the time stamp, so the stamp is strictly earlier.
signer2=(--user-cert "$pki/user2.pem" --user-key "$pki/user2.key" --spv-cert "$pki/spv.pem"
         --packer-id 7 --packer-version 2.4.1 --reserved 0)
run_sign --make-pe pe32 "${signer2[@]}" "${stamp[@]}" -o "$revocation/revoked-user-timestamped-earlier.exe"
run_sign --make-pe pe32 "${signer2[@]}" -o "$revocation/revoked-user.exe"
run_sign --make-pe pe32 "${signer[@]}" -o "$revocation/not-revoked.exe"
sleep 1
printf '%s\n' "[ ca ]" "default_ca = spv" "[ spv ]" "database = $pki/spv-index.txt" \
  "default_md = sha256" "default_crl_days = 30" > "$pki/spv-ca.cnf"
: > "$pki/spv-index.txt"
openssl ca -batch -config "$pki/spv-ca.cnf" -keyfile "$pki/spv.key" -cert "$pki/spv.pem" \
  -revoke "$pki/user2.pem" -crl_reason keyCompromise 2>/dev/null
openssl ca -batch -config "$pki/spv-ca.cnf" -keyfile "$pki/spv.key" -cert "$pki/spv.pem" \
  -gencrl -out "$pki/spv-revoked.crl" 2>/dev/null
