#!/usr/bin/env bash
# The cross-built control panel under Wine, on Qt's Windows platform plugin
# with a display (Xvfb): panel_check.exe drives the real window against the
# cross-built service, registered with tarnwall-sc.exe and run by Wine's
# service manager, and against the reference server, whose certificate the
# Windows chain engine judges (the development CA is in Wine's "ROOT" store
# through this test's private mount namespace). Then the Linux panel renders
# the same window offscreen, so the pictures of both systems lie side by
# side. Run inside a private network namespace, under
# tests/support/run-under-wine.sh:
#
#   panel-check.sh <Linux dev build> <Windows dev build> <Windows check build> <picture folder>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
source "$here/wine-trust.sh"
wine_private_mounts "$here/$(basename "$0")" "$@"
usage="usage: panel-check.sh <Linux dev build> <Windows dev build> <Windows check build> <picture folder>"
dev=$(realpath "${1:?$usage}")
windev=$(realpath "${2:?$usage}")
wincheck=$(realpath "${3:?$usage}")
pictures=${4:?$usage}
skip() { echo "SKIPPED: $*"; exit 77; }
service_exe=$windev/service/tarnwall-service.exe
sc_exe=$windev/tools/service-manager/tarnwall-sc.exe
check_exe=$windev/tests/windows/panel_check.exe
standin=$wincheck/tests/support/wfp-standin/fwpuclnt.dll
render=$dev/panel/tarnwall-panel-render
command -v Xvfb >/dev/null || skip "Xvfb is not installed (tools/setup-deps.sh)"
for f in "$service_exe" "$sc_exe" "$check_exe" "$standin"; do [[ -f $f ]] || skip "$f is not built (make windows-check)"; done
grep -q 'TARNWALL_SERVER_ADDRESS "https://localhost:8443"' "$windev/generated/BuildSettings.h" ||
  skip "$windev is not the development configuration (make windows-check)"

source "$here/../../tools/lib/stack.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-wine-panel.XXXXXX")
cleanup() {
  if [[ -n ${sc_ready:-} ]]; then
    sc stop Tarnwall >/dev/null 2>&1
    sc delete Tarnwall >/dev/null 2>&1
  fi
  stack_stop
  wineserver -k >/dev/null 2>&1
  [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
stack_init "$dev" "$work" >/dev/null || skip "no Linux development build at $dev (make dev-build)"
install=$work/install
fail() {
  echo "FAILED: $*"
  echo "--- service manager"
  sc query Tarnwall 2>&1 | head -n 12
  exit 1
}
sc() {
  timeout 120 wine "$install/tarnwall-sc.exe" "$@" >"$work/sc.txt" 2>&1
  local rc=$?
  tr -d '\r' <"$work/sc.txt"
  return $rc
}

# A display of this test's own: Xvfb picks a free number and says which.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
stack_wait 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=$(cat "$work/display")
export DISPLAY=:$display

tls=${STACK_TLS:-$work/tls}
wine_trust_ca "$tls/ca.pem"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;fwpuclnt=n"
# English, whatever the host's locale: "SV" is what switches.
export LANG=C.UTF-8
unset LC_ALL
unset LANGUAGE
wineserver -k >/dev/null 2>&1
wineserver -p

stack_start_server 1000 || fail "the reference server did not start"
mkdir -p "$install" "$pictures"
pictures=$(cd "$pictures" && pwd -P)
rm -f "$pictures"/panel-*.png
cp "$service_exe" "$sc_exe" "$standin" "$check_exe" "$install/"
printf '{"stats": true}\n' >"$install/tw_sync.json"
sc delete Tarnwall >/dev/null 2>&1  # a left-over of an interrupted run, if any
sc_ready=1
out=$(sc create Tarnwall "Z:${install//\//\\}\\tarnwall-service.exe") || fail "create: $out"
out=$(sc start Tarnwall) || fail "start: $out"

winpath() { echo "Z:${1//\//\\}"; }
timeout 600 wine "$install/panel_check.exe" "$(winpath "$pictures")" "$(winpath "$work/stats-en.html")" \
  "$(winpath "$work/stats-sv.html")" >"$work/panel.txt" 2>&1
status=$?
tr -d '\r' <"$work/panel.txt"
last=$(tr -d '\r' <"$work/panel.txt" | grep -v '^[[:space:]]*$' | tail -n 1)
[[ $status == 0 && $last == "panel_check: all checks passed" ]] || fail "panel_check under Wine (exit $status)"

echo "== the Linux panel, offscreen, for comparison"
for language in en sv; do
  locale=en_US
  [[ $language == sv ]] && locale=sv_SE
  env -u DISPLAY QT_QPA_PLATFORM=offscreen LANGUAGE=$locale \
    "$render" "$pictures/panel-linux-$language.png" 3000 >"$work/render.txt" 2>&1 ||
    fail "the Linux panel did not render: $(cat "$work/render.txt")"
done
echo "== pictures"
for language in en sv; do
  echo "  $language: Windows (Wine) $pictures/panel-wine-$language.png"
  echo "      Linux          $pictures/panel-linux-$language.png"
done
echo "panel-check: all checks passed"
