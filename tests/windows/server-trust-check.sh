#!/usr/bin/env bash
# The HTTPS client's server check on Windows, under Wine: the chain engine
# (platform::CheckServerChain, through OpenSSL's verification callback)
# against five TLS servers on loopback: one trusted, one whose CA Wine's
# store does not hold, one for another host name, one expired, and one whose
# certificate names the host in its common name only (no SAN). The CA is put
# into Wine's "ROOT" store through the host bundle of a private mount
# namespace (tests/windows/wine-trust.sh).
#
#   server-trust-check.sh <server_trust_check.exe>   (under tests/support/run-under-wine.sh)
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd -P)
source "$here/wine-trust.sh"
wine_private_mounts "$here/$(basename "$0")" "$@"
exe=$(realpath "${1:?usage: server-trust-check.sh <server_trust_check.exe>}")
command -v openssl >/dev/null || { echo "SKIPPED: openssl is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-server-trust.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
cd "$work" || exit 1

# Two CAs: "trusted" goes into Wine's store, "stranger" does not. All keys
# are RSA: Wine's chain engine now and then refuses a chain of freshly made
# ECDSA certificates (0x80096004, bad signature), which would fail the check
# for a reason that is not the client's.
ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" \
    -days 2 -subj "/CN=Tarnwall check CA $1" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
# leaf <name> <CA> <DNS name> [start end]: a server certificate.
leaf() {
  openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=$3" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n' \
    "$3" >"$1.ext"
  if [[ $# -ge 5 ]]; then
    # A validity in the past needs the ca command, which takes exact dates.
    mkdir -p "ca-$1"
    : >"ca-$1/index.txt"
    printf '[ca]\ndefault_ca=c\n[c]\ndatabase=ca-%s/index.txt\nnew_certs_dir=ca-%s\nserial=ca-%s/serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=none\n[p]\ncommonName=supplied\n' \
      "$1" "$1" "$1" >"ca-$1/ca.cnf"
    echo 01 >"ca-$1/serial"
    openssl ca -batch -config "ca-$1/ca.cnf" -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" -out "$1.pem" \
      -startdate "$4" -enddate "$5" -extfile "$1.ext" -notext 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -sha256 \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  fi
  [[ -s $1.pem ]] || fail "could not make the certificate $1"
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
ca trusted
ca stranger
leaf good trusted localhost
leaf untrusted stranger localhost
leaf wronghost trusted other.example
leaf expired trusted localhost 20200101000000Z 20200201000000Z
# A certificate that names localhost in its common name only, with no SAN.
openssl req -new -newkey rsa:2048 -nodes -keyout nosan.key -out nosan.csr -subj "/CN=localhost" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' >nosan.ext
openssl x509 -req -in nosan.csr -CA trusted.pem -CAkey trusted.key -CAcreateserial -days 2 -sha256 \
  -extfile nosan.ext -out nosan.pem 2>/dev/null
[[ -s nosan.pem ]] || fail "could not make the certificate nosan"

# serve <name> [s_server options]: a TLS server on a free loopback port.
serve() {
  local name=$1
  shift
  openssl s_server -accept 127.0.0.1:0 -cert "$name.pem" -key "$name.key" -www "$@" >"$name.out" 2>&1 &
  pids+=($!)
}
port_of() {
  local port=""
  for _ in $(seq 1 50); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1.out")
    [[ -n $port ]] && break
    sleep 0.1
  done
  [[ -n $port ]] || fail "the $1 server did not start: $(cat "$1.out")"
  echo "$port"
}
serve good
# This one sends its CA along: the engine then sees the whole chain and
# must still refuse its root.
serve untrusted -cert_chain stranger.pem
serve wronghost
serve expired
serve nosan
ports=()
for s in good untrusted wronghost expired nosan; do
  port=$(port_of "$s") || exit 1
  ports+=("$port")
done

wine_trust_ca trusted.pem
cp "$exe" server_trust_check.exe
openssl x509 -in stranger.pem -outform DER -out stranger.der
wine server_trust_check.exe "$(winepath -w "$work")" "${ports[@]}" >check.txt 2>&1
status=$?
tr -d '\r' <check.txt
[[ $status == 0 ]] || fail "server_trust_check exited $status"
tail -n 1 check.txt | tr -d '\r' | grep -qx 'server_trust_check: all checks passed' || fail "no summary line"
echo "server-trust-check: all checks passed"
