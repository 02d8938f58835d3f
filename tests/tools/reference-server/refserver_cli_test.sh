#!/usr/bin/env bash
# The reference server as the demo runs it: dev TLS material from
# tools/dev-tls.sh, a generated seed, `serve` on free ports, the admin CLI, and
# a verifying TLS client (openssl s_client) against the API port.
#   refserver_cli_test.sh <tarnwall-refserver> <dev-tls.sh>
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
server=$1
devtls=$2
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$devtls" "$work/tls" >/dev/null
openssl verify -CAfile "$work/tls/ca.pem" -purpose sslserver "$work/tls/server.pem" >/dev/null || fail "server certificate does not verify"
openssl x509 -in "$work/tls/server.pem" -noout -checkhost localhost | grep -q 'does match' || fail "certificate not for localhost"
openssl x509 -in "$work/tls/server.pem" -noout -checkip 127.0.0.1 | grep -q 'does match' || fail "certificate not for 127.0.0.1"
[[ $(stat -c %a "$work/tls/server.key") == 600 && $(stat -c %a "$work/tls/admin.token") == 600 ]] || fail "secret files readable by others"
[[ ! -e "$work/tls/ca.key" ]] || fail "CA key kept"

"$server" seed 3000 > "$work/seed.txt"
[[ $(wc -l < "$work/seed.txt") == 3000 ]] || fail "seed count"
[[ $(sort -u "$work/seed.txt" | wc -l) == 3000 ]] || fail "seed addresses not distinct"
grep -qvE '^(192\.0\.2\.|198\.51\.100\.|203\.0\.113\.|2001:db8:)' "$work/seed.txt" && fail "seed outside the documentation ranges"

printf '2.1.15' > "$work/version"
printf 'MZ fake installer' > "$work/setup.bin"
printf '<b>3000</b> addresses blocked' > "$work/stats-en.html"
"$server" serve --cert "$work/tls/server.pem" --key "$work/tls/server.key" --port 0 --admin-port 0 \
  --admin-token-file "$work/tls/admin.token" --seed "$work/seed.txt" --release 2.1.15 --installer "$work/setup.bin" \
  --statistics default="$work/stats-en.html" --ports-file "$work/ports" 2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do [[ -s "$work/ports" ]] && break; sleep 0.05; done
[[ -s "$work/ports" ]] || { cat "$work/server.log" >&2; fail "server did not start"; }
api=$(sed -n 's/^api=//p' "$work/ports")
admin=$(sed -n 's/^admin=//p' "$work/ports")

adm() { "$server" admin --admin-port "$admin" --admin-token-file "$work/tls/admin.token" "$@"; }
adm state | grep -q '"listed": 3000' || fail "state after seeding"
adm add 192.0.2.250 2001:db8:ffff::1 | grep -q '"listed": 3001' || fail "add"
adm remove 2001:db8:ffff::1 | grep -q '"removed": 1' || fail "remove"
adm drift 2 | grep -q '"expectedCountDrift": 2' || fail "drift"
if TARNWALL_REFSERVER_TOKEN=wrong "$server" admin --admin-port "$admin" state >/dev/null 2>&1; then
  fail "wrong token accepted"
fi

get() {
  printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$1" |
    openssl s_client -quiet -connect "127.0.0.1:$api" -CAfile "$work/tls/ca.pem" -verify_return_error \
      -verify_hostname localhost 2>/dev/null
}
get /api/v2/protection/latest-version | tail -n 1 | grep -qx '2.1.15' || fail "version over TLS"
get '/api/v2/protection/builds/2.1.15/tarnwall-setup.exe' | grep -q 'MZ fake installer' || fail "installer over TLS"
get '/api/v2/statistics/global-summary?locale=sv' | grep -q '<b>3000</b>' || fail "statistics over TLS"

kill "$pid"
wait "$pid" || fail "server did not stop cleanly on SIGTERM"
pid=
echo "refserver CLI: ok"
