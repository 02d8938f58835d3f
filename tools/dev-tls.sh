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

openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/server.key"
openssl req -new -key "$tmp/server.key" -subj "/CN=localhost" -out "$tmp/server.csr" 2>/dev/null
cat > "$tmp/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 30 -sha256 -extfile "$tmp/server.ext" -out "$tmp/server.pem" 2>/dev/null

# RSA for the code-signing key: Wine's Authenticode check verifies the
# signature through the legacy CryptoAPI provider, which has no ECDSA, so an
# installer signed with an EC key never passes WinVerifyTrust under Wine.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/signer.key" 2>/dev/null
openssl req -new -key "$tmp/signer.key" -subj "/CN=Tarnwall Dev Code Signing" -out "$tmp/signer.csr" 2>/dev/null
cat > "$tmp/signer.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
openssl x509 -req -in "$tmp/signer.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 30 -sha256 -extfile "$tmp/signer.ext" -out "$tmp/signer.pem" 2>/dev/null

openssl rand -hex 32 > "$tmp/admin.token"

# The CA key is not kept: nothing else is ever signed with it.
mv "$tmp/ca.pem" "$tmp/server.pem" "$tmp/server.key" "$tmp/signer.pem" "$tmp/signer.key" "$tmp/admin.token" .
chmod 644 ca.pem server.pem signer.pem
echo "dev TLS material in $(pwd): ca.pem server.pem server.key signer.pem signer.key admin.token"
