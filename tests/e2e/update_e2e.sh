#!/usr/bin/env bash
# End to end, the self-update's trust in what runs: the real service under
# the host service manager against the reference server, which publishes
# signed development installers under any version. An old signed installer
# offered as a higher release never runs; a trailing zero piece offers
# nothing; the offered release runs once, and a replay of that file runs
# nothing, also after the record's day has passed. Run inside a private
# network namespace (tests/support/in-private-netns.sh).
#
#   update_e2e.sh <dev build dir>
set -euo pipefail
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dev=${1:?usage: update_e2e.sh <dev build dir>}
source "$(dirname "$0")/../../tools/lib/stack.sh"
stack_skip_unless_ready "$dev" update_e2e
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-update-e2e.XXXXXX")
trap 'stack_stop; rm -rf "$work"' EXIT
stack_init "$dev" "$work"

fail() { echo "FAIL: $*" >&2; echo "--- service log" >&2; cat "$STACK_LOG" >&2 || true; exit 1; }
own=$(sed -n 's/^#define TARNWALL_VERSION "\(.*\)"$/\1/p' "$STACK_BUILD/generated/BuildSettings.h")
[[ "$own" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "the build's own version '$own' is no three-piece version"
older="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] - 1))"
newer="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))"
marker=$work/installer-ran.txt
record=$STACK_INSTALL/TarnwallUpdate.ran
downloads() { stack_client downloads; }
downloaded_at_least() { (($(downloads) >= $1)); }
# Waits for two whole cycles to end after now.
two_cycles() {
  local seen
  seen=$(stack_summary_count)
  stack_next_summary "$((seen + 1))" 30 >/dev/null || fail "the cycles stopped"
}
log_count() { grep -a -c -F "$1" "$STACK_LOG" || true; }

stack_start_server 10
stack_install_service >/dev/null
stack_start_service >/dev/null
stack_next_summary 0 60 >/dev/null || fail "no first synchronisation within 60 s"

echo "== an old signed installer ($older) offered as 99.0"
stack_make_installer "$work/old.bin" "$marker" signer "$older"
stack_admin release 99.0 "$work/old.bin" >/dev/null
stack_wait 30 downloaded_at_least 2 || fail "the service did not fetch the offered installer"
two_cycles
[[ ! -e "$marker" ]] || fail "the old installer ran: $(cat "$marker")"
[[ $(log_count "Installer 99.0 refused: signed for release $older") -eq 1 ]] ||
  fail "expected one refusal line naming the signed release"
echo "  downloaded $(downloads) times, never run; one line: refused, signed for release $older"

echo "== the running release with a trailing zero piece ($own.0)"
stack_make_installer "$work/same.bin" "$marker" signer "$own"
stack_admin release "$own.0" "$work/same.bin" >/dev/null
two_cycles
[[ $(downloads) -eq 0 ]] || fail "$own.0 was fetched $(downloads) times"
[[ ! -e "$marker" ]] || fail "an installer ran for $own.0"
echo "  nothing fetched, nothing run"

echo "== the release $newer, signed for $newer: runs once"
stack_make_installer "$work/new.bin" "$marker" signer "$newer"
stack_admin release "$newer" "$work/new.bin" >/dev/null
stack_wait 30 test -s "$marker" || fail "the offered release did not run"
two_cycles
[[ $(wc -l < "$marker") -eq 1 ]] || fail "the installer ran $(wc -l < "$marker") times"
[[ $(downloads) -eq 1 ]] || fail "fetched $(downloads) times while it was held back"
[[ $(log_count "Installer $newer refused: ran at ") -eq 1 ]] || fail "expected one hold-back line"
mode=$(stat -c %a "$record")
[[ "$mode" == 600 ]] || fail "the run record has mode $mode"
echo "  ran once: $(cat "$marker"); held back since, one line; the record is owner-only"

echo "== a day later the same file is offered again: the record knows it"
"$STACK_SC" stop Tarnwall >/dev/null || fail "stop refused"
awk '{ $2 = $2 - 86400 - 60; print }' "$record" > "$record.aged"
chmod 600 "$record.aged"
mv "$record.aged" "$record"
stack_start_service >/dev/null
seen=$(downloads)
stack_wait 30 downloaded_at_least "$((seen + 1))" || fail "the release was not fetched again after its day"
two_cycles
[[ $(wc -l < "$marker") -eq 1 ]] || fail "the replayed installer ran again"
[[ $(log_count "Installer $newer refused: this installer ran before") -eq 1 ]] || fail "expected one replay line"
echo "  fetched again, never run again; one line: this installer ran before"
[[ $(stack_summary_count) -gt 6 ]] || fail "too few synchronisations"
if grep -a 'Update err' "$STACK_LOG"; then fail "update errors in the service log"; fi
echo "PASS"
