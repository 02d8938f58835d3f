#!/usr/bin/env bash
# The Windows service host and the advapi32 backends under Wine's service
# control manager: registered, it starts, runs, stops on the stop control and
# is deleted, all through tarnwall-sc.exe; then, run by hand, it prints the
# failure line with 1063 and exits 1. The service is the real host with a
# worker that only polls the running flag (service_host_fixture.exe), so the
# check needs no server and no filter engine.
#
#   service-host-check.sh <service_host_fixture.exe> <tarnwall-sc.exe>
#                                           (under tests/support/run-under-wine.sh)
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
service=${1:?usage: service-host-check.sh <service_host_fixture.exe> <tarnwall-sc.exe>}
tool=${2:?usage: service-host-check.sh <service_host_fixture.exe> <tarnwall-sc.exe>}
[[ -f $tool ]] || { echo "SKIPPED: $tool is not built (make windows-check)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-service-host.XXXXXX")
cp "$service" "$work/tarnwall-service.exe"
cp "$tool" "$work/tarnwall-sc.exe"

# A server that stays up for the whole check: one that ends when idle can
# go just as the next program connects.
wineserver -p
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
# Output goes through a file, never a pipe: the manager's processes that the
# first program starts inherit its streams and would hold a pipe open.
sc() {
  timeout 120 wine "$work/tarnwall-sc.exe" "$@" >"$work/sc.txt" 2>&1
  local rc=$?
  tr -d '\r' <"$work/sc.txt"
  return $rc
}
fail() { echo "FAILED: $*"; exit 1; }
name=TarnwallWineCheck
# Wine first: a GUI program started while Wine sets up a cold prefix may
# lose its output. A console program that asks the manager brings it up.
sc query "$name" >/dev/null
sc delete "$name" >/dev/null  # a left-over of an interrupted run, if any

out=$(sc create "$name" "$(winepath -w "$work/tarnwall-service.exe")") || fail "create: $out"
out=$(sc start "$name") || fail "start: $out"
state=""
for _ in $(seq 1 100); do
  state=$(sc query "$name" | grep '^STATE:' || true)
  [[ $state == "STATE: 4 RUNNING" ]] && break
  sleep 0.1
done
[[ $state == "STATE: 4 RUNNING" ]] || fail "never running: $state"
out=$(sc query "$name")
grep -qx 'CONTROLS_ACCEPTED: 0x1' <<<"$out" || fail "controls: $out"
grep -qx 'CHECKPOINT: 0' <<<"$out" || fail "check point: $out"
out=$(sc stop "$name") || fail "stop: $out"
grep -qx 'STATE: 1 STOPPED' <<<"$out" || fail "stop did not report stopped at once: $out"
grep -qx 'WIN32_EXIT_CODE: 0' <<<"$out" || fail "exit code: $out"
out=$(sc delete "$name") || fail "delete: $out"
# By hand last. A program started by hand connects to the control pipe that
# the manager opened for the service it started last, and while Wine still
# starts its own services at boot that pipe may be waiting for one of their
# processes: the program would then be taken for that service. A start of
# ours waits for those (the manager starts one service at a time), and our
# service's process has connected to its own pipe.
timeout 120 wine "$work/tarnwall-service.exe" >/dev/null 2>"$work/byhand.txt"
rc=$?
byhand=$(tr -d '\r' <"$work/byhand.txt" | grep -v '^wine:' | head -n 1)
[[ $rc == 1 ]] || fail "by hand exited $rc"
[[ $byhand == "Failed to run service. Error: 1063" ]] || fail "by hand printed '$byhand'"
grep -q 'started by the service manager' "$work/byhand.txt" || fail "by hand did not say how to start the service"
echo "service host under Wine: by hand 1063 and exit $rc; start, running, stop, delete"
echo "service-host-check: all checks passed"
