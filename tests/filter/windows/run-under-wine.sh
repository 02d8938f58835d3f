#!/usr/bin/env bash
# Runs the cross-built wfp_records_test.exe under Wine.
#   run-under-wine.sh <wfp_records_test.exe> <Wine prefix dir>
# Exit 77 (skipped) when Wine or the program is missing.
set -uo pipefail
exe=${1:?usage: run-under-wine.sh <program.exe> <prefix dir>}
prefix=${2:?usage: run-under-wine.sh <program.exe> <prefix dir>}
command -v wine >/dev/null || { echo "SKIPPED: wine is not installed (package wine64)"; exit 77; }
[[ -f "$exe" ]] || { echo "SKIPPED: $exe is not built (make windows-check)"; exit 77; }

mkdir -p "$prefix"
# The prefix is shared with the other Wine tests (which may run at the same
# time), so the Wine server is left to end by itself.
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd -P)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
output=$(wine "$exe" 2>&1)
status=$?
echo "$output"
# A crash under Wine may still end with status 0: the summary line proves
# that every check ran.
if [[ $status -ne 0 ]] || ! tr -d '\r' <<<"$output" | grep -qx "wfp_records_test: all checks passed"; then
  echo "wfp_records_test failed under Wine (exit $status)"
  exit 1
fi
