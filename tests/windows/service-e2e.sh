#!/usr/bin/env bash
# End to end on the Windows side, under Wine: the cross-built service,
# registered with tarnwall-sc.exe and run by Wine's service manager, against
# the reference server (the Linux development build) on loopback. TLS is
# checked by the Windows chain engine, whose "ROOT" store holds the
# development CA through this test's private mount namespace; the filters are
# those the fwpuclnt stand-in beside the program holds, read from the file it
# publishes (tests/support/wfp-standin). Run inside a private network
# namespace, under tests/support/run-under-wine.sh:
#
#   service-e2e.sh <Linux dev build> <Windows dev build> <Windows check build>
#
# The Windows dev build gives tarnwall-service.exe and tarnwall-sc.exe in the
# development configuration; the check build gives fwpuclnt.dll (the
# stand-in), platform_check.exe (which holds the log mutex on request) and
# installer_fixture.exe (an installer that records how it was started).
set -uo pipefail
source "$(dirname "$0")/../support/wine-stack.sh"
wine_stack_main "$0" "<Linux dev build> <Windows dev build> <Windows check build>" "$@"
dev=$(realpath -m "$1")
windev=$(realpath -m "$2")
wincheck=$(realpath -m "$3")
service_exe=$windev/service/tarnwall-service.exe
sc_exe=$windev/tools/service-manager/tarnwall-sc.exe
standin=$wincheck/tests/support/wfp-standin/fwpuclnt.dll
holder=$wincheck/tests/windows/platform_check.exe
installer=$wincheck/tests/windows/installer_fixture.exe
reader=$wine_stack_lib/wfp-standin/wfp-filters.sh
command -v osslsigncode >/dev/null || skip "osslsigncode is not installed (tools/setup-deps.sh)"
wine_stack_require_built "$service_exe" "$sc_exe" "$holder" "$installer"
[[ -f $standin && -x $reader ]] || skip "no fwpuclnt stand-in in $wincheck (tests/support/wfp-standin)"
wine_stack_require_dev "$windev"
wine_stack_begin "$dev" e2e

# The manager starts a service with the Wine variables of its own
# environment (the stand-in's override) and the user's registered
# environment as it was when the manager started (the stand-in's call log).
wine_stack_trust
wine reg add 'HKCU\Environment' /v TARNWALL_WFP_CALL_LOG /d "$(winpath "$work/wfp-calls.txt")" /f >/dev/null 2>&1 ||
  fail "the call log could not be named"
wineserver -k >/dev/null 2>&1
wineserver -p
wine_stack_install "$service_exe" "$sc_exe" "$standin"

filters() { "$reader" "$install"; }
filter_count() { filters | wc -l; }
# What a session holds at 10000 addresses: a block filter per layer of its
# family for each, and the permits of the service's own program on the four
# layers.
held=20004
summaries() {
  [[ -f $log ]] || return 0
  tr -d '\r' <"$log" | grep -a 'Filters: ' | cut -c 33-
}
summary_count() { summaries | wc -l; }
more_summaries_than() { (($(summary_count) > $1)); }
# The Unix process of the service, as the stand-in publishes it.
service_pid() {
  local file kind pid
  for file in "$install"/wfp-*.txt; do
    read -r kind pid _ <"$file" || continue
    [[ $kind == process && -d /proc/$pid ]] && { echo "$pid"; return; }
  done
}
# blocked <address> <layer suffix V4|V6>: both filters of the address are live.
blocked() { local f; f=$(filters); grep -q " ALE_AUTH_CONNECT_$2 $1 block " <<<"$f" && grep -q " ALE_AUTH_RECV_ACCEPT_$2 $1 block " <<<"$f"; }
family() { [[ $1 == *:* ]] && echo V6 || echo V4; }

echo "== full synchronisation of 10000 addresses"
stack_start_server 10000 || fail "the reference server did not start"
out=$(sc create Tarnwall "$(winpath "$install/tarnwall-service.exe")") || fail "create: $out"
out=$(sc qconfig Tarnwall) || fail "qconfig: $out"
expected_config="SERVICE_NAME: Tarnwall
START_TYPE: 2 AUTO_START
DISPLAY_NAME: Tarnwall Protection
DESCRIPTION: Keeps the packet filter blocking every address on the vendor's block list, in both directions.
RESET_PERIOD: 86400
FAILURE_ACTION: RESTART 5000
FAILURE_ACTION: RESTART 15000
FAILURE_ACTION: RESTART 60000
FAILURE_ACTIONS_ON_NON_CRASH: 1"
[[ $out == "$expected_config" ]] || fail "the registration: $out"
echo "  registered: automatic start, restart after 5, 15, 60 s, reset after a day, also on non-crash failures"
out=$(sc start Tarnwall) || fail "start: $out"
stack_wait 120 more_summaries_than 0 || fail "no first synchronisation within 120 s"
line=$(summaries | head -n 1)
echo "  $line"
[[ $line == "Filters: 10000 - Total: 10000 - Usable: 10000" ]] || fail "first summary: $line"
v4=$(grep -vc : "$work/seed.txt")
v6=$(grep -c : "$work/seed.txt")
f=$(filters)
for layer in CONNECT_V4 RECV_ACCEPT_V4; do
  [[ $(grep -c " ALE_AUTH_${layer} .* block " <<<"$f") -eq $v4 ]] || fail "$layer holds $(grep -c " ALE_AUTH_${layer} " <<<"$f") of $v4"
done
for layer in CONNECT_V6 RECV_ACCEPT_V6; do
  [[ $(grep -c " ALE_AUTH_${layer} .* block " <<<"$f") -eq $v6 ]] || fail "$layer holds $(grep -c " ALE_AUTH_${layer} " <<<"$f") of $v6"
done
permits=$(grep ' app permit ' <<<"$f" | awk '{ print $3 }' | sort | tr '\n' ' ')
[[ $permits == "ALE_AUTH_CONNECT_V4 ALE_AUTH_CONNECT_V6 ALE_AUTH_RECV_ACCEPT_V4 ALE_AUTH_RECV_ACCEPT_V6 " ]] ||
  fail "the service's own program is not permitted on the four layers: $permits"
echo "  the stand-in holds $(wc -l <<<"$f") filters: $v4 IPv4 and $v6 IPv6 addresses, both directions, and the"
echo "  service's own program permitted on the four layers"
# The values, not only the counts: a sample of listed addresses (none that
# the delta below removes), each on both
# layers of its family, as the stand-in prints the condition (a byte-swapped
# IPv4 value would print reversed).
# IPv6 texts in the stand-in's RFC 5952 form: eight groups without leading
# zeros, the first longest run of two or more zero groups as "::".
canonical() {
  awk -F: '!/:/ { print; next } {
    s = $0; sub(/^::/, "0::", s); sub(/::$/, "::0", s)
    n = split(s, p, ":"); g = 0
    for (i = 1; i <= n; i++) {
      if (p[i] == "" && i > 1 && i < n) { for (k = 0; k < 9 - n; k++) out[++g] = "0" }
      else if (p[i] != "") { v = p[i]; sub(/^0+/, "", v); out[++g] = (v == "" ? "0" : tolower(v)) }
    }
    best = 0; at = 0
    for (i = 1; i <= 8; i++) if (out[i] == "0") { j = i; while (j <= 8 && out[j] == "0") j++; if (j - i > best) { best = j - i; at = i }; i = j }
    text = ""
    for (i = 1; i <= 8; i++) {
      if (best >= 2 && i == at) { text = text "::"; i += best - 1; continue }
      text = text ((text == "" || text ~ /:$/) ? "" : ":") out[i]
    }
    print text }' <<<"$1"
}
sample=$(awk 'NR > 100 && (/:/ ? NR % 487 == 1 : NR % 97 == 1)' "$work/seed.txt" | while read -r a; do canonical "$a"; done)
[[ $(grep -c : <<<"$sample") -ge 10 && $(grep -vc : <<<"$sample") -ge 2 ]] || fail "the sample is short: $sample"
for a in $sample; do
  blocked "$a" "$(family "$a")" || fail "$a is not blocked both ways with its own value"
done
swapped=$(grep -v : "$work/seed.txt" | awk -F. 'NR == 7 { print $4 "." $3 "." $2 "." $1 }')
if grep -qx "$swapped" "$work/seed.txt" || grep -q " $swapped block " <<<"$f"; then
  fail "the byte-swapped value $swapped is listed or held"
fi
echo "  $(wc -w <<<"$sample") sampled addresses blocked with their own values on both layers"
[[ $(stack_client fullListRequests) -eq 1 ]] || fail "expected one full-list request"
# Transactions of at most 5000 addresses: at most 10000 filter adds between
# a begin and its commit.
calls=$(tr -d '\r' <"$work/wfp-calls.txt")
largest=$(awk '$1=="FwpmTransactionBegin0"{n=0} $1=="FwpmFilterAdd0"{n++} $1=="FwpmTransactionCommit0"{if(n>m)m=n} END{print m+0}' <<<"$calls")
commits=$(grep -c '^FwpmTransactionCommit0 .* 0x00000000' <<<"$calls")
[[ $largest -eq 10000 && $commits -ge 2 ]] || fail "transactions: $commits commits, the largest with $largest filter adds"
echo "  $commits commits, the largest with $largest filter adds (5000 addresses)"

echo "== delta: 100 removed, 100 added"
head -n 100 "$work/seed.txt" >"$work/gone.txt"
for i in $(seq 1 100); do printf '2001:db8:ffff::%x\n' "$i"; done >"$work/new.txt"
stack_admin remove-file "$work/gone.txt" >/dev/null
stack_admin add-file "$work/new.txt" >/dev/null
first_gone=$(head -n 1 "$work/gone.txt")
applied() { blocked 2001:db8:ffff::64 V6 && ! blocked "$first_gone" "$(family "$first_gone")"; }
stack_wait 60 applied || fail "the delta did not arrive"
sleep 1
f=$(filters)
[[ $(wc -l <<<"$f") -eq $held ]] || fail "after the delta the stand-in holds $(wc -l <<<"$f") filters"
while read -r a; do ! grep -q " $a block " <<<"$f" || fail "$a is still blocked"; done <"$work/gone.txt"
while read -r a; do blocked "$a" V6 || fail "$a is not blocked both ways"; done <"$work/new.txt"
[[ $(stack_client fullListRequests) -eq 1 ]] || fail "the delta was fetched as a full list"
echo "  $(summaries | tail -n 1)"

echo "== drift: the server's expected count disagrees, the next cycle rebuilds"
why=$(stack_drift_rebuild 60) || fail "$why"
[[ $(filter_count) -eq $held ]] || fail "after the rebuild the stand-in holds $(filter_count) filters"
echo "  full-list requests: $(stack_client fullListRequests); $(filter_count) filters"

# repaired_by_next_cycle <summaries before>: the summary line of the first
# cycle that began after a change shows the stand-in holding every filter
# again (the repair is that cycle's heal phase, before its synchronisation).
# The first line after the change may close a cycle under way: the second
# is the next cycle's. (A deletion from outside is seen by the next call the
# service makes, its notification comes a moment later.)
repaired_by_next_cycle() {
  stack_wait 60 more_summaries_than $(($1 + 1)) || return 1
  [[ $(filter_count) -eq $held ]]
}

echo "== a filter deleted by another process: restored within one cycle"
pid=$(service_pid)
victim=$(canonical "$(awk 'NR % 487 == 3' "$work/seed.txt" | tail -n 1)")
id=$(filters | awk -v a="$victim" '$3 == "ALE_AUTH_CONNECT_'"$(family "$victim")"'" && $4 == a { print $2; exit }')
[[ -n $pid && -n $id ]] || fail "no filter of $victim to delete"
echo "delete $id" >"$install/wfp-outside-$pid.txt"
stack_wait 20 test ! -e "$install/wfp-outside-$pid.txt" || fail "the deletion was not applied"
seen=$(summary_count)
repaired_by_next_cycle "$seen" || fail "not restored by the next cycle: $(filter_count) filters"
blocked "$victim" "$(family "$victim")" || fail "$victim is not blocked both ways again"
tr -d '\r' <"$log" | grep -aq 'Filters lost: 1, addresses: 1; restored: 1' || fail "no log line for the lost filter"
echo "  filter $id of $victim deleted from outside; restored in the next cycle"

echo "== others' changes to the product's sublayer: a permit put back at once, a foreign filter removed"
pid=$(service_pid)
permit=$(filters | awk '$3 == "ALE_AUTH_CONNECT_V4" && $4 == "app" { print $2; exit }')
[[ -n $pid && -n $permit ]] || fail "no permit of the service's own program to delete"
# A permit of the top weight for every address on the product's sublayer
# would open every listed address to every program.
printf 'delete %s\nadd ALE_AUTH_CONNECT_V4 {7d03ab64-15d8-40e9-b1b7-69f033970f98} permit - 18446744073709551615\n' \
  "$permit" >"$install/wfp-outside-$pid.txt"
stack_wait 20 test ! -e "$install/wfp-outside-$pid.txt" || fail "the changes were not applied"
logged() { tr -d '\r' <"$log" | grep -aq "$1"; }
stack_wait 20 logged 'Filter table mended: 1 objects set right' || fail "no log line for the permit put back"
[[ $(filters | grep -c ' app permit ') -eq 4 ]] || fail "the service's own program is not permitted on the four layers"
# Found by the thorough check of every twelfth cycle.
stack_wait 90 logged 'foreign filters removed: 1' || fail "the foreign permit on the sublayer was not removed"
[[ $(filter_count) -eq $held ]] || fail "after the mend the stand-in holds $(filter_count) filters"
echo "  the deleted permit was back between cycles; the foreign permit went at the thorough check"

echo "== the base filtering engine restarts: a new session, refilled within one cycle"
seen=$(summary_count)
echo 1 >"$install/wfp-engine.txt"
stack_wait 20 test "$(filter_count)" -eq 0 || fail "the restart left $(filter_count) filters"
repaired_by_next_cycle "$seen" || fail "not refilled by the next cycle: $(filter_count) filters"
[[ $(service_pid) == "$pid" ]] || fail "the service process changed"
tr -d '\r' <"$log" | grep -aq 'Filter session lost' || fail "no log line for the lost session"
for a in $sample; do blocked "$a" "$(family "$a")" || fail "$a is not blocked after the restart"; done
echo "  engine restarted; the same process holds all $held filters again in a new session"

echo "== self-update: installers checked by WinVerifyTrust, only a signed one started"
cp "$installer" "$work/unsigned.exe"
osslsigncode sign -certs "$tls/signer.pem" -key "$tls/signer.key" -h sha256 \
  -in "$work/unsigned.exe" -out "$work/signed.exe" >/dev/null || fail "osslsigncode cannot sign"
cp "$work/signed.exe" "$work/altered.exe"
printf 'X' | dd of="$work/altered.exe" bs=1 seek=2048 conv=notrunc status=none
# Signed validly, by a code signer of the same trusted CA that the service
# does not list. (Wine's WinVerifyTrust would pass it, and would pass one of
# an untrusted CA too: under Wine only the signer check refuses them.)
osslsigncode sign -certs "$tls/other-signer.pem" -key "$tls/other-signer.key" -h sha256 \
  -in "$work/unsigned.exe" -out "$work/other-signer.exe" >/dev/null || fail "osslsigncode cannot sign for the other signer"
downloads() { stack_client downloads; }
downloads_above() { (($(downloads) > $1)); }
for bad in unsigned altered other-signer; do
  seen=$(downloads)
  stack_admin release 9.9.9 "$work/$bad.exe" >/dev/null || fail "cannot publish the $bad installer"
  # Two downloads: the first was checked and deleted, since it came again.
  stack_wait 60 downloads_above $((seen + 1)) || fail "the $bad installer was not fetched again"
  stack_wait 10 bash -c "[[ ! -e '$install/TarnwallUpdate.exe' && ! -e '$install/TarnwallUpdate.tmp' ]]" ||
    fail "the $bad installer was kept"
  [[ ! -e $install/installer-ran.txt ]] || fail "the $bad installer ran: $(cat "$install/installer-ran.txt")"
  echo "  $bad: downloaded $(($(downloads) - seen)) times, deleted each time, never started"
done
stack_admin release 9.9.9 "$work/signed.exe" >/dev/null || fail "cannot publish the signed installer"
stack_wait 60 test -s "$install/installer-ran.txt" || fail "the signed installer was not started"
expected="\"$(winpath "$install/TarnwallUpdate.exe")\" /verysilent /norestart /forcenocloseapplications /suppressmsgboxes"
started=$(head -n 1 "$install/installer-ran.txt")
[[ $started == "$expected" ]] || fail "the installer was started as: $started"
echo "  signed: started as $started"
# An older release ends the updates.
stack_admin release 0.0.1 "$work/unsigned.exe" >/dev/null

echo "== the log: beside the program, written under the named mutex"
count=$(summary_count)
[[ $count -ge 3 ]] || fail "only $count summary lines in $log"
rm -f "$work/held"
wine "$holder" --hold-log-mutex 9000 "$(winpath "$work/held")" >/dev/null 2>&1 &
holding=$!
stack_wait 20 test -f "$work/held" || fail "the log mutex was not taken"
held_at=$(summary_count)
sleep 7
during=$(summary_count)
wait "$holding"
stack_wait 15 more_summaries_than "$during" || fail "no line after the mutex was released"
[[ $during -eq $held_at ]] || fail "the service wrote $((during - held_at)) lines while another program held the log mutex"
echo "  $during lines while the mutex was held by another program, $(summary_count) after its release"

echo "== stop: STOPPED at once, the process ends, its filters go with it"
pid=$(service_pid)
[[ -n $pid ]] || fail "no live service process in the stand-in's files"
if ! out=$(sc stop Tarnwall); then
  # Wine's dispatcher can return, and the process end, before the reply to
  # the stop went back to the manager, whose ControlService then fails with
  # ERROR_BROKEN_PIPE; the record it keeps must still read STOPPED at once.
  grep -q 'error 109 ' <<<"$out" || fail "stop refused: $out"
  out=$(sc query Tarnwall)
  echo "  (the stop's reply was lost with the ending process, error 109; the manager's record:)"
fi
grep -qx 'STATE: 1 STOPPED' <<<"$out" || fail "stop reported: $out"
stack_wait 20 test ! -d "/proc/$pid" || fail "the service process $pid did not end"
[[ $(filter_count) -eq 0 ]] || fail "$(filter_count) filters outlived the service"
echo "  stopped; process $pid gone; no filter left"

echo "== a killed service process takes its filters with it"
before=$(summary_count)
out=$(sc start Tarnwall) || fail "second start: $out"
stack_wait 120 more_summaries_than "$before" || fail "no synchronisation after the second start"
stack_wait 30 test "$(filter_count)" -eq $held || fail "the second start holds $(filter_count) filters"
pid=$(service_pid)
[[ -n $pid ]] || fail "no live service process after the second start"
kill -9 "$pid"
stack_wait 20 test ! -d "/proc/$pid" || fail "the killed process $pid is still there"
[[ $(filter_count) -eq 0 ]] || fail "$(filter_count) filters outlived the killed process"
echo "  process $pid killed; no filter left"
errors=$(tr -d '\r' <"$log" | grep -a -E 'Sync error|Update err' || true)
[[ -z $errors ]] || fail "errors in the service log: $errors"
echo "service-e2e: all checks passed"
