#!/bin/sh
# Makes the test certificates in DIR with the openssl tool:
#   ca.pem/ca.key              a test certificate authority
#   server.pem/server.key      issued by it for the loopback names the tests use
#   wronghost.pem/wronghost.key  issued by it for a name no test connects to
#   selfsigned.pem/selfsigned.key  self-signed, for the loopback names
set -eu
dir=$1
cd "$dir"
curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
names="DNS:localhost,DNS:sub.localhost,DNS:api.ostrel.test,DNS:sub.api.ostrel.test,DNS:other.ostrel.test,IP:127.0.0.1,IP:::1"

openssl req -x509 $curve -keyout ca.key -out ca.pem -days 2 -subj "/CN=lumivar test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

issue() {
  openssl req $curve -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
issue server localhost "$names"
issue wronghost wrong.example "DNS:wrong.example"

openssl req -x509 $curve -keyout selfsigned.key -out selfsigned.pem -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=$names" 2>/dev/null
