#!/usr/bin/env bash
# The reader's side of the fwpuclnt stand-in's published file, as a Linux
# test reads it: a Windows process under Wine holds a dynamic session with two
# addresses; wfp-filters.sh lists their four filters (and the session's four
# permits for its own program) while it lives and none once it is killed
# with SIGKILL (no DLL detach ever runs); a non-dynamic session's filter
# stays listed after its process until the engine restarts.
#
#   wfp-reader-check.sh <wfp_engine_check.exe>   (under tests/support/run-under-wine.sh)
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
exe=${1:?usage: wfp-reader-check.sh <wfp_engine_check.exe>}
reader="$(cd "$(dirname "$0")/../support/wfp-standin" && pwd -P)/wfp-filters.sh"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;fwpuclnt=n"
run=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-wfp-reader.XXXXXX")
run=$(cd "$run" && pwd -P)
holder=
trap '[[ -n $holder ]] && kill -9 "$holder" 2>/dev/null; rm -rf "$run"' EXIT
export TARNWALL_WFP_DIR="Z:${run//\//\\}"

wine "$exe" --hold wait >"$run/out" 2>&1 &
wine_job=$!
# The holder prints its Unix pid once its filters are committed.
for _ in $(seq 1 300); do
  holder=$(tr -d '\r' <"$run/out" | head -n1)
  [[ $holder =~ ^[0-9]+$ ]] && break
  holder=
  sleep 0.1
done
failed=0
if [[ -z $holder ]]; then
  echo "FAIL the holder did not start: $(cat "$run/out")"
  exit 1
fi
live=$("$reader" "$run")
# The session's permits for its own program first, then the blocks.
expected="filter 1 ALE_AUTH_CONNECT_V4 app permit 1
filter 2 ALE_AUTH_RECV_ACCEPT_V4 app permit 1
filter 3 ALE_AUTH_CONNECT_V6 app permit 1
filter 4 ALE_AUTH_RECV_ACCEPT_V6 app permit 1
filter 5 ALE_AUTH_CONNECT_V4 192.0.2.10 block 1
filter 6 ALE_AUTH_RECV_ACCEPT_V4 192.0.2.10 block 1
filter 7 ALE_AUTH_CONNECT_V6 2001:db8::10 block 1
filter 8 ALE_AUTH_RECV_ACCEPT_V6 2001:db8::10 block 1"
if [[ $live == "$expected" ]]; then
  echo "ok   the live process's eight filters are listed"
else
  echo "FAIL the live process's filters: got"; echo "$live"; failed=1
fi

kill -9 "$holder"
wait "$wine_job" 2>/dev/null
for _ in $(seq 1 50); do [[ -e /proc/$holder ]] || break; sleep 0.1; done
holder=
left=$("$reader" "$run")
if [[ -z $left ]] && grep -q '^filter ' "$run"/wfp-*.txt; then
  echo "ok   a killed process's file still lists its filters, and the reader counts none"
else
  echo "FAIL after the kill the reader lists: $left"; failed=1
fi
# A non-dynamic session's filter outlives its process, until the engine
# restarts.
wine "$exe" --hold-static >"$run/static" 2>&1
left=$("$reader" "$run")
if [[ $left == "filter 1 ALE_AUTH_CONNECT_V4 192.0.2.99 block 0" ]]; then
  echo "ok   a non-dynamic session's filter is listed after its process ended"
else
  echo "FAIL after the static holder ended the reader lists: $left"; failed=1
fi
echo 1 >"$run/wfp-engine.txt"
left=$("$reader" "$run")
if [[ -z $left ]]; then
  echo "ok   an engine restart takes it"
else
  echo "FAIL after a restart the reader lists: $left"; failed=1
fi
[[ $failed == 0 ]] && echo "wfp-reader-check: all checks passed"
exit $failed
