#!/usr/bin/env bash
# End to end, real packets: a name lookup cannot unblock a listed address.
# The server's name resolves (through an /etc/hosts of this test's own) to an
# address that the server itself lists. The service must still reach its
# server, through the mark on its own sockets, while that address stays in
# the blocked set and any other program's packets to it are dropped.
# Run inside a private network namespace (tests/support/in-private-netns.sh);
# the script takes a private mount namespace of its own (for the hosts file
# and the server's network namespace) and runs the reference server in a
# second network namespace behind a veth pair.
#
#   spoofed_lookup_e2e.sh <dev build dir>
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dev=${1:?usage: spoofed_lookup_e2e.sh <dev build dir>}
if [[ ${TW_OWN_MOUNTS-} != 1 ]]; then
  unshare --mount --propagation private true 2>/dev/null || {
    echo "spoofed_lookup_e2e: no private mount namespace can be made here; skipping"
    exit 77
  }
  exec unshare --mount --propagation private -- env TW_OWN_MOUNTS=1 bash "$0" "$@"
fi
source "$(dirname "$0")/../../tools/lib/stack.sh"
stack_skip_unless_ready "$dev" spoofed_lookup_e2e
for tool in ip curl; do
  command -v "$tool" >/dev/null || { echo "spoofed_lookup_e2e: $tool is not installed; skipping"; exit 77; }
done

server=192.0.2.5
client=192.0.2.200
ns=tw-server-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-spoof.XXXXXX")
trap 'stack_stop; ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"' EXIT
stack_init "$dev" "$work"

fail() {
  echo "FAIL: $*" >&2
  echo "--- service log" >&2
  cat "$STACK_LOG" >&2 || true
  echo "--- server output" >&2
  cat "$work/refserver.out" >&2 || true
  exit 1
}
# A connection of a program that is not the service: no mark on its socket.
reached() { curl -ks -o /dev/null --connect-timeout 2 --max-time 4 "https://$server:8443/"; }

# The server's namespace: its name file lives on a tmpfs of this mount
# namespace, so nothing of it stays on the machine.
mkdir -p /run/netns
mount -t tmpfs tw-netns /run/netns
ip netns add "$ns" || { echo "spoofed_lookup_e2e: no second network namespace can be made here; skipping"; exit 77; }
ip link add tw-client type veth peer name tw-server
ip link set tw-server netns "$ns"
ip addr add "$client/24" dev tw-client
ip link set tw-client up
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip addr add "$server/24" dev tw-server
ip netns exec "$ns" ip link set tw-server up

# The server's name is the address it lists, and nothing else.
printf '%s localhost\n' "$server" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
[[ $(getent ahostsv4 localhost | awk 'NR == 1 { print $1 }') == "$server" ]] || fail "localhost does not resolve to $server"

# The reference server, its seed and its admin interface (on its own
# loopback) all run in the server's namespace.
printf '#!/bin/sh\nexec ip netns exec %q %q "$@"\n' "$ns" "$STACK_REFSERVER" > "$work/refserver-in-ns"
chmod +x "$work/refserver-in-ns"
STACK_REFSERVER=$work/refserver-in-ns
stack_start_server 100 --listen "$server" || fail "the reference server did not start"
# The seed of 100 is 192.0.2.1 to .100: it lists the server, not the client.
grep -qx "$server" "$work/seed.txt" || fail "the seed does not list $server"
! grep -qx "$client" "$work/seed.txt" || fail "the seed lists $client"
stack_wait 10 reached || fail "$server:8443 cannot be reached before the service runs"

echo "== the service synchronises with its server's address listed"
stack_install_service >/dev/null
stack_start_service >/dev/null
line=$(stack_next_summary 0 60) || fail "no first synchronisation within 60 s"
echo "  $line"
[[ "$line" == "Filters: 100 - Total: 100 - Usable: 100" ]] || fail "first summary: $line"
stack_blocks output "$server" || fail "$server is not in the outbound blocked set"
stack_blocks input "$server" || fail "$server is not in the inbound blocked set"

echo "== another program's connection to the server is dropped"
stack_wait 10 bash -c "! curl -ks -o /dev/null --connect-timeout 2 --max-time 4 https://$server:8443/" ||
  fail "an unmarked connection still reaches $server"
! ping -n -c1 -W1 "$server" >/dev/null 2>&1 || fail "$server answers a ping"

echo "== the service's own requests keep arriving"
before=$(stack_client lastSyncTime)
seen=$(stack_summary_count)
for _ in 1 2; do
  line=$(stack_next_summary "$seen" 30) || fail "no further synchronisation with $server listed"
  seen=$((seen + 1))
  echo "  $line"
  [[ "$line" == "Filters: 100 - Total: 100 - Usable: 100" ]] || fail "summary: $line"
done
stack_admin add 198.51.100.77 >/dev/null
stack_wait 30 stack_blocks output 198.51.100.77 || fail "a newly listed address did not arrive"
[[ $(stack_client lastSyncTime) != "$before" ]] || fail "the server saw no synchronisation after the block"
stack_blocks output "$server" || fail "$server left the blocked set"
! reached || fail "an unmarked connection reaches $server"

if grep -a -F "$server" "$STACK_LOG"; then fail "the service's log names the server's address"; fi
if grep -a -E 'Sync error|Update err' "$STACK_LOG"; then fail "errors in the service log"; fi
echo "PASS"
