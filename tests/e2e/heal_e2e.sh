#!/usr/bin/env bash
# End to end, real programs and real packets: the protection service heals
# what another process does to its nftables table, and the host service
# manager restarts it after kill -9, also with the server away (the stored
# list). Run inside a private network namespace
# (tests/support/in-private-netns.sh). Two listed addresses sit on loopback,
# so a ping to them shows whether they are blocked (dropped on output).
#
#   heal_e2e.sh <dev build dir> <nft_intruder>
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dev=${1:?usage: heal_e2e.sh <dev build dir> <nft_intruder>}
intruder=${2:?usage: heal_e2e.sh <dev build dir> <nft_intruder>}
source "$(dirname "$0")/../../tools/lib/stack.sh"
stack_skip_unless_ready "$dev" heal_e2e
[[ -x $intruder ]] || { echo "heal_e2e: $intruder is not built; skipping"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-heal.XXXXXX")
trap 'stack_stop; rm -rf "$work"' EXIT
stack_init "$dev" "$work"

fail() { echo "FAIL: $*" >&2; echo "--- service log" >&2; cat "$STACK_LOG" >&2 || true; exit 1; }
service_pid() { stack_query | sed -n 's/^PID: //p'; }
reached() { ping -n -c1 -W1 "$1" >/dev/null 2>&1; }
# Both sample addresses dropped, and every listed address in both sets.
protected() {
  ! reached "$v4" && ! reached "$v6" &&
    (($(stack_direction_elements output) == count && $(stack_direction_elements input) == count))
}
# A change from outside is mended by the next cycle, counted in cycles from
# the log (one summary line a cycle), not in seconds a loaded machine can
# stretch: the cycle under way when the change was made may end without it
# (its heal had run), the one after has mended it by its summary line.
#   mended_within_a_cycle <summary lines before the change>
mended_within_a_cycle() {
  stack_wait 60 stack_more_summaries_than $(($1 + 1)) || { echo "FAIL: no two cycles after the change" >&2; return 1; }
  protected
}

count=2000
stack_start_server "$count"
v4=$(grep -m1 '\.' "$work/seed.txt")
v6=$(grep -m1 ':' "$work/seed.txt")
ip addr add "$v4/32" dev lo
ip -6 addr add "$v6/128" dev lo nodad
{ reached "$v4" && reached "$v6"; } || fail "the sample addresses cannot be pinged before the service runs"

stack_install_service >/dev/null
stack_start_service >/dev/null
stack_next_summary 0 60 >/dev/null || fail "no first synchronisation within 60 s"
stack_wait 10 protected || fail "not protected after the first synchronisation"
echo "== $count addresses blocked; pings to $v4 and $v6 are dropped"

echo "== one element deleted from outside"
before=$(stack_summary_count)
"$intruder" "$(service_pid)" delete-element blocked4 "$v4" || fail "the intruder failed"
stack_wait 5 reached "$v4" || fail "the deletion did not open $v4"
mended_within_a_cycle "$before" || fail "$v4 was not blocked again within a cycle"
grep -aq 'Filters lost: 2, addresses: 1; restored: 2' "$STACK_LOG" || fail "no log line for the lost filters"

echo "== every element of a set deleted from outside"
before=$(stack_summary_count)
"$intruder" "$(service_pid)" flush-set blocked6 || fail "the intruder failed"
stack_wait 5 reached "$v6" || fail "the flush did not open $v6"
mended_within_a_cycle "$before" || fail "the IPv6 set was not filled again within a cycle"

echo "== a set and its rules deleted from outside"
before=$(stack_summary_count)
"$intruder" "$(service_pid)" drop-set blocked4 || fail "the intruder failed"
stack_wait 5 reached "$v4" || fail "dropping the set did not open $v4"
mended_within_a_cycle "$before" || fail "not protected again within a cycle after the set was dropped"
grep -aq 'Filter table mended: ' "$STACK_LOG" || fail "no log line for the mended table"

echo "== a chain's policy set to drop from outside: mended in place"
mended_lines=$(grep -ac 'Filter table mended: ' "$STACK_LOG" || true)
before=$(stack_summary_count)
"$intruder" "$(service_pid)" chain-policy input drop || fail "the intruder failed"
mended_within_a_cycle "$before" || fail "not protected within a cycle after the policy was set to drop"
(($(grep -ac 'Filter table mended: ' "$STACK_LOG" || true) > mended_lines)) || fail "no log line for the mended policy"
reached 127.0.0.1 || fail "loopback stayed cut off after the policy was mended"
nft list chain inet tarnwall input | grep -q 'policy accept' || fail "the input chain's policy is not accept again"

echo "== the table deleted from outside"
before=$(stack_summary_count)
"$intruder" "$(service_pid)" delete-table || fail "the intruder failed"
stack_wait 5 reached "$v4" || fail "deleting the table did not open $v4"
mended_within_a_cycle "$before" || fail "not protected again within a cycle after the table was deleted"

echo "== kill -9: restarted by the host service manager, protected again within seconds"
pid=$(service_pid)
kill -9 "$pid"
stack_wait 5 bash -c "! kill -0 $pid" || fail "the service survived kill -9"
stack_wait 5 reached "$v4" || fail "the killed service's table outlived it"
restarted() { local p; p=$(service_pid); [[ -n $p && $p != "$pid" ]] && stack_query | grep -q 'STATE: 4 RUNNING'; }
stack_wait 20 restarted || fail "the service was not restarted"
stack_wait 15 protected || fail "not protected after the restart"

echo "== kill -9 with the server away: the stored list protects"
kill "$STACK_SERVER_PID"
wait "$STACK_SERVER_PID" 2>/dev/null || true
STACK_SERVER_PID=
pid=$(service_pid)
kill -9 "$pid"
stack_wait 5 bash -c "! kill -0 $pid" || fail "the service survived kill -9"
stack_wait 20 restarted || fail "the service was not restarted with the server away"
stack_wait 15 protected || fail "not protected from the stored list with the server away"
grep -aq "Stored list applied: $count addresses" "$STACK_LOG" || fail "no log line for the stored list"

echo "== stop: the supervisor ends with the service; nothing comes back"
pid=$(service_pid)
# The service's parent is its supervisor (a fork of the starting tarnwall-sc).
supervisor=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status")
[[ -n $supervisor && $supervisor != 1 ]] || fail "the service has no supervisor"
out=$("$STACK_SC" stop Tarnwall) || fail "stop refused"
grep -q 'STATE: 1 STOPPED' <<<"$out" || fail "stop reported: $out"
stack_wait 10 bash -c "! kill -0 $pid" || fail "the service process $pid did not end"
stack_wait 5 bash -c '! nft list table inet tarnwall >/dev/null 2>&1' || fail "the table outlived the service"
none_left() { ! kill -0 "$supervisor" 2>/dev/null && ! pgrep -f "$STACK_INSTALL/tarnwall-service" >/dev/null; }
stack_wait 10 none_left || fail "the supervisor $supervisor or a service process is left"
echo "PASS"
