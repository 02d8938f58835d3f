#!/usr/bin/env bash
# Development TLS material for the reference API server:
#   tools/dev-tls.sh DIR
# writes DIR/ca.pem (a development CA), DIR/server.pem and DIR/server.key (a
# server certificate for localhost and 127.0.0.1 signed by it) and
# DIR/admin.token (a random admin token for the server's admin interface),
# and DIR/signer.pem and DIR/signer.key, a code-signing certificate of the
# same CA for signing development installers (tools/sign/tarnwall-sign).
# Clients trust the CA through SSL_CERT_FILE=DIR/ca.pem; nothing turns
# verification off. Generated at set-up, never committed; an existing DIR is
# left as it is unless its server certificate is about to expire.
set -euo pipefail

dir="${1:?usage: $0 DIR}"
mkdir -p "$dir"
cd "$dir"

if [[ -f ca.pem && -f server.pem && -f server.key && -f admin.token && -f signer.pem && -f signer.key ]] &&
   openssl x509 -in server.pem -noout -checkend 86400 >/dev/null 2>&1; then
  exit 0
fi

umask 077
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/ca.key"
openssl req -x509 -new -key "$tmp/ca.key" -sha256 -days 30 -subj "/CN=Tarnwall Dev CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$tmp/ca.pem" 2>/dev/null

# issue NAME COMMON-NAME EXTENSIONS: a P-256 key $tmp/NAME.key and its
# certificate $tmp/NAME.pem, signed by the CA, with the given extension lines.
issue() {
  openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/$1.key"
  openssl req -new -key "$tmp/$1.key" -subj "/CN=$2" -out "$tmp/$1.csr" 2>/dev/null
  printf '%s\n' "$3" > "$tmp/$1.ext"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -days 30 -sha256 -extfile "$tmp/$1.ext" -out "$tmp/$1.pem" 2>/dev/null
}

issue server localhost "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1"

issue signer "Tarnwall Dev Code Signing" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning"

openssl rand -hex 32 > "$tmp/admin.token"

# The CA key is not kept: nothing else is ever signed with it.
mv "$tmp/ca.pem" "$tmp/server.pem" "$tmp/server.key" "$tmp/signer.pem" "$tmp/signer.key" "$tmp/admin.token" .
chmod 644 ca.pem server.pem signer.pem
echo "dev TLS material in $(pwd): ca.pem server.pem server.key signer.pem signer.key admin.token"
