#!/bin/sh
# Makes a small PKI with the openssl command line tool (signers' root, packer
# vendor "Halvane Software", its user; a time-stamping root and authority) and
# the files the viewer's end-to-end tests analyse:
#   demo.exe       taggant with hash map and time stamp, valid under the roots
#   with space.exe a copy of demo.exe
#   nohashmap.exe  taggant with time stamp, without hash map
#   tampered.exe   demo.exe with one hashed byte changed
#   plain.exe      PE image without taggant
#   notpe.exe      not a PE image
# usage: make_demo_files.sh TAGGANT_SIGN OUTPUT_DIR
set -eu
sign=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cd "$out"

cat > extensions.cnf <<'CNF'
[spv]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[user]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

key() {
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
}
root() {  # name, common name
    key "$1"
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -sha256 -out "$1.pem"
}
issue() {  # name, common name, issuer, extension section
    key "$1"
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 3650 -sha256 \
        -extfile extensions.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
}

root root "Lumaview Demo Root CA"
issue spv "Halvane Software" root spv
issue user "Lumaview Demo User" spv user
root tsa-root "Lumaview Demo Timestamping CA"
issue tsa "Lumaview Demo TSA" tsa-root tsa

signing="--user-cert user.pem --user-key user.key --spv-cert spv.pem --packer-id 7 --packer-version 1.2.3"
stamp="--tsa-cert tsa.pem --tsa-key tsa.key"
# shellcheck disable=SC2086
"$sign" --make-pe pe32 --output demo.exe $signing $stamp --hash-map 0:64
# shellcheck disable=SC2086
"$sign" --make-pe pe32 --output nohashmap.exe $signing $stamp
"$sign" --make-pe pe32 --plain --output plain.exe
cp demo.exe "with space.exe"
cp demo.exe tampered.exe
printf 'Z' | dd of=tampered.exe bs=1 seek=2 conv=notrunc 2>/dev/null
printf 'This is not a PE image.\n' > notpe.exe
