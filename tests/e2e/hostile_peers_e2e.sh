#!/usr/bin/env bash
# End to end: the protection service under the host service manager, against
# servers that misbehave. A hostile peer holds the service's server port and
# forwards every connection to the reference server, except those the plan of
# a row names: those it answers in the row's mode. After each row the service
# process is the same, its filters are all in the kernel, its memory peak stays
# bounded, no log line is longer than the log's bound, and the next good cycle
# brings an address listed meanwhile. Run inside a private network namespace
# (tests/support/in-private-netns.sh).
#
#   hostile_peers_e2e.sh <dev build dir> <tarnwall-hostile-peer>
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dev=${1:?usage: hostile_peers_e2e.sh <dev build dir> <hostile peer program>}
peer_program=${2:?usage: hostile_peers_e2e.sh <dev build dir> <hostile peer program>}
source "$(dirname "$0")/../../tools/lib/stack.sh"
stack_skip_unless_ready "$dev" hostile_peers_e2e
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-hostile.XXXXXX")
peer_pid=
trap 'stack_stop; [[ -n "$peer_pid" ]] && kill "$peer_pid" 2>/dev/null; [[ -n "${KEEP:-}" ]] || rm -rf "$work"' EXIT
stack_init "$dev" "$work"

# The figures of net/RequestLimits.h and common/Log.h that the rows rely on.
SMALL_DEADLINE=30      # seconds, version, payload-key and statistics requests
LOG_LINE_BOUND=4096    # bytes, stamp included
MEMORY_BOUND_KB=$((512 * 1024))
SEED=2000
REFSERVER_PORT=9443

fail() {
  echo "FAIL: $*" >&2
  echo "--- service log (lines cut to 200 bytes)" >&2; cut -c 1-200 "$STACK_LOG" >&2 || true
  echo "--- served" >&2; cat "$work/served" >&2 || true
  exit 1
}
blocked() { stack_direction_elements output; }
inbound() { stack_direction_elements input; }
status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$service_pid/status"; }
longest_log_line() { LC_ALL=C awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }' "$STACK_LOG"; }
served_count() { [[ -f "$work/served" ]] && wc -l < "$work/served" || echo 0; }
served_at_least() { (($(served_count) >= $1)); }

# The reference server behind the peer, on a port of its own; the service is
# built for localhost:8443, where the peer listens.
"$STACK_REFSERVER" seed "$SEED" > "$work/seed.txt"
"$STACK_REFSERVER" serve --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
    --port "$REFSERVER_PORT" --admin-port "$STACK_ADMIN_PORT" --seed "$work/seed.txt" \
    --ports-file "$work/ports" > "$work/refserver.out" 2>&1 &
STACK_SERVER_PID=$!
stack_wait 10 test -s "$work/ports" || fail "the reference server did not start: $(cat "$work/refserver.out")"
"$peer_program" --cert "$work/tls/server.pem" --key "$work/tls/server.key" --port 8443 \
    --forward "$REFSERVER_PORT" --plan "$work/plan" --served "$work/served" --oversized $((300 << 20)) \
    --quoted-bytes $((1 << 20)) --max-seconds 500 2> "$work/peer.out" &
peer_pid=$!
stack_wait 10 grep -q listening "$work/peer.out" || fail "the hostile peer did not start: $(cat "$work/peer.out")"

stack_install_service >/dev/null
stack_start_service >/dev/null
line=$(stack_next_summary 0 60) || fail "no first synchronisation within 60 s"
[[ "$line" == "Filters: $SEED - Total: $SEED - Usable: $SEED" ]] || fail "first summary: $line"
service_pid=$(stack_query | sed -n 's/^PID: //p')
echo "first synchronisation through the peer: $line; service process $service_pid, VmHWM $(status_kb VmHWM) kB"

printf '%-22s %-44s %8s %10s %10s %9s\n' row "hostile connections (mode ms)" filters "VmHWM kB" "VmRSS kB" "next sync"
row=0
run_row() {
  local name=$1 plan=$2 hostile=$3
  row=$((row + 1))
  local fresh="2001:db8:eeee::$row" expected=$((SEED + row))
  # Listed now, so only a good cycle after the hostile one can bring it.
  stack_admin add "$fresh" >/dev/null
  # Right after a cycle, so that the plan's modes meet the next cycle's
  # connections from its first one on.
  stack_next_summary "$(stack_summary_count)" 30 >/dev/null || fail "$name: no good cycle before the row"
  local before_served
  before_served=$(served_count)
  echo "$plan" > "$work/plan.tmp" && mv "$work/plan.tmp" "$work/plan"
  # Every connection the plan names has ended (the forwarded ones between
  # them too), at most a deadline each.
  local connections
  connections=$(wc -w <<<"$plan")
  stack_wait $((connections * (SMALL_DEADLINE + 10) + 10)) served_at_least $((before_served + connections)) ||
    fail "$name: the hostile connections did not end"
  kill -0 "$service_pid" 2>/dev/null || fail "$name: the service process died"
  [[ $(stack_query | sed -n 's/^PID: //p') == "$service_pid" ]] || fail "$name: the service process changed"
  local held
  held=$(blocked)
  if ! ((held >= expected - 1 && held <= expected && $(inbound) == held)); then
    fail "$name: the kernel sets hold $held/$(inbound) after the hostile cycle"
  fi
  local shown
  shown=$(tail -n +"$((before_served + 1))" "$work/served" | awk -v h="$hostile" '$1 == h { printf "%s %s ", $1, $4 }')
  [[ -n "$shown" ]] || fail "$name: no connection was served as $hostile"
  # The longest a hostile connection took: within the deadline of its request.
  local slowest
  slowest=$(tail -n +"$((before_served + 1))" "$work/served" | awk -v h="$hostile" '$1 == h && $4 > m { m = $4 } END { print m + 0 }')
  ((slowest <= (SMALL_DEADLINE + 5) * 1000)) || fail "$name: a hostile connection lasted $slowest ms"
  stack_wait 40 stack_blocks output "$fresh" || fail "$name: the next good cycle did not bring $fresh"
  stack_blocks input "$fresh" || fail "$name: $fresh is not blocked inbound"
  local hwm rss
  hwm=$(status_kb VmHWM)
  rss=$(status_kb VmRSS)
  ((hwm < MEMORY_BOUND_KB)) || fail "$name: memory peak $hwm kB"
  local longest
  longest=$(longest_log_line)
  ((longest <= LOG_LINE_BOUND)) || fail "$name: a log line of $longest bytes"
  printf '%-22s %-44s %8s %10s %10s %9s\n' "$name" "$shown" "$(blocked)" "$hwm" "$rss" yes
}

# The cycle's connections in order: version, payload key, block list (no
# installer: the peer never names a newer release).
run_row "answer, then reset"  "answer-before-body answer-before-body" answer-before-body
run_row "reset mid-reply"     "reset-after-partial reset-after-partial" reset-after-partial
run_row "endless body"        "endless-body forward endless-body" endless-body
run_row "oversized body"      "oversized-body forward oversized-body" oversized-body
run_row "endless head"        "endless-head forward endless-head" endless-head
run_row "one byte a second"   "one-byte-a-second" one-byte-a-second
run_row "TLS never completes" "stalled-handshake" stalled-handshake
# A server of its own: its key, then a document whose parse error quotes
# 1 MiB of its text into the service's log line.
run_row "quoting document"    "forward scripted scripted" scripted
grep -aq ' \[cut\]$' "$STACK_LOG" || fail "the quoting document left no cut line in the log"

[[ $(blocked) -eq $((SEED + row)) && $(inbound) -eq $((SEED + row)) ]] ||
  fail "at the end the sets hold $(blocked)/$(inbound), not $((SEED + row))"
echo "longest log line: $(longest_log_line) bytes; log lines cut: $(grep -ac ' \[cut\]$' "$STACK_LOG" || true)"
echo "service VmHWM $(status_kb VmHWM) kB, VmRSS $(status_kb VmRSS) kB"

# The panel's statistics request meets the same peers (the service is
# stopped first, so the panel's is the only connection). The panel program
# itself, offscreen, from a directory of its own (its log lives beside it).
"$STACK_SC" stop Tarnwall >/dev/null || fail "stop refused"
panel_source=$dev/panel/tarnwall-panel
if [[ -x "$panel_source" ]]; then
  mkdir -p "$work/panel"
  cp "$panel_source" "$work/panel/tarnwall-panel"
  panel_log=$work/panel/TarnwallPanel.log
  # A runtime directory of its own: one panel runs per user session, and a
  # panel of the user's desktop must not take this one's place.
  mkdir -m 700 "$work/run"
  for mode in answer-before-body reset-after-partial endless-body oversized-body endless-head; do
    before_served=$(served_count)
    echo "$mode" > "$work/plan.tmp" && mv "$work/plan.tmp" "$work/plan"
    sleep 0.1
    XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=offscreen "$work/panel/tarnwall-panel" > "$work/panel.out" 2>&1 &
    panel_pid=$!
    started=$SECONDS
    stack_wait 20 served_at_least $((before_served + 1)) || fail "panel, $mode: no statistics request"
    sleep 1
    kill -0 "$panel_pid" 2>/dev/null || { wait "$panel_pid" || true; fail "panel, $mode: the panel died: $(cat "$work/panel.out")"; }
    # Alive still once the request's deadline has passed: a panel that ends
    # when its deadline strikes must not pass for one that survived.
    while ((SECONDS < started + SMALL_DEADLINE + 3)); do sleep 1; done
    kill -0 "$panel_pid" 2>/dev/null ||
      { wait "$panel_pid" || true; fail "panel, $mode: the panel died after its request's deadline: $(cat "$work/panel.out")"; }
    kill "$panel_pid"
    wait "$panel_pid" 2>/dev/null || true
    printf 'panel %-20s alive after its statistics request; log: %s\n' "$mode" \
      "$( [[ -f "$panel_log" ]] && tail -n 1 "$panel_log" | cut -c 33- || echo '-')"
  done
  [[ -f "$panel_log" ]] || fail "the panel wrote no log"
  if (($(LC_ALL=C awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }' "$panel_log") > LOG_LINE_BOUND)); then
    fail "the panel's log holds a line over the bound"
  fi
else
  echo "SKIPPED: no panel in $dev (built without Qt): the service's rows passed, the panel's did not run"
  exit 77
fi
echo "PASS"
