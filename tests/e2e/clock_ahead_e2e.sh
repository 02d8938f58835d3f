#!/usr/bin/env bash
# End to end: the protection service with its clock a day ahead (libfaketime)
# against a server that re-sends no change and writes its Date in an
# obsolete form: a swap at the server (one address listed, one unlisted,
# the count unchanged) still arrives, as a delta, because the cursor never
# passes the server's own time. Run inside a private network namespace
# (tests/support/in-private-netns.sh).
#
#   clock_ahead_e2e.sh <dev build dir> [imf|rfc850|asctime|none]
#
# With none the service has no server time to go by, and the swap is lost:
# the run fails, as it did for the obsolete forms before they were read.
set -euo pipefail
# --help: the opening comment above is the usage.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dev=${1:?usage: clock_ahead_e2e.sh <dev build dir> [imf|rfc850|asctime|none]}
form=${2:-rfc850}
source "$(dirname "$0")/../../tools/lib/stack.sh"
stack_skip_unless_ready "$dev" clock_ahead_e2e
faketime_lib=$(find /usr/lib -name libfaketime.so.1 -print -quit 2>/dev/null || true)
[[ -n $faketime_lib ]] || { echo "clock_ahead_e2e: libfaketime is not installed (faketime); skipping"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-clock.XXXXXX")
trap 'stack_stop; rm -rf "$work"' EXIT
stack_init "$dev" "$work"

fail() { echo "FAIL: $*" >&2; echo "--- service log" >&2; cat "$STACK_LOG" >&2 || true; exit 1; }

stack_start_server 1000 --strict --date-form "$form"
stack_install_service >/dev/null
# The service's wall clock a day ahead; its monotonic clock as it is.
FAKETIME=+1d FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=$faketime_lib stack_start_service >/dev/null
stack_next_summary 0 60 >/dev/null || fail "no first synchronisation within 60 s"
tomorrow=$(date -u -d '+1 day' +%Y-%m-%d)
grep -aq "^\[$tomorrow" "$STACK_LOG" || grep -aq "^\[$(date -d '+1 day' +%Y-%m-%d)" "$STACK_LOG" ||
  fail "the service's clock is not a day ahead"
echo "== the service's clock runs a day ahead; the server's Date is in the $form form"

gone=$(grep -m1 '\.' "$work/seed.txt")
new=2001:db8:eeee::1
stack_admin remove "$gone" >/dev/null
stack_admin add "$new" >/dev/null
swapped() { stack_blocks output "$new" && ! stack_blocks output "$gone"; }
stack_wait 20 swapped || fail "the swap did not arrive"
[[ $(stack_client fullListRequests) -eq 1 ]] || fail "the swap came as a whole list"
(($(stack_client lastSyncTime) <= $(date +%s))) || fail "the cursor passed the server's time"
echo "== the swap arrived as a delta; the cursor stays at the server's time"
if grep -a -E 'Sync error|Update err' "$STACK_LOG"; then fail "errors in the service log"; fi
echo "PASS"
