#!/usr/bin/env bash
# Runs the cross-built platform_check.exe under Wine, then a copy of it from a
# directory deep enough that its path exceeds 600 characters, which must come
# back whole from ExecutablePath (GetModuleFileNameW into a growing buffer).
#
#   run-under-wine.sh <platform_check.exe> <Wine prefix dir>
# Exit 77 (skipped) when Wine or the program is missing.
set -euo pipefail

exe=${1:?usage: run-under-wine.sh <platform_check.exe> <prefix dir>}
prefix=${2:?usage: run-under-wine.sh <platform_check.exe> <prefix dir>}
command -v wine >/dev/null || { echo "SKIPPED: wine is not installed (package wine64)"; exit 77; }
[[ -f "$exe" ]] || { echo "SKIPPED: $exe is not built (make windows-check)"; exit 77; }

mkdir -p "$prefix"
# The prefix (some 700 MB once set up by the first run) is kept beside the
# cross build and shared by every build tree that runs this test; the files
# of one run are its own. No Mono or Gecko installer prompts, no chatter.
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd -P)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
run=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-wine.XXXXXX")
run=$(cd "$run" && pwd -P)
trap 'rm -rf "$run"' EXIT

status=0
wine "$exe" > "$run/checks.txt" 2>&1 || status=$?
cat "$run/checks.txt"
# A crash under Wine may still end with status 0: the summary line is what
# proves that every check ran.
if [[ $status -ne 0 ]] || ! tr -d '\r' < "$run/checks.txt" | grep -qx "0 check(s) failed"; then
  echo "platform_check failed under Wine (exit $status)"
  exit 1
fi

deep="$run/deep"
while [[ ${#deep} -lt 600 ]]; do deep="$deep/$(printf 'd%.0s' {1..120})"; done
mkdir -p "$deep"
cp "$exe" "$deep/platform_check.exe"
expected="Z:${deep//\//\\}\\platform_check.exe"
got=$(wine "$deep/platform_check.exe" --print-path 2>/dev/null || true)
if [[ "$got" != "$expected" ]]; then
  echo "FAIL ExecutablePath of a ${#expected}-character path"
  echo "  expected: $expected"
  echo "  got:      $got"
  exit 1
fi
echo "ok   ExecutablePath returns a ${#expected}-character path whole"
