#!/usr/bin/env bash
# The installer and the self-update loop, end to end under Wine: release N's
# signed installer installs silently into Program Files\Tarnwall; the service
# synchronises with the reference server; the server publishes the signed
# uninstaller of release N+1 as that release, which the service refuses,
# deletes and never starts; then the real installer of release N+1 (the same script and sources with the version
# overridden, signed by the development signer); the service downloads,
# checks and starts it; it upgrades in place; the new service's requests
# carry N+1 and the update phase stops downloading. The protection gap of the
# upgrade (filters of the old session gone until the new service holds them
# all again) is measured and printed. Then what an administrator meets:
# unknown switches and a downgrade refused; a program file held open (as
# Windows holds a running program) makes the installer put everything back
# and end with code 3; an installer whose signature block was altered, or
# removed, refuses to run with code 8; an upgrade with the control panel open closes the
# panel first and keeps the gap short (printed beside the first). Last, the
# silent uninstaller, with tarnwall-sc.exe gone, returns once the service,
# the programs and the downloaded update are removed (its return time
# printed), and leaves no filter behind.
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
fixture=$wincheck/tests/windows/file_lock_fixture.exe
reader=$wine_stack_lib/wfp-standin/wfp-filters.sh
wine_stack_require_built "$setup_old" "$setup_new" "$fixture"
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

# The gap: from the first sample without the whole filter set to the first
# with it back, sampled every 0.1 s; in $gap (seconds).
measure_gap() {
  local gap_start="" gap_end="" n now deadline=$((SECONDS + 180))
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
  [[ -n $gap_start ]] || fail "the filters never went: no upgrade ran"
  [[ -n $gap_end ]] || fail "the new service did not get its filters back: $(filter_count)"
  gap=$(awk -v a="$gap_start" -v b="$gap_end" 'BEGIN { printf "%.1f", b - a }')
}
programs=(tarnwall-service.exe tarnwall-panel.exe tarnwall-sc.exe uninstall.exe)
# The installed programs are those <tree>'s installer packs, and nothing of
# an upgrade (a .new or .old file) is left beside them.
programs_of() {
  local f
  for f in "${programs[@]}"; do cmp -s "$1/installer/packed/$f" "$install/$f" || return 1; done
  ! compgen -G "$install/*.new" >/dev/null && ! compgen -G "$install/*.old" >/dev/null
}
registry_version() {
  wine reg query 'HKLM\Software\Tarnwall' /v Version 2>/dev/null | tr -d '\r' | awk '$1 == "Version" { print $3 }'
}
# Runs an installer or the uninstaller with a time limit: its exit code in
# $rc (Wine passes the low byte: 3010 reads 194), what it reported in
# $work/run.txt.
run() {
  timeout 300 wine "$@" >"$work/run.txt" 2>&1
  rc=$?
}
said() { tr -d '\r' <"$work/run.txt"; }

echo "== every shipped program signed and dated"
# The installers, and the programs and the uninstaller they pack: each with
# a valid signature of the development signer and an RFC 3161 timestamp of
# the development time-stamping authority.
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (tools/setup-deps.sh)"
for tree in "$windev" "$winnext"; do
  for f in "$tree"/installer/tarnwall-setup-*.exe "${programs[@]/#/$tree/installer/packed/}"; do
    out=$(osslsigncode verify -in "$f" -CAfile "$tls/ca.pem" -TSA-CAfile "$tls/ca.pem" 2>&1)
    [[ $? == 0 && $out == *"Subject: /CN=Tarnwall Dev Code Signing"* ]] || fail "$f: not signed by the signer: $out"
    grep -q 'Timestamp Server Signature verification: ok' <<<"$out" || fail "$f: no valid timestamp: $out"
  done
done
echo "  $(( ${#programs[@]} + 1 )) files of each release: signed by the development signer, timestamped"

stack_start_server 1000 || fail "the reference server did not start"
full=2004  # a filter pair per address, and the service's four permits for itself

# A second attempt runs in the first one's prefix: what that one installed
# (its service already deleted on its way out) goes first.
wine reg delete 'HKLM\Software\Tarnwall' /f >/dev/null 2>&1
rm -rf "$install"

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
event_source() {
  wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tarnwall' /v EventMessageFile \
    2>/dev/null | tr -d '\r' | grep -o 'C:.*tarnwall-service.exe'
}
[[ $(event_source) == 'C:\Program Files\Tarnwall\tarnwall-service.exe' ]] ||
  fail "the event source is not registered: '$(event_source)'"
echo "  installed into C:\\Program Files\\Tarnwall; Start-menu entry; event source; service running"
stack_wait 120 filters_are "$full" || fail "no first synchronisation: $(filter_count) filters"
[[ $(stack_client agent) == "Tarnwall/$old" ]] || fail "the service of $old sent agent '$(stack_client agent)': $(stack_state)"
echo "  synchronised: $(filter_count) filters, requests from $(stack_client agent)"
before_log=$(summary_count)

echo "== the server publishes the signed uninstaller of $new as $new: refused, never run"
# Signed by the same key for the same release, its version resource names it
# the uninstaller: started as an update it would remove the product.
stack_admin release "$new" "$winnext/installer/packed/uninstall.exe" >/dev/null || fail "cannot publish the uninstaller"
refusal="Installer $new refused: signed as tarnwall-uninstall, not as the installer"
refused() { tr -d '\r' <"$log" | grep -aqF "$refusal"; }
stack_wait 120 refused || fail "no line '$refusal' in the log: $(tr -d '\r' <"$log" | tail -n 5)"
stack_wait 10 test ! -e "$install/TarnwallUpdate.exe" || fail "the refused uninstaller was kept"
programs_of "$windev" || fail "the programs of $old changed: the uninstaller ran"
[[ $(registry_version) == "$old" ]] || fail "the registry names '$(registry_version)' after the refusal"
grep -qx 'STATE: 4 RUNNING' <<<"$(sc query Tarnwall)" || fail "the service does not run after the refusal"
echo "  '$refusal'; deleted; the programs of $old, the registry and the service as they were"

echo "== the server publishes $new; the service updates itself"
stack_admin release "$new" "$setup_new" >/dev/null || fail "cannot publish $new"
measure_gap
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
[[ $(registry_version) == "$new" ]] || fail "the registry names version '$(registry_version)'"
programs_of "$winnext" || fail "the programs are not those of $new"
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

echo "== switches: an unknown one and a downgrade are refused"
run "$setup_new" /S /quiet
[[ $rc == 2 ]] || fail "an unknown switch gave $rc"
said | grep -qx 'Unknown switch: /quiet' || fail "no line names the unknown switch: $(said)"
# Lower-case /s is silent (no wizard waits); the older release is refused.
run "$setup_old" /s
[[ $rc == 7 ]] || fail "the installer of $old over $new gave $rc: $(said)"
if ! programs_of "$winnext" || [[ $(registry_version) != "$new" ]]; then
  fail "the refused downgrade changed the installation"
fi
echo "  /quiet: code 2, named; $old over $new: code 7, nothing changed"

echo "== an installer whose signature block was altered, or removed: code 8"
# The altered one: the file digest its signature carries (the SHA-256
# DigestInfo in the PKCS#7 block of the certificate table) with one byte
# flipped; the removed one: osslsigncode's remove-signature.
cp "$setup_new" "$work/altered-setup.exe"
perl -e '
  open(my $f, "+<", $ARGV[0]) or die "$!\n"; binmode $f; local $/; my $d = <$f>;
  my $opt = unpack("V", substr($d, 0x3c, 4)) + 24;
  unpack("v", substr($d, $opt, 2)) == 0x20b or die "no PE32+ image\n";
  my ($at, $size) = unpack("VV", substr($d, $opt + 112 + 4 * 8, 8));
  my $p = index($d, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", $at);
  ($size > 0 && $p > $at && $p < $at + $size) or die "no SHA-256 digest in the signature block\n";
  seek($f, $p + 15, 0); print $f chr(ord(substr($d, $p + 15, 1)) ^ 0xff); close($f) or die "$!\n";
' "$work/altered-setup.exe" || fail "cannot alter the signature block"
osslsigncode remove-signature -in "$setup_new" -out "$work/unsigned-setup.exe" >/dev/null ||
  fail "cannot remove the signature"
for bad in altered unsigned; do
  osslsigncode verify -in "$work/$bad-setup.exe" -CAfile "$tls/ca.pem" >/dev/null 2>&1 &&
    fail "osslsigncode still verifies the $bad installer"
  run "$work/$bad-setup.exe" /S
  [[ $rc == 8 ]] || fail "the $bad installer gave $rc: $(said)"
  said | grep -q "signature does not verify" || fail "the $bad installer did not say why: $(said)"
  programs_of "$winnext" || fail "the $bad installer changed the programs"
  [[ $(registry_version) == "$new" ]] || fail "the $bad installer changed the registry"
  grep -qx 'STATE: 4 RUNNING' <<<"$(sc query Tarnwall)" || fail "after the $bad installer the service does not run"
  echo "  $bad: code 8 ($(said | grep -o 'WinVerifyTrust: 0x[0-9A-F]*')), nothing changed"
done

echo "== a program file held open: nothing is replaced"
# tarnwall-sc.exe is held, so the panel before it is already in place when
# the installer meets it and must be put back.
wine "$fixture" "$(winpath "$install/tarnwall-sc.exe")" "$(winpath "$work/held")" "$(winpath "$work/release")" \
  >"$work/holder.txt" 2>&1 &
holder=$!
stack_wait 60 test -f "$work/held" || fail "the fixture did not hold tarnwall-sc.exe"
timeout 300 wine "$setup_old" /SILENT /allowdowngrade >"$work/held.txt" 2>&1
held_rc=$?
touch "$work/release"
wait "$holder"
[[ $held_rc == 3 ]] || fail "with tarnwall-sc.exe held the installer gave $held_rc: $(tr -d '\r' <"$work/held.txt")"
grep -q 'Cannot replace .*\\tarnwall-sc.exe' <(tr -d '\r' <"$work/held.txt") ||
  fail "the installer did not name the held file: $(tr -d '\r' <"$work/held.txt")"
programs_of "$winnext" || fail "a program of $new was replaced or left behind"
[[ $(registry_version) == "$new" ]] || fail "the registry names $(registry_version) after the refused install"
grep -qx 'STATE: 4 RUNNING' <<<"$(sc query Tarnwall)" || fail "the service of $new does not run"
echo "  code 3 naming tarnwall-sc.exe; every program of $new in place, the registry unchanged, the service running"

echo "== an upgrade with the control panel open"
wine "$install/tarnwall-panel.exe" >"$work/panel.txt" 2>&1 &
panel=$!
panel_listens() { timeout 60 wine "$fixture" --panel-listens >/dev/null 2>&1; }
stack_wait 60 panel_listens || fail "the panel did not start: $(tr -d '\r' <"$work/panel.txt")"
# The same path as the self-update's, with its switches: the reinstall of
# $new stops and starts the service as an upgrade does.
timeout 300 wine "$setup_new" /verysilent /norestart /forcenocloseapplications /suppressmsgboxes >"$work/run.txt" 2>&1 &
setup=$!
measure_gap
wait "$setup"
rc=$?
[[ $rc == 0 ]] || fail "the installer with the panel open gave $rc: $(said)"
panel_ended() { ! kill -0 "$panel" 2>/dev/null; }
stack_wait 30 panel_ended || fail "the panel still runs after the upgrade"
wait "$panel"
panel_rc=$?
[[ $panel_rc == 0 ]] || fail "the panel ended with $panel_rc"
programs_of "$winnext" || fail "after the upgrade with the panel open the programs are not those of $new"
echo "  protection gap of the upgrade with the panel open: $gap s (the panel was asked to close and ended with 0)"

echo "== a program that can be moved aside but not deleted: code 3010"
# Held as Windows holds a running program: the installer replaces it, and
# its old file is left to the next restart (here: until it is let go).
rm -f "$work/held" "$work/release"
wine "$fixture" --movable "$(winpath "$install/tarnwall-panel.exe")" "$(winpath "$work/held")" \
  "$(winpath "$work/release")" >"$work/holder.txt" 2>&1 &
holder=$!
stack_wait 60 test -f "$work/held" || fail "the fixture did not hold tarnwall-panel.exe"
run "$setup_new" /S
touch "$work/release"
wait "$holder"
# 3010 arrives through Wine as its low byte, 194.
[[ $rc == 194 ]] || fail "with the old panel file held the installer gave $rc: $(said)"
said | grep -qF 'deleted at the next restart: C:\Program Files\Tarnwall\tarnwall-panel.exe.old' ||
  fail "the installer did not name the file left to the restart: $(said)"
old_gone() { [[ ! -e $install/tarnwall-panel.exe.old ]]; }
stack_wait 30 old_gone || fail "the old panel file outlived its holder"
programs_of "$winnext" || fail "after the held upgrade the programs are not those of $new"
echo "  code 3010, tarnwall-panel.exe.old named and left to the restart; the new programs in place"

echo "== uninstall, silent, without tarnwall-sc.exe"
# The service is removed through the service control manager itself; the
# downloaded installer and a download file go too.
rm -f "$install/tarnwall-sc.exe"
[[ -f $install/TarnwallUpdate.exe ]] || fail "the self-update left no TarnwallUpdate.exe to remove"
echo partial >"$install/TarnwallUpdate.tmp"
# The uninstaller takes the installer's switches and refuses others alike.
run "$install/uninstall.exe" /SILENT /bogus
if [[ $rc != 2 ]] || ! said | grep -qx 'Unknown switch: /bogus'; then
  fail "the uninstaller took /bogus: $rc $(said)"
fi
grep -qx 'STATE: 4 RUNNING' <<<"$(timeout 60 wine "$windev/tools/service-manager/tarnwall-sc.exe" query Tarnwall 2>&1 | tr -d '\r')" ||
  fail "the refused uninstall touched the service"
started=$(date +%s.%N)
run "$install/uninstall.exe" /S
took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
[[ $rc == 0 ]] || fail "the uninstaller gave $rc: $(said)"
echo "  uninstall returned after $took s (exit 0)"
# At its return: the service, the programs, the download and the entries.
for f in tarnwall-service.exe tarnwall-panel.exe TarnwallUpdate.exe TarnwallUpdate.tmp; do
  [[ ! -e $install/$f ]] || fail "$f is still there when the uninstaller returned"
done
[[ ! -e $shortcut ]] || fail "the Start-menu entry is still there"
[[ -z $(registry_version) ]] || fail "the registry still names a version"
[[ -z $(event_source) ]] || fail "the event source is still registered"
# The service manager no longer knows the service (asked with the dev
# build's own copy of tarnwall-sc).
out=$(timeout 60 wine "$windev/tools/service-manager/tarnwall-sc.exe" query Tarnwall 2>&1 | tr -d '\r')
grep -q 'error 1060 ' <<<"$out" || fail "the service is still registered: $out"
said | grep -q '^Kept: tw_sync.json tarnwall.log tw_list.dat' || fail "the uninstaller did not say what it keeps: $(said)"
# Its own file goes a moment later, once it has ended.
gone() { [[ ! -e $install/uninstall.exe ]]; }
stack_wait 30 gone || fail "uninstall.exe is still there"
stack_wait 20 filters_are 0 || fail "$(filter_count) filters outlived the uninstall"
[[ -f $install/tw_sync.json && -f $install/admin-note.txt && -f $install/tw_list.dat ]] ||
  fail "the uninstaller removed data it did not install"
echo "  service deleted, programs, download and Start-menu entry removed, no filter left; settings, log and stored list stay"
sc_ready=
echo "install-e2e: all checks passed"
