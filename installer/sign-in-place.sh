#!/bin/sh
# sign-in-place.sh <osslsigncode> <cert.pem> <key.pem> [<timestamp>] <file.exe>:
# an Authenticode signature (SHA-256) over <file.exe>, which is replaced by
# its signed form only once signing succeeded. <timestamp> dates the
# signature (RFC 3161), so that it stays valid after the certificate expires:
#   --tsa <tsa.pem> <tsa.key>   by a time-stamping authority's certificate and
#                               key at hand (the development one), served on
#                               loopback by tools/dev-tsa.pl for this signature
#   --timestamp-url <url>       by the authority at <url> (a release build's)
set -eu
usage() {
  echo "usage: sign-in-place.sh <osslsigncode> <cert.pem> <key.pem> [--tsa <tsa.pem> <tsa.key> | --timestamp-url <url>] <file.exe>" >&2
  exit 2
}
[ $# -ge 4 ] || usage
tool=$1 cert=$2 key=$3
shift 3
url=""
case $1 in
  --tsa)
    [ $# -eq 4 ] || usage
    work=$(mktemp -d)
    perl "$(dirname "$0")/../tools/dev-tsa.pl" "$2" "$3" "$work/port" &
    tsa=$!
    trap 'kill "$tsa" 2>/dev/null; rm -rf "$work"' EXIT
    i=0
    while [ ! -s "$work/port" ]; do
      i=$((i + 1))
      if [ "$i" -gt 100 ] || ! kill -0 "$tsa" 2>/dev/null; then
        echo "sign-in-place.sh: the time-stamping authority did not start" >&2
        exit 1
      fi
      sleep 0.1
    done
    url=http://127.0.0.1:$(cat "$work/port")
    shift 3
    ;;
  --timestamp-url) [ $# -eq 3 ] || usage; url=$2; shift 2 ;;
  *) [ $# -eq 1 ] || usage ;;
esac
file=$1
"$tool" sign -certs "$cert" -key "$key" -h sha256 -n Tarnwall ${url:+-ts} ${url:+"$url"} \
  -in "$file" -out "$file.signed" >/dev/null
mv -f "$file.signed" "$file"
