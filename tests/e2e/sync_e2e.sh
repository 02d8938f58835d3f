#!/usr/bin/env bash
# End to end, real programs only: the protection service under the host
# service manager, the reference server, nftables. Run inside a private
# network namespace (tests/support/in-private-netns.sh).
#
#   sync_e2e.sh <dev build dir>
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dev=${1:?usage: sync_e2e.sh <dev build dir>}
source "$(dirname "$0")/../../tools/lib/stack.sh"
stack_skip_unless_ready "$dev" sync_e2e
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-e2e.XXXXXX")
trap 'stack_stop; rm -rf "$work"' EXIT
stack_init "$dev" "$work"

fail() { echo "FAIL: $*" >&2; echo "--- service log" >&2; cat "$STACK_LOG" >&2 || true; exit 1; }
blocked() { stack_direction_elements output; }
inbound() { stack_direction_elements input; }

echo "== full synchronisation of 10000 addresses"

# Strict: the server re-sends no change, so a change the service misses
# stays missed and fails the checks below.
stack_start_server 10000 --strict
stack_install_service >/dev/null
stack_start_service >/dev/null
line=$(stack_next_summary 0 60) || fail "no first synchronisation within 60 s"
echo "  $line"
[[ "$line" == "Filters: 10000 - Total: 10000 - Usable: 10000" ]] || fail "first summary: $line"
[[ $(blocked) -eq 10000 && $(inbound) -eq 10000 ]] || fail "kernel sets hold $(blocked) outbound, $(inbound) inbound"
[[ $(stack_client fullListRequests) -eq 1 ]] || fail "expected one full-list request"

echo "== delta: 100 removed, 100 added"
head -n 100 "$work/seed.txt" > "$work/gone.txt"
for i in $(seq 1 100); do printf '2001:db8:ffff::%x\n' "$i"; done > "$work/new.txt"
stack_admin remove-file "$work/gone.txt" >/dev/null
stack_admin add-file "$work/new.txt" >/dev/null
applied() {
  stack_blocks output 2001:db8:ffff::64 && ! stack_blocks output "$(head -n1 "$work/gone.txt")"
}
stack_wait 30 applied || fail "the delta did not arrive"
sleep 0.5
[[ $(blocked) -eq 10000 && $(inbound) -eq 10000 ]] || fail "after the delta the sets hold $(blocked)/$(inbound)"
while read -r a; do
  ! stack_blocks output "$a" || fail "$a is still blocked"
done < "$work/gone.txt"
while read -r a; do { stack_blocks output "$a" && stack_blocks input "$a"; } || fail "$a is not blocked both ways"; done < "$work/new.txt"
[[ $(stack_client fullListRequests) -eq 1 ]] || fail "the delta was fetched as a full list"
echo "  $(stack_summaries | tail -n 1)"

echo "== a listed text that is no address: counted by the server, the cycles stay deltas"
stack_admin add 198.51.100.0/24 >/dev/null
seen=$(stack_summary_count)
line=$(stack_next_summary "$seen" 30) || fail "no cycle after the invalid text was listed"
for _ in 1 2 3; do
  seen=$(stack_summary_count)
  line=$(stack_next_summary "$seen" 30) || fail "the cycles stopped"
done
echo "  $line"
[[ "$line" == "Filters: 10000 - Total: 10001 - Usable: 10000" ]] || fail "summary with the invalid text: $line"
[[ $(stack_client fullListRequests) -eq 1 ]] || fail "the invalid text turned deltas into full-list requests"

echo "== drift: the server's expected count disagrees, the next cycle rebuilds"
why=$(stack_drift_rebuild 30) || fail "$why"
[[ $(blocked) -eq 10000 && $(inbound) -eq 10000 ]] || fail "after the rebuild the sets hold $(blocked)/$(inbound)"
echo "  full-list requests: $(stack_client fullListRequests); sets hold $(blocked) addresses"

echo "== stop: stopped at once, the process ends, the table goes with it"
pid=$(stack_query | sed -n 's/^PID: //p')
out=$("$STACK_SC" stop Tarnwall) || fail "stop refused"
grep -q 'STATE: 1 STOPPED' <<<"$out" || fail "stop reported: $out"
stack_wait 10 bash -c "! kill -0 $pid" || fail "the service process $pid did not end"
stack_wait 5 bash -c '! nft list table inet tarnwall' || fail "the table outlived the service"
if grep -a -E 'Sync error|Update err' "$STACK_LOG"; then fail "errors in the service log"; fi
echo "PASS"
