#!/usr/bin/env bash
# Runs the cross-built Windows check of the self-update under Wine.
# usage: update_wine_check.sh <check.exe> <wine prefix directory>
# Exit 77 (skipped) when Wine or the Windows build is not there.
set -u
exe="$1"
prefix="$2"
if ! command -v wine >/dev/null 2>&1; then
  echo "skipped: wine is not installed"
  exit 77
fi
if [[ ! -f "$exe" ]]; then
  echo "skipped: $exe not built (make windows-check builds it)"
  exit 77
fi
mkdir -p "$prefix"
# A prefix of our own, never the user's; no display needed.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
timeout 240 wine "$exe"
status=$?
# wineserver outlives the program; end the one of this prefix.
wineserver -k >/dev/null 2>&1 || true
exit $status
