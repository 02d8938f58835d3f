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
source "$(dirname "$0")/../support/wine-stack.sh"
wine_stack_main "$0" "<Linux dev build> <Windows dev build> <Windows check build> <picture folder>" "$@"
dev=$(realpath -m "$1")
windev=$(realpath -m "$2")
wincheck=$(realpath -m "$3")
pictures=$4
service_exe=$windev/service/tarnwall-service.exe
sc_exe=$windev/tools/service-manager/tarnwall-sc.exe
check_exe=$windev/tests/windows/panel_check.exe
standin=$wincheck/tests/support/wfp-standin/fwpuclnt.dll
render=$dev/panel/tarnwall-panel-render
command -v Xvfb >/dev/null || skip "Xvfb is not installed (tools/setup-deps.sh)"
wine_stack_require_built "$service_exe" "$sc_exe" "$check_exe" "$standin"
wine_stack_require_dev "$windev"
wine_stack_begin "$dev" panel

# A display of this test's own: Xvfb picks a free number and says which.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
wine_stack_kill_at_exit+=($!)
exec 3>&-
stack_wait 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=$(cat "$work/display")
export DISPLAY=:$display

# English, whatever the host's locale: "SV" is what switches.
export LANG=C.UTF-8
unset LC_ALL
unset LANGUAGE
wine_stack_trust
wineserver -p

stack_start_server 1000 || fail "the reference server did not start"
mkdir -p "$pictures"
pictures=$(cd "$pictures" && pwd -P)
rm -f "$pictures"/panel-*.png
wine_stack_install "$service_exe" "$sc_exe" "$standin" "$check_exe"
out=$(sc create Tarnwall "$(winpath "$install/tarnwall-service.exe")") || fail "create: $out"
out=$(sc start Tarnwall) || fail "start: $out"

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
