#!/usr/bin/env bash
# Runs every benchmark program of a build tree (bench/*_bench), one after the
# other, each with its own output. Usage: tools/run-benchmarks.sh <builddir>
set -euo pipefail
build="${1:?usage: $0 <builddir>}"
shopt -s nullglob
programs=("$build"/bench/*_bench)
if [[ ${#programs[@]} -eq 0 ]]; then
  echo "run-benchmarks: no benchmark programs in $build/bench" >&2
  exit 1
fi
status=0
for program in "${programs[@]}"; do
  [[ -x "$program" ]] || continue
  echo "== $(basename "$program")"
  "$program" || status=1
done
exit $status
