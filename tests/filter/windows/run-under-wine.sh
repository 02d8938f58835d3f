#!/usr/bin/env bash
# Runs a program of the mingw-w64 cross build under Wine, in a Wine prefix of
# its own. Exit 77 (skipped) when the program or Wine is not there.
# Usage: run-under-wine.sh <program.exe> <prefix-directory>
set -uo pipefail
program="$1"
prefix="$2"
if [[ ! -f "$program" ]]; then
  echo "SKIP: $program not built (make windows-check builds it)"
  exit 77
fi
wine=$(command -v wine || command -v wine64 || true)
if [[ -z "$wine" ]]; then
  echo "SKIP: Wine is not installed"
  exit 77
fi
export WINEPREFIX="$prefix" WINEDEBUG=-all
mkdir -p "$prefix"
"$wine" "$program"
rc=$?
wineserver -k 2>/dev/null || true
exit $rc
