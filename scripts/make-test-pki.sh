#!/usr/bin/env bash
# Creates the private test PKI in DIR (for tests and the reference service):
#
#   root.cert.pem                        Velun Test Root CA (self-signed)
#   velun-intermediate.cert.{pem,der}    the intermediate CA the client trusts, issued by the root
#   exit-relay.{key,cert.pem,cert.der}   RSA-2048 leaf of the exit relay; signs server hellos
#   relay-wss.{key,cert.pem,chain.pem}   leaf of a relay's secure WebSocket endpoint
#   dispatcher-proxy.{key,cert.pem,chain.pem}  leaf of a dispatcher proxy
#   entry-relay.key                      RSA-2048 key pair of an entry relay, with its public key
#   entry-relay.pub.der / .pub.hex       as DER PKCS#1 RSAPublicKey and its lower-case hex
#   unrelated-leaf.{key,cert.pem,cert.der}  leaf issued by an unrelated CA (unrelated-ca.cert.pem)
#   expired-leaf.{key,cert.pem,cert.der}    leaf of the intermediate that expired in 2021
#   self-signed-leaf.{key,cert.pem,cert.der} self-signed leaf
#
# Leaves name 127.0.0.1 and localhost. *.chain.pem holds the leaf, then the intermediate.
# Idempotent: a complete, still valid set is left as it is. Safe to run concurrently
# on the same DIR. Usage: scripts/make-test-pki.sh DIR
set -euo pipefail

out=${1:?usage: make-test-pki.sh DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

exec 9>"$out/.lock"
flock 9

files=(root.cert.pem velun-intermediate.cert.pem velun-intermediate.cert.der
  exit-relay.key exit-relay.cert.pem exit-relay.cert.der
  relay-wss.key relay-wss.cert.pem relay-wss.chain.pem
  dispatcher-proxy.key dispatcher-proxy.cert.pem dispatcher-proxy.chain.pem
  entry-relay.key entry-relay.pub.der entry-relay.pub.hex
  unrelated-ca.cert.pem unrelated-leaf.key unrelated-leaf.cert.pem unrelated-leaf.cert.der
  expired-leaf.key expired-leaf.cert.pem expired-leaf.cert.der
  self-signed-leaf.key self-signed-leaf.cert.pem self-signed-leaf.cert.der)

complete() {
  [[ -f $out/.complete ]] || return 1
  local f
  for f in "${files[@]}"; do [[ -s $out/$f ]] || return 1; done
  # Regenerate a day before anything that should be valid expires.
  for f in root velun-intermediate exit-relay relay-wss dispatcher-proxy; do
    openssl x509 -checkend 86400 -noout -in "$out/$f.cert.pem" >/dev/null || return 1
  done
}

if complete; then exit 0; fi
rm -f "$out/.complete"

work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cat >openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate_ext]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[self_signed_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[expired_ca]
database = index.txt
new_certs_dir = .
serial = serial
certificate = velun-intermediate.cert.pem
private_key = velun-intermediate.key
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
CNF

ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

self_signed() {  # name key-kind subject extensions
  "$2_key" "$1.key"
  openssl req -x509 -config openssl.cnf -extensions "$4" -key "$1.key" -subj "$3" -days 3650 \
    -sha256 -out "$1.cert.pem"
}

issue() {  # name key-kind subject extensions issuer
  "$2_key" "$1.key"
  openssl req -new -config openssl.cnf -key "$1.key" -subj "$3" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$5.cert.pem" -CAkey "$5.key" -CAcreateserial -days 825 -sha256 \
    -extfile openssl.cnf -extensions "$4" -out "$1.cert.pem" 2>/dev/null
}

der() { openssl x509 -in "$1.cert.pem" -outform DER -out "$1.cert.der"; }
chain() { cat "$1.cert.pem" velun-intermediate.cert.pem >"$1.chain.pem"; }

self_signed root ec "/CN=Velun Test Root CA" root_ext
issue velun-intermediate ec "/CN=Velun Test Intermediate CA" intermediate_ext root
der velun-intermediate

issue exit-relay rsa "/CN=exit-relay.velun.test" server_ext velun-intermediate
der exit-relay
issue relay-wss ec "/CN=relay.velun.test" server_ext velun-intermediate
chain relay-wss
issue dispatcher-proxy ec "/CN=proxy.velun.test" server_ext velun-intermediate
chain dispatcher-proxy

rsa_key entry-relay.key
openssl rsa -in entry-relay.key -RSAPublicKey_out -outform DER -out entry-relay.pub.der 2>/dev/null
od -An -v -tx1 entry-relay.pub.der | tr -d ' \n' >entry-relay.pub.hex

self_signed unrelated-ca ec "/CN=Unrelated Test CA" root_ext
issue unrelated-leaf ec "/CN=unrelated.velun.test" server_ext unrelated-ca
der unrelated-leaf

ec_key expired-leaf.key
openssl req -new -config openssl.cnf -key expired-leaf.key -subj "/CN=expired.velun.test" -out expired-leaf.csr
: >index.txt
echo 1000 >serial
openssl ca -config openssl.cnf -name expired_ca -batch -notext -extfile openssl.cnf -extensions server_ext \
  -startdate 20200101000000Z -enddate 20210101000000Z -in expired-leaf.csr -out expired-leaf.cert.pem 2>/dev/null
der expired-leaf

self_signed self-signed-leaf ec "/CN=self-signed.velun.test" self_signed_ext
der self-signed-leaf

chmod 600 ./*.key
for f in "${files[@]}"; do mv -f "$f" "$out/$f"; done
touch "$out/.complete"
