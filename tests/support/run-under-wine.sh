#!/usr/bin/env bash
# Runs a cross-built check program under Wine and passes when it printed its
# summary line: a crash under Wine may still end with status 0, so the line
# is what proves that every check ran.
#
#   run-under-wine.sh <program.exe> <Wine prefix dir> <summary line> [args...]
# Exit 77 (skipped) when Wine or the program is missing.
set -uo pipefail
exe=${1:?usage: run-under-wine.sh <program.exe> <prefix dir> <summary line> [args...]}
prefix=${2:?usage: run-under-wine.sh <program.exe> <prefix dir> <summary line> [args...]}
summary=${3:?usage: run-under-wine.sh <program.exe> <prefix dir> <summary line> [args...]}
shift 3
command -v wine >/dev/null || { echo "SKIPPED: wine is not installed (package wine64)"; exit 77; }
[[ -f "$exe" ]] || { echo "SKIPPED: $exe is not built (make windows-check)"; exit 77; }

mkdir -p "$prefix"
# The prefix (some 700 MB once set up) is kept beside the cross build and
# shared by the Wine tests, which take it one at a time; the Wine server is
# left to end by itself. No Mono or Gecko installer prompts, no chatter; a
# caller's own overrides (fwpuclnt=n for the WFP stand-in) are kept.
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd -P)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
output=$(wine "$exe" "$@" 2>&1)
status=$?
echo "$output"
if [[ $status -ne 0 ]] || ! tr -d '\r' <<<"$output" | grep -qxF "$summary"; then
  echo "$(basename "$exe") failed under Wine (exit $status)"
  exit 1
fi
