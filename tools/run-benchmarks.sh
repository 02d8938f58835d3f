#!/usr/bin/env bash
# Runs every benchmark program of a build tree (tarnwall_benchmark) and keeps
# each one's results as JSON beside its listing.
#
#   tools/run-benchmarks.sh <build dir> [extra Google Benchmark options]
set -euo pipefail

build=${1:?usage: tools/run-benchmarks.sh <build dir> [benchmark options]}
shift
shopt -s nullglob
listings=("$build"/benchmarks/*.txt)
if [[ ${#listings[@]} -eq 0 ]]; then
  echo "run-benchmarks: no benchmarks in $build (configure with -DTARNWALL_BUILD_BENCH=ON)" >&2
  exit 1
fi
for listing in "${listings[@]}"; do
  name=$(basename "$listing" .txt)
  read -r program < "$listing"
  echo "== $name"
  "$program" --benchmark_out="$build/benchmarks/$name.json" --benchmark_out_format=json "$@"
done
