#!/usr/bin/env bash
# The house format (.clang-format) over every tracked C++ file.
#
#   tools/format.sh           formats the files in place (make format)
#   tools/format.sh --check   changes nothing; lists each file that differs
#                             and fails when any does
set -euo pipefail
# --help: the opening comment above is the usage.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
cd "$(dirname "$0")/.."
formatter=$(command -v clang-format || command -v clang-format-14 || true)
[[ -n $formatter ]] || { echo "format: clang-format is not installed (tools/setup-deps.sh)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ ${1-} == --check ]]; then
  differ=0
  for f in "${files[@]}"; do
    if ! "$formatter" --style=file "$f" | cmp -s - "$f"; then
      echo "format: $f differs from .clang-format (make format)"
      differ=$((differ + 1))
    fi
  done
  ((differ == 0)) || { echo "format: $differ of ${#files[@]} files differ"; exit 1; }
  echo "format: all ${#files[@]} files kept"
elif [[ $# -eq 0 ]]; then
  "$formatter" --style=file -i "${files[@]}"
else
  echo "format.sh: unknown argument $1" >&2
  echo "usage: tools/format.sh [--check]" >&2
  exit 2
fi
