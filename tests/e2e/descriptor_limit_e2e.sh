#!/usr/bin/env bash
# End to end: the protection service started with a descriptor limit just
# above what it holds at rest. Its requests then fail at whatever step runs
# out first (the socket, the trusted roots); the log names the cause, once,
# rather than the step. Run inside a private network namespace
# (tests/support/in-private-netns.sh).
#
#   descriptor_limit_e2e.sh <dev build dir>
set -euo pipefail
# --help: the opening comment above is the usage.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dev=${1:?usage: descriptor_limit_e2e.sh <dev build dir>}
source "$(dirname "$0")/../../tools/lib/stack.sh"
stack_skip_unless_ready "$dev" descriptor_limit_e2e
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-fd.XXXXXX")
trap 'stack_stop; rm -rf "$work"' EXIT
stack_init "$dev" "$work"

fail() { echo "FAIL: $*" >&2; echo "--- service log" >&2; cat "$STACK_LOG" >&2 || true; exit 1; }
service_pid() { stack_query | sed -n 's/^PID: //p'; }
stopped() { stack_query | grep -q 'STATE: 1 STOPPED'; }

stack_start_server 10
stack_install_service >/dev/null
stack_start_service >/dev/null
stack_next_summary 0 60 >/dev/null || fail "no first synchronisation within 60 s"
# What the service holds between cycles, and two more: enough to write its
# log, too few for a request.
resting=$(find "/proc/$(service_pid)/fd" -mindepth 1 -maxdepth 1 | wc -l)
"$STACK_SC" stop Tarnwall >/dev/null
stack_wait 10 stopped || fail "the service did not stop"
rm -f "$STACK_LOG"
(ulimit -n $((resting + 2)) && stack_start_service >/dev/null)
line='Server unreachable: out of file descriptors'
stack_wait 30 grep -aq "$line" "$STACK_LOG" || fail "no line naming the descriptor limit ($((resting + 2)))"
sleep 7  # two more cycles of 3 s: the state is said once
[[ $(grep -ac 'Server unreachable' "$STACK_LOG") -eq 1 ]] || fail "the state was said more than once"
echo "== limit $((resting + 2)): $line"
echo "PASS"
