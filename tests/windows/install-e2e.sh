#!/usr/bin/env bash
# The installer and the self-update loop, end to end under Wine: release N's
# signed installer installs silently into Program Files\Tarnwall; the service
# synchronises with the reference server; the server publishes the real
# installer of release N+1 (the same script and sources with the version
# overridden, signed by the development signer); the service downloads,
# checks and starts it; it upgrades in place; the new service's requests
# carry N+1 and the update phase stops downloading. The protection gap of the
# upgrade (filters of the old session gone until the new service holds them
# all again) is measured and printed. Then the uninstaller removes the
# service and the program files and leaves no filter behind.
#
# The filters are those of the fwpuclnt stand-in (tests/support/wfp-standin),
# which is placed in the program folder before the first install, as a file
# the installer did not install and must keep. Run inside a private network
# namespace, under tests/support/run-under-wine.sh:
#
#   install-e2e.sh <Linux dev build> <Windows dev build> <Windows next build> <Windows check build>
set -uo pipefail
source "$(dirname "$0")/../support/wine-stack.sh"
wine_stack_main "$0" "<Linux dev build> <Windows dev build> <Windows next build> <Windows check build>" "$@"
dev=$(realpath -m "$1")
windev=$(realpath -m "$2")
winnext=$(realpath -m "$3")
wincheck=$(realpath -m "$4")
version_of() { sed -n 's/^#define TARNWALL_VERSION "\(.*\)"$/\1/p' "$1/generated/BuildSettings.h" 2>/dev/null; }
old=$(version_of "$windev")
new=$(version_of "$winnext")
setup_old=$windev/installer/tarnwall-setup-$old.exe
setup_new=$winnext/installer/tarnwall-setup-$new.exe
standin=$wincheck/tests/support/wfp-standin/fwpuclnt.dll
reader=$wine_stack_lib/wfp-standin/wfp-filters.sh
wine_stack_require_built "$setup_old" "$setup_new"
[[ -f $standin && -x $reader ]] || skip "no fwpuclnt stand-in in $wincheck (tests/support/wfp-standin)"
[[ $old != "$new" ]] || skip "$winnext builds the same version as $windev"
wine_stack_require_dev "$windev" "$winnext"

# The program folder is the one the installer installs into; the service
# manager's stop and delete at exit only once it is installed.
wine_stack_begin "$dev" install "$WINEPREFIX/drive_c/Program Files/Tarnwall"
wine_stack_trust
wineserver -p
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnwall.lnk"
filters() { "$reader" "$install"; }
filter_count() { filters | wc -l; }
filters_are() { [[ $(filter_count) -eq $1 ]]; }
summaries() { [[ -f $log ]] && tr -d '\r' <"$log" | grep -a 'Filters: ' | cut -c 33-; }
summary_count() { summaries | wc -l; }

stack_start_server 1000 || fail "the reference server did not start"
full=2004  # a filter pair per address, and the service's four permits for itself

echo "== install $old silently (/S; the self-update below passes the four switches)"
# Files the installer does not own: the stand-in the service's filters go
# to, the settings and an administrator's note. All must survive the upgrade.
mkdir -p "$install"
cp "$standin" "$install/"
printf '{"stats": true}\n' >"$install/tw_sync.json"
echo "kept" >"$install/admin-note.txt"
timeout 300 wine "$setup_old" /S >"$work/setup.txt" 2>&1
rc=$?
[[ $rc == 0 ]] || fail "the installer of $old ended with $rc: $(tr -d '\r' <"$work/setup.txt" | tail -n 5)"
sc_ready=1
for f in tarnwall-service.exe tarnwall-panel.exe tarnwall-sc.exe uninstall.exe; do
  [[ -f $install/$f ]] || fail "$f was not installed"
done
[[ -f $shortcut ]] || fail "no Start-menu entry at $shortcut"
state=$(sc query Tarnwall) || fail "the service is not registered: $state"
grep -qx 'STATE: 4 RUNNING' <<<"$state" || fail "after the install the service reads: $state"
echo "  installed into C:\\Program Files\\Tarnwall; Start-menu entry; service running"
stack_wait 120 filters_are "$full" || fail "no first synchronisation: $(filter_count) filters"
[[ $(stack_client agent) == "Tarnwall/$old" ]] || fail "the service of $old sent agent '$(stack_client agent)': $(stack_state)"
echo "  synchronised: $(filter_count) filters, requests from $(stack_client agent)"
before_log=$(summary_count)

echo "== the server publishes $new; the service updates itself"
stack_admin release "$new" "$setup_new" >/dev/null || fail "cannot publish $new"
# The gap: from the first sample without the whole filter set to the first
# with it back, sampled every 0.1 s.
gap_start="" gap_end=""
deadline=$((SECONDS + 180))
while ((SECONDS < deadline)); do
  n=$(filter_count)
  now=$(date +%s.%N)
  if [[ -z $gap_start ]]; then
    ((n < full)) && gap_start=$now
  elif ((n == full)); then
    gap_end=$now
    break
  fi
  sleep 0.1
done
[[ -n $gap_start ]] || fail "the filters of $old never went: no upgrade ran"
[[ -n $gap_end ]] || fail "the service of $new did not get its filters back: $(filter_count)"
gap=$(awk -v a="$gap_start" -v b="$gap_end" 'BEGIN { printf "%.1f", b - a }')
echo "  protection gap of the upgrade: $gap s (old session gone until the new service held all $full filters again)"
new_agent() { [[ $(stack_client agent) == "Tarnwall/$new" ]]; }
stack_wait 60 new_agent || fail "no request from the service of $new: agent $(stack_client agent)"
state=$(sc query Tarnwall)
grep -qx 'STATE: 4 RUNNING' <<<"$state" || fail "after the upgrade the service reads: $state"
# The upgrade gives the kept registration the current one: automatic start
# and the recovery that restarts a failed service.
config=$(sc qconfig Tarnwall) || fail "qconfig after the upgrade: $config"
for line in 'START_TYPE: 2 AUTO_START' 'FAILURE_ACTION: RESTART 5000' 'FAILURE_ACTIONS_ON_NON_CRASH: 1'; do
  grep -qxF "$line" <<<"$config" || fail "the registration after the upgrade lacks '$line': $config"
done
echo "  requests now from $(stack_client agent)"
version=$(wine reg query 'HKLM\Software\Tarnwall' /v Version 2>/dev/null | tr -d '\r' | awk '$1 == "Version" { print $3 }')
[[ $version == "$new" ]] || fail "the registry names version '$version'"
[[ $(cat "$install/admin-note.txt") == kept && -f $install/fwpuclnt.dll ]] || fail "a file the installer did not install is gone"
[[ $(tr -d '\r' <"$install/tw_sync.json") == '{"stats": true}' ]] || fail "the settings file changed"
(($(summary_count) > before_log)) || fail "the log was not kept"
[[ -f $install/tw_list.dat ]] || fail "the stored list tw_list.dat is gone"
applied=$(tr -d '\r' <"$log" | grep -a -c 'Stored list applied: 1000 addresses')
((applied >= 1)) || fail "the service of $new did not start from the stored list"
echo "  settings, log ($(summary_count) summaries, $before_log from $old), stored list (applied at the new start), stand-in and a foreign file kept"

echo "== the update phase stops downloading"
seen=$(stack_client downloads)
at=$(summary_count)
cycles_since() { (($(summary_count) >= $1 + 3)); }
stack_wait 60 cycles_since "$at" || fail "fewer than three cycles after the upgrade"
[[ $(stack_client downloads) == "$seen" ]] || fail "the service of $new downloaded again: $seen, then $(stack_client downloads)"
echo "  $((($(summary_count)) - at)) cycles, downloads stay at $seen"

echo "== uninstall"
# The uninstaller runs from a copy of itself in the temporary folder (so it
# can remove its own file) and returns at once; its work is waited for.
timeout 120 wine "$install/uninstall.exe" /S >"$work/uninstall.txt" 2>&1 || fail "the uninstaller did not start"
gone() { [[ ! -f $install/tarnwall-service.exe && ! -f $install/uninstall.exe ]]; }
stack_wait 120 gone || fail "the uninstaller did not finish"
for f in tarnwall-service.exe tarnwall-panel.exe tarnwall-sc.exe uninstall.exe; do
  [[ ! -e $install/$f ]] || fail "$f is still there"
done
[[ ! -e $shortcut ]] || fail "the Start-menu entry is still there"
# The service manager no longer knows the service (asked with the dev
# build's own copy of tarnwall-sc, the installed one being gone).
out=$(timeout 60 wine "$windev/tools/service-manager/tarnwall-sc.exe" query Tarnwall 2>&1 | tr -d '\r')
grep -q 'error 1060 ' <<<"$out" || fail "the service is still registered: $out"
stack_wait 20 filters_are 0 || fail "$(filter_count) filters outlived the uninstall"
[[ -f $install/tw_sync.json && -f $install/admin-note.txt ]] || fail "the uninstaller removed data it did not install"
echo "  service deleted, program files and Start-menu entry removed, no filter left; settings and log stay"
sc_ready=
echo "install-e2e: all checks passed"
