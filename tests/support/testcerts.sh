#!/usr/bin/env bash
# Makes the certificates of the HTTP client's TLS tests in directory $1:
# a test CA (ca.pem, ca.der) and a second, untrusted one (otherca.pem,
# otherca.der); server certificates with their keys: ip (the test CA,
# IP 127.0.0.1), otherca-server (the second CA, IP 127.0.0.1), othername (the test
# CA, only the name other.test) and names (the test CA, the names
# origin.test and target.test, reached through the proxy stand-ins), s3
# (the test CA, the wildcard name *.s3.loopback.test: the virtual hosts of
# the object-store stand-in's buckets); and hashed/, the test CA as a hashed
# certificate directory (SSL_CERT_DIR).
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

ca() {  # ca <name> <subject>
    key "$1"
    openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -sha256 \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$1.pem"
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}

server() {  # server <name> <ca> <subjectAltName>
    key "$1"
    openssl req -new -key "$1.key" -subj "/CN=$1 loopback server" -out "$1.csr"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 -sha256 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

ca ca "/CN=Plenarix loopback test CA"
ca otherca "/CN=Plenarix untrusted test CA"
server ip ca "IP:127.0.0.1"
server otherca-server otherca "IP:127.0.0.1"
server othername ca "DNS:other.test"
server names ca "DNS:origin.test,DNS:target.test"
server s3 ca "DNS:*.s3.loopback.test"
mkdir -p hashed
cp ca.pem hashed/
openssl rehash hashed
