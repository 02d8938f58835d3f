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
support=$(cd "$(dirname "$0")/../support" && pwd -P)
"$support/run-under-wine.sh" "$exe" "$prefix" "0 check(s) failed" || exit $?

export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd -P)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
run=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-wine.XXXXXX")
run=$(cd "$run" && pwd -P)
trap 'rm -rf "$run"' EXIT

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
