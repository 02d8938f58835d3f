#!/usr/bin/env bash
# ExecutablePath of a program whose path exceeds 600 characters comes back
# whole (GetModuleFileNameW into a growing buffer): a copy of the cross-built
# platform_check.exe is run from a directory that deep.
#
#   long-path-check.sh <platform_check.exe>     (under tests/support/run-under-wine.sh)
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
exe=${1:?usage: long-path-check.sh <platform_check.exe>}
run=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-wine.XXXXXX")
run=$(cd "$run" && pwd -P)
trap 'rm -rf "$run"' EXIT

deep="$run/deep"
while [[ ${#deep} -lt 600 ]]; do deep="$deep/$(printf 'd%.0s' {1..120})"; done
mkdir -p "$deep"
cp "$exe" "$deep/platform_check.exe"
expected="Z:${deep//\//\\}\\platform_check.exe"
got=$(wine "$deep/platform_check.exe" --print-path 2>/dev/null)
if [[ "$got" != "$expected" ]]; then
  echo "FAILED ExecutablePath of a ${#expected}-character path"
  echo "  expected: $expected"
  echo "  got:      $got"
  exit 1
fi
echo "ExecutablePath returns a ${#expected}-character path whole"
echo "long-path-check: all checks passed"
