#!/usr/bin/env bash
# Makes throw-away certificates and keys for the TLS tests in the directory given: an authority,
# a server certificate for 127.0.0.1, ::1 and localhost, a client certificate with its key in
# every form the loader reads, a key of another certificate, and PKCS#12 bundles.
set -euo pipefail
cd "$1"
o() { openssl "$@" 2>/dev/null; }
pass=secret

o req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=tw-test-ca -days 2
o req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other-ca.key -out other-ca.pem \
  -subj /CN=tw-other-ca -days 2

sign() {  # sign <name> <subject> [extensions]
  o req -new -key "$1.key" -out "$1.csr" -subj "$2"
  printf '%s\n' "${3:-basicConstraints=CA:FALSE}" > "$1.ext"
  o x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext"
}

o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key
sign server /CN=127.0.0.1 "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"

# Client: RSA in PKCS#8 (client.key), PKCS#1 and encrypted PKCS#8 (PEM and DER).
o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out client.key
sign client /CN=tw-client
o pkey -in client.key -traditional -out client-pkcs1.key
o pkcs8 -topk8 -in client.key -v2 aes-256-cbc -passout "pass:$pass" -out client-enc.key
o pkcs8 -topk8 -in client.key -v2 aes-256-cbc -passout "pass:$pass" -outform DER -out client-enc.der
cat client.pem ca.pem > client-chain.pem
# The same chain with the text form before each certificate, as "openssl x509 -text" writes it.
{ o x509 -in client.pem -text; o x509 -in ca.pem -text; } > client-chain-text.pem

# Other key types.
o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pkcs8.key
o ec -in ec.pkcs8.key -out ec.key
sign ec /CN=tw-ec
o genpkey -algorithm ED25519 -out ed25519.key
sign ed25519 /CN=tw-ed25519

o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out wrong.key

o pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem -passout "pass:$pass" -out client.p12
o pkcs12 -export -legacy -in client.pem -inkey client.key -certfile ca.pem -passout "pass:$pass" \
  -out client-legacy.p12
rm -f ./*.csr ./*.ext ./*.srl
