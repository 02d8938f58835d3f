# shellcheck shell=bash
# Shell functions that bring up the whole system on one machine, for the demo
# and the end-to-end tests: a development CA, the reference API server, and
# the protection service registered and started under the host service
# manager. Source it from bash, inside a private network namespace (see
# tests/support/in-private-netns.sh): the service's packet filter and the
# server's ports then exist only there.
#
#   stack_init <dev build dir> <work dir>
#   stack_start_server <seed count> [more serve options, e.g. --strict]
#   stack_install_service; stack_start_service
#   ...
#   stack_stop   (also run from an EXIT trap)
#
# The programs must come from a build configured with the development server
# address (https://localhost:8443) and the development signer, as `make
# dev-build` makes them; the TLS material is that build's (<build>/dev-tls).

STACK_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

# stack_skip_unless_ready <dev build dir> <test name>
# Ends a test with 77 (ctest's "skipped") where there is no development build
# or no nft to look at the filter with.
stack_skip_unless_ready() {
  if [[ ! -x "$1/service/tarnwall-service" ]]; then
    echo "$2: no development build at $1 (make dev-build); skipping"
    exit 77
  fi
  command -v nft >/dev/null || { echo "$2: nft is not installed; skipping"; exit 77; }
}

stack_init() {
  STACK_BUILD=$(cd "$1" && pwd -P)
  STACK_WORK=$2
  mkdir -p "$STACK_WORK"
  STACK_WORK=$(cd "$STACK_WORK" && pwd -P)
  STACK_REFSERVER=$STACK_BUILD/tools/reference-server/tarnwall-refserver
  STACK_SC=$STACK_BUILD/tools/service-manager/tarnwall-sc
  STACK_SERVICE_SOURCE=$STACK_BUILD/service/tarnwall-service
  STACK_SIGN=$STACK_BUILD/tools/sign/tarnwall-sign
  STACK_INSTALL=$STACK_WORK/install
  STACK_LOG=$STACK_INSTALL/tarnwall.log
  STACK_ADMIN_PORT=8444
  for p in "$STACK_REFSERVER" "$STACK_SC" "$STACK_SERVICE_SOURCE"; do
    [[ -x "$p" ]] || { echo "stack: $p is not built (make dev-build)" >&2; return 1; }
  done
  if ! grep -q 'TARNWALL_SERVER_ADDRESS "https://localhost:8443"' "$STACK_BUILD/generated/BuildSettings.h"; then
    echo "stack: $STACK_BUILD is not the development configuration (make dev-build)" >&2
    return 1
  fi
  # Everything the programs share lives in the work directory: the service
  # manager's state, the log mutex, the trusted CA.
  export TARNWALL_SM_DIR=$STACK_WORK/services
  export TARNWALL_MUTEX_DIR=$STACK_WORK/locks
  mkdir -p "$TARNWALL_SM_DIR" "$TARNWALL_MUTEX_DIR"
  # The build trusts installers of the signer it was configured with; a
  # refresh keeps that signer's key.
  STACK_TLS=$STACK_BUILD/dev-tls
  "$STACK_TOOLS/dev-tls.sh" "$STACK_TLS" >/dev/null
  if ! grep -q "TARNWALL_SIGNER_KEYS \".*$(cat "$STACK_TLS/signer.sha256")" "$STACK_BUILD/generated/BuildSettings.h"; then
    echo "stack: $STACK_BUILD does not trust the signer of $STACK_TLS (make dev-build)" >&2
    return 1
  fi
  # Scripts that name the material through the work directory find it there.
  ln -sfn "$STACK_TLS" "$STACK_WORK/tls"
  export SSL_CERT_FILE=$STACK_TLS/ca.pem
  export TARNWALL_REFSERVER_TOKEN
  TARNWALL_REFSERVER_TOKEN=$(cat "$STACK_TLS/admin.token")
}

# Starts the reference server with <seed count> documentation-range addresses.
stack_start_server() {
  "$STACK_REFSERVER" seed "$1" > "$STACK_WORK/seed.txt"
  printf '<p>Blocked hosts: <b>%s</b><br/>Protected machines: <b>1</b></p>' "$1" > "$STACK_WORK/stats-en.html"
  printf '<p>Blockerade värdar: <b>%s</b><br/>Skyddade datorer: <b>1</b></p>' "$1" > "$STACK_WORK/stats-sv.html"
  rm -f "$STACK_WORK/ports"
  "$STACK_REFSERVER" serve --cert "$STACK_TLS/server.pem" --key "$STACK_TLS/server.key" \
      --port 8443 --admin-port "$STACK_ADMIN_PORT" --seed "$STACK_WORK/seed.txt" \
      --statistics "default=$STACK_WORK/stats-en.html" --statistics "sv_SE=$STACK_WORK/stats-sv.html" \
      --statistics "sv=$STACK_WORK/stats-sv.html" \
      --ports-file "$STACK_WORK/ports" "${@:2}" > "$STACK_WORK/refserver.out" 2>&1 &
  STACK_SERVER_PID=$!
  stack_wait 10 test -s "$STACK_WORK/ports" || { cat "$STACK_WORK/refserver.out" >&2; return 1; }
}

stack_admin() { "$STACK_REFSERVER" admin --admin-port "$STACK_ADMIN_PORT" "$@"; }

# stack_make_installer <out> <marker file> [<signer>] [<release>]: a
# development installer, signed with the development code-signing
# certificate (or with <signer>.pem of the TLS material, e.g. other-signer)
# for release <release> (none when not given: the service runs no such
# file), that appends the switches it was started with to <marker file>.
stack_make_installer() {
  local signer=${3:-signer} release=()
  [[ -n "${4:-}" ]] && release=(--release "$4")
  printf '#!/bin/sh\n# A development installer: records that it ran, and how.\necho "$*" >> %q\n' "$2" > "$1.unsigned"
  "$STACK_SIGN" --cert "$STACK_TLS/$signer.pem" --key "$STACK_TLS/$signer.key" "${release[@]}" "$1.unsigned" "$1"
  rm -f "$1.unsigned"
}

# The service program in a directory of its own, as an installer would place
# it: its settings file (summary line on) and its log live beside it.
stack_install_service() {
  mkdir -p "$STACK_INSTALL"
  cp "$STACK_SERVICE_SOURCE" "$STACK_INSTALL/tarnwall-service"
  printf '{"stats": true}\n' > "$STACK_INSTALL/tw_sync.json"
  "$STACK_SC" create Tarnwall "$STACK_INSTALL/tarnwall-service"
}

stack_start_service() { "$STACK_SC" start Tarnwall; }
stack_query() { "$STACK_SC" query Tarnwall; }

# stack_wait <seconds> <command...>: polls the command every 0.2 s.
stack_wait() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# Summary lines of the service's log, without the time stamp.
stack_summaries() {
  [[ -f "$STACK_LOG" ]] || return 0
  grep -a 'Filters: ' "$STACK_LOG" | cut -c 33- || true
}
stack_summary_count() { stack_summaries | wc -l; }
stack_more_summaries_than() { (($(stack_summary_count) > $1)); }

# Waits for a summary line after the first <n> ones and prints it.
stack_next_summary() {
  local seen=$1 timeout=${2:-30}
  stack_wait "$timeout" stack_more_summaries_than "$seen" || return 1
  stack_summaries | sed -n "$((seen + 1))p"
}

# Elements of one of the service's sets in the kernel (blocked4, blocked6).
stack_set_elements() {
  nft list set inet tarnwall "$1" 2>/dev/null | tr ',{}' '\n' | grep -cE '^[[:space:]]*[0-9a-f:.]+[[:space:]]*$' || true
}

stack_in_set() { nft get element inet tarnwall "$1" "{ $2 }" >/dev/null 2>&1; }

# The sets that the service's chain of one direction (output, input) looks
# addresses up in; the addresses those sets hold; whether one address is
# blocked in that direction.
stack_chain_sets() { nft list chain inet tarnwall "$1" 2>/dev/null | grep -o '@[A-Za-z0-9_]*' | tr -d @ | sort -u; }
stack_direction_elements() {
  local n=0 s
  for s in $(stack_chain_sets "$1"); do n=$((n + $(stack_set_elements "$s"))); done
  echo "$n"
}
stack_blocks() {
  local s
  for s in $(stack_chain_sets "$1"); do stack_in_set "$s" "$2" && return 0; done
  return 1
}

stack_table_exists() { nft list table inet tarnwall >/dev/null 2>&1; }

# Server-side view of the service's requests (a JSON summary).
stack_state() { stack_admin state; }

# stack_client <field>: one field of that view, a number or a text
# (fullListRequests, lastSyncTime, downloads, agent).
stack_client() { stack_state | tr -d ' \n' | grep -o "\"$1\":\"\{0,1\}[^,\"}]*" | head -n 1 | cut -d: -f2 | tr -d '"'; }

# stack_drift_rebuild <seconds>: the server's expected count disagrees with
# the service's until a cycle has asked for the full list, then agrees
# again; waits up to <seconds> for that rebuild and as long again for the
# synchronisation after it. On failure says which step did not come, on
# standard output, and returns 1.
stack_full_requests_at_least() { (($(stack_client fullListRequests) >= $1)); }
stack_synced_after_full() { (($(stack_client lastSyncTime) > 0 && $(stack_client fullListRequests) >= $1)); }
stack_drift_rebuild() {
  local full
  stack_admin drift 1 >/dev/null
  stack_wait "$1" stack_full_requests_at_least 2 || { echo "no full rebuild after the drift"; return 1; }
  stack_admin drift 0 >/dev/null
  full=$(stack_client fullListRequests)
  stack_wait "$1" stack_synced_after_full "$full" || { echo "no delta after the rebuild"; return 1; }
}

stack_stop() {
  if [[ -n "${STACK_SC:-}" && -x "$STACK_SC" ]]; then
    "$STACK_SC" stop Tarnwall >/dev/null 2>&1 || true
    "$STACK_SC" delete Tarnwall >/dev/null 2>&1 || true
  fi
  if [[ -n "${STACK_SERVER_PID:-}" ]]; then
    kill "$STACK_SERVER_PID" 2>/dev/null || true
    wait "$STACK_SERVER_PID" 2>/dev/null || true
    STACK_SERVER_PID=
  fi
}
