#!/usr/bin/env bash
# End to end: a protection service that cannot open its filter session (the
# table's name taken in the namespace, as by a second service) protects
# nothing, so it does not pass for running: the service manager shows it
# STOPPED with its own exit code (1066, service code 1), the log names the
# operation and the system's code, and the failure actions start it again
# until the session opens. Run inside a private network namespace
# (tests/support/in-private-netns.sh).
#
#   session_refused_e2e.sh <dev build dir>
set -euo pipefail
# --help: the opening comment above is the usage.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dev=${1:?usage: session_refused_e2e.sh <dev build dir>}
source "$(dirname "$0")/../../tools/lib/stack.sh"
stack_skip_unless_ready "$dev" session_refused_e2e
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-refused.XXXXXX")
trap 'stack_stop; rm -rf "$work"' EXIT
stack_init "$dev" "$work"

fail() { echo "FAIL: $*" >&2; echo "--- service log" >&2; cat "$STACK_LOG" >&2 || true; exit 1; }
stopped_with_own_code() {
  local q
  q=$(stack_query)
  grep -q 'STATE: 1 STOPPED' <<<"$q" && grep -q 'WIN32_EXIT_CODE: 1066' <<<"$q" && grep -q 'SERVICE_EXIT_CODE: 1$' <<<"$q"
}

stack_start_server 100
# The name the service's session needs, held by no session of the service.
nft add table inet tarnwall
stack_install_service >/dev/null
stack_start_service >/dev/null || true
stack_wait 20 stopped_with_own_code || fail "not STOPPED with 1066/1: $(stack_query)"
echo "== no session: STOPPED, exit codes 1066 and 1"
grep -aq 'Sync error: Filter session not open: .* (0x[0-9A-F]\{8\})' "$STACK_LOG" || fail "the log line lacks the cause"
grep -a 'Filter session not open' "$STACK_LOG" | head -n 1 | cut -c 33-

echo "== the name free again: the failure actions start it, and it protects"
nft delete table inet tarnwall
running() { stack_query | grep -q 'STATE: 4 RUNNING'; }
stack_wait 60 running || fail "not restarted: $(stack_query)"
stack_next_summary 0 60 >/dev/null || fail "no synchronisation after the restart"
echo "PASS"
