#!/bin/sh
# sign-in-place.sh <osslsigncode> <cert.pem> <key.pem> [<timestamp>] <file.exe>:
# an Authenticode signature (SHA-256) over <file.exe>, which is replaced by
# its signed form only once signing succeeded. <timestamp> dates the
# signature (RFC 3161), so that it stays valid after the certificate expires:
#   --tsa <tsa.pem> <tsa.key>   by a time-stamping authority's certificate and
#                               key at hand (the development one)
#   --timestamp-url <url>       by the authority at <url> (a release build's)
set -eu
usage() {
  echo "usage: sign-in-place.sh <osslsigncode> <cert.pem> <key.pem> [--tsa <tsa.pem> <tsa.key> | --timestamp-url <url>] <file.exe>" >&2
  exit 2
}
[ $# -ge 4 ] || usage
tool=$1 cert=$2 key=$3
shift 3
ts1="" ts2="" ts3="" ts4=""
case $1 in
  --tsa) [ $# -eq 4 ] || usage; ts1=-TSA-certs ts2=$2 ts3=-TSA-key ts4=$3; shift 3 ;;
  --timestamp-url) [ $# -eq 3 ] || usage; ts1=-ts ts2=$2; shift 2 ;;
  *) [ $# -eq 1 ] || usage ;;
esac
file=$1
# shellcheck disable=SC2086  # an empty timestamp word is no argument
"$tool" sign -certs "$cert" -key "$key" -h sha256 -n Tarnwall $ts1 ${ts2:+"$ts2"} $ts3 ${ts4:+"$ts4"} \
  -in "$file" -out "$file.signed" >/dev/null
mv -f "$file.signed" "$file"
