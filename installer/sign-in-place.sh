#!/bin/sh
# sign-in-place.sh <osslsigncode> <cert.pem> <key.pem> <file.exe>: an
# Authenticode signature (SHA-256) over <file.exe>, which is replaced by its
# signed form only once signing succeeded.
set -eu
[ $# -eq 4 ] || { echo "usage: sign-in-place.sh <osslsigncode> <cert.pem> <key.pem> <file.exe>" >&2; exit 2; }
"$1" sign -certs "$2" -key "$3" -h sha256 -n Tarnwall -in "$4" -out "$4.signed" >/dev/null
mv -f "$4.signed" "$4"
