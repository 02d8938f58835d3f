#!/usr/bin/env bash
# The service's events in the Application log, as Wine shows them: Wine
# keeps no event log, but traces each call, so the cross-built
# platform_check.exe writes one event of each level through
# WriteSystemEvent and the trace must show the source, the event id, the
# type and the text whole.
#
#   event-log-check.sh <platform_check.exe>     (under tests/support/run-under-wine.sh)
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
exe=${1:?usage: event-log-check.sh <platform_check.exe>}
failed=0
# <id> <level> <type as ReportEventW takes it> <Wine's trace class> <text>
while read -r id level type class text; do
  trace=$(WINEDEBUG=-all,fixme+advapi,+eventlog timeout 120 wine "$exe" --event "$id" "$level" "$text" 2>&1 >/dev/null |
    tr -d '\r')
  hex=$(printf '0x%08x' "$id")
  if grep -q 'RegisterEventSourceW ((null),L"Tarnwall")' <<<"$trace" &&
     grep -q "ReportEventW ([0-9A-Fa-f]*,$type,0x0000,$hex," <<<"$trace" &&
     grep -qF "$class:eventlog:ReportEventW L\"$text\"" <<<"$trace"; then
    echo "ok   $level event $id: $text"
  else
    echo "FAIL $level event $id: the trace reads:"
    echo "$trace"
    failed=1
  fi
done <<'CASES'
1003 error 0x0001 err Filter session lost (0x80320002) with 4 addresses; new session, filters restored: 8 of 8
1001 warning 0x0002 warn Server unreachable: TLS
1008 information 0x0004 trace Stored list applied: 1000 addresses
CASES
[[ $failed == 0 ]] && echo "event-log-check: all checks passed"
exit $failed
