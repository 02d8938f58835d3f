#!/usr/bin/env bash
# Development TLS material for the reference API server:
#   tools/dev-tls.sh DIR
# writes DIR/ca.pem (a development CA), DIR/server.pem and DIR/server.key (a
# server certificate for localhost and 127.0.0.1 signed by it) and
# DIR/admin.token (a random admin token for the server's admin interface),
# and DIR/signer.pem and DIR/signer.key, a code-signing certificate of the
# same CA for signing development installers (tools/sign/tarnwall-sign), and
# DIR/signer.sha256, the SHA-256 of that certificate's SubjectPublicKeyInfo:
# the signing identity a development build trusts (the build setting
# TARNWALL_SIGNER_KEYS_FILE names this file).
# DIR/other-signer.pem and DIR/other-signer.key are a second code-signing
# certificate of the same CA that no build trusts, to show that a valid
# signature of anybody but the vendor is refused. DIR/tsa.pem and DIR/tsa.key
# are the time-stamping authority of the same CA that dates the development
# installers' signatures (RFC 3161).
# Clients trust the CA through SSL_CERT_FILE=DIR/ca.pem; nothing turns
# verification off. Generated at set-up, never committed; an existing DIR is
# left as it is unless its server certificate is about to expire. The
# signer's key is kept when everything else is made anew, so the identity
# that development builds were configured with stays the same.
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }

dir="${1:?usage: $0 DIR}"
mkdir -p "$dir"
cd "$dir"
# Runs side by side (the demo, several end-to-end tests) share one folder:
# one at a time, so none reads a certificate of one run with the key of
# another.
exec 9>.lock
flock 9

signer_identity() {
  openssl x509 -in "$1" -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1
}

if [[ -f ca.pem && -f server.pem && -f server.key && -f admin.token && -f signer.pem && -f signer.key &&
      -f signer.sha256 && -f other-signer.pem && -f other-signer.key && -f tsa.pem && -f tsa.key ]] &&
   openssl x509 -in server.pem -noout -checkend 86400 >/dev/null 2>&1 &&
   openssl x509 -in signer.pem -noout -checkend 86400 >/dev/null 2>&1 &&
   openssl x509 -in ca.pem -noout -text 2>/dev/null | grep -q 'Public Key Algorithm: rsaEncryption' &&
   openssl rsa -in signer.key -check -noout >/dev/null 2>&1; then
  exit 0
fi

umask 077
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# issue NAME SUBJECT EXTENSIONS: the certificate NAME.pem for the key NAME.key
# in the work folder, with the extensions of the file EXTENSIONS, signed by
# the development CA.
issue() {
  openssl req -new -key "$tmp/$1.key" -subj "$2" -out "$tmp/$1.csr" 2>/dev/null
  openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -days 30 -sha256 -extfile "$3" -out "$tmp/$1.pem" 2>/dev/null
}

# An RSA CA: Wine's chain engine refuses an ECDSA signature whose r or s
# is shorter than the curve (one certificate in about a hundred), which
# would fail every Windows check of that set until it is renewed; RSA
# signatures have one length. The server's own key stays ECDSA.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/ca.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/ca.key" -sha256 -days 30 -subj "/CN=Tarnwall Dev CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$tmp/ca.pem" 2>/dev/null

openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/server.key"
cat > "$tmp/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
issue server "/CN=localhost" "$tmp/server.ext"

# A signer key of an earlier set-up is kept while it is an RSA key.
if [[ -f signer.key ]] && openssl rsa -in signer.key -check -noout >/dev/null 2>&1; then
  cp signer.key "$tmp/signer.key"
else
  # RSA for the code-signing key: Wine's Authenticode check verifies the
  # signature through the legacy CryptoAPI provider, which has no ECDSA, so
  # an installer signed with an EC key never passes WinVerifyTrust there.
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/signer.key" 2>/dev/null
fi
cat > "$tmp/signer.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
issue signer "/CN=Tarnwall Dev Code Signing" "$tmp/signer.ext"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/other-signer.key" 2>/dev/null
issue other-signer "/CN=Another Code Signer" "$tmp/signer.ext"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/tsa.key" 2>/dev/null
cat > "$tmp/tsa.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
EXT
issue tsa "/CN=Tarnwall Dev Time Stamping" "$tmp/tsa.ext"

signer_identity "$tmp/signer.pem" > "$tmp/signer.sha256"

openssl rand -hex 32 > "$tmp/admin.token"

# The CA key is not kept: nothing else is ever signed with it.
# An unchanged identity file is not rewritten, so a build that reads it is
# not configured again for nothing.
if cmp -s "$tmp/signer.sha256" signer.sha256; then rm "$tmp/signer.sha256"; else mv "$tmp/signer.sha256" .; fi
mv "$tmp/ca.pem" "$tmp/server.pem" "$tmp/server.key" "$tmp/signer.pem" "$tmp/signer.key" \
   "$tmp/other-signer.pem" "$tmp/other-signer.key" "$tmp/tsa.pem" "$tmp/tsa.key" "$tmp/admin.token" .
chmod 644 ca.pem server.pem signer.pem signer.sha256 other-signer.pem tsa.pem
echo "dev TLS material in $(pwd): ca.pem server.pem server.key signer.pem signer.key signer.sha256" \
     "other-signer.pem other-signer.key tsa.pem tsa.key admin.token"
