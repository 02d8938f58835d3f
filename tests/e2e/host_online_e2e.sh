#!/usr/bin/env bash
# End to end, real packets: a list that names the host's own DNS resolver
# and default gateway cannot take the host off line, and the gateway's
# exemption ends with its route: it is blocked again within a cycle, as an
# address taken out of neverBlock is. Run inside a private network namespace
# (tests/support/in-private-netns.sh); the script takes a private mount namespace of its own, so that its
# resolv.conf is bound over /etc/resolv.conf there alone. The addresses sit
# on loopback, so a ping shows whether they are blocked (dropped on output).
#
#   host_online_e2e.sh <dev build dir>
set -euo pipefail
# --help: the opening comment above is the usage.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dev=${1:?usage: host_online_e2e.sh <dev build dir>}
if [[ ${TW_OWN_MOUNTS-} != 1 ]]; then
  unshare --mount --propagation private true 2>/dev/null || {
    echo "host_online_e2e: no private mount namespace can be made here; skipping"
    exit 77
  }
  exec unshare --mount --propagation private -- env TW_OWN_MOUNTS=1 bash "$0" "$@"
fi
source "$(dirname "$0")/../../tools/lib/stack.sh"
stack_skip_unless_ready "$dev" host_online_e2e
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-online.XXXXXX")
trap 'stack_stop; rm -rf "$work"' EXIT
stack_init "$dev" "$work"

fail() { echo "FAIL: $*" >&2; echo "--- service log" >&2; cat "$STACK_LOG" >&2 || true; exit 1; }
reached() { ping -n -c1 -W1 "$1" >/dev/null 2>&1; }

resolver=10.99.0.53
gateway=10.99.0.1
printf 'nameserver %s\n' "$resolver" > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
# The route first: a gateway that is already a local address is refused.
ip route add default via "$gateway" dev lo onlink
ip addr add "$resolver/32" dev lo
ip addr add "$gateway/32" dev lo

stack_start_server 1000
listed=$(grep -m1 '\.' "$work/seed.txt")
ip addr add "$listed/32" dev lo
printf '%s\n%s\n' "$resolver" "$gateway" > "$work/host.txt"
stack_admin add-file "$work/host.txt" >/dev/null
for a in "$listed" "$resolver" "$gateway"; do reached "$a" || fail "$a cannot be pinged before the service runs"; done

stack_install_service >/dev/null
stack_start_service >/dev/null
line=$(stack_next_summary 0 60) || fail "no first synchronisation within 60 s"
echo "  $line"
stack_wait 10 bash -c "! ping -n -c1 -W1 $listed >/dev/null 2>&1" || fail "$listed is not blocked"
echo "== a listed address is blocked; the listed resolver and gateway are not"
reached "$resolver" || fail "the host's resolver $resolver was blocked"
reached "$gateway" || fail "the host's gateway $gateway was blocked"
! stack_blocks output "$resolver" || fail "$resolver is in the blocked set"
[[ "$line" == "Filters: 1000 - Total: 1002 - Usable: 1000" ]] || fail "summary: $line"

echo "== an address exempted in neverBlock, then no longer: blocked again within a cycle"
printf '{"stats": true, "neverBlock": ["%s"]}\n' "$listed" > "$STACK_INSTALL/tw_sync.json"
stack_wait 10 reached "$listed" || fail "the neverBlock entry did not unblock $listed"
printf '{"stats": true}\n' > "$STACK_INSTALL/tw_sync.json"
stack_wait 10 bash -c "! ping -n -c1 -W1 $listed >/dev/null 2>&1" || fail "$listed stayed open after its exemption ended"

echo "== the route goes: the gateway's exemption ends and it is blocked again"
ip route del default
# Two cycles of 3 s: one may be under way when the route goes.
stack_wait 10 bash -c "! ping -n -c1 -W1 $gateway >/dev/null 2>&1" || fail "$gateway stayed open"
reached "$resolver" || fail "the resolver was blocked with the gateway"
[[ $(stack_client fullListRequests) -eq 1 ]] || fail "the ended exemption asked for the whole list"
if grep -a -E 'Sync error|Update err' "$STACK_LOG"; then fail "errors in the service log"; fi
echo "PASS"
