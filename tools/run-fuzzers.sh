#!/usr/bin/env bash
# Runs every libFuzzer target of a build tree (configured with clang and
# -DTARNWALL_SANITIZE=ON, as `make sanitize` does) for a bounded time each,
# starting from its seed corpus. Fails when a target finds a crash, a leak,
# undefined behaviour or a broken property, or when there is nothing to run.
#
#   tools/run-fuzzers.sh <build dir>
#   TARNWALL_FUZZ_SECONDS  seconds per target (default 60)
#
# New inputs and any crash reproducer go to <build dir>/fuzz-work/<target>/;
# the seed corpora in the source tree are only read.
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }

build=${1:?usage: tools/run-fuzzers.sh <build dir>}
seconds=${TARNWALL_FUZZ_SECONDS:-60}
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "run-fuzzers: TARNWALL_FUZZ_SECONDS must be a positive number" >&2; exit 2; }

shopt -s nullglob
manifests=("$build"/fuzzers/*.txt)
if [[ ${#manifests[@]} -eq 0 ]]; then
  echo "run-fuzzers: no fuzz targets in $build (configure with CXX=clang++ and -DTARNWALL_SANITIZE=ON)" >&2
  exit 1
fi

failed=()
for manifest in "${manifests[@]}"; do
  name=$(basename "$manifest" .txt)
  { read -r program; read -r seeds; } < "$manifest"
  [[ -x "$program" ]] || { echo "run-fuzzers: $name is not built ($program)" >&2; failed+=("$name"); continue; }
  work="$build/fuzz-work/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  echo "run-fuzzers: $name for ${seconds}s"
  # The first corpus directory receives new inputs; the seeds are read only.
  if "$program" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" > "$work/log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$work/log" | sed "s/^/run-fuzzers: $name: /" || true
  else
    echo "run-fuzzers: $name FAILED; reproducer in $work/artifacts/, log $work/log" >&2
    tail -n 40 "$work/log" >&2
    failed+=("$name")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "run-fuzzers: failed: ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzzers: ${#manifests[@]} target(s) ran clean"
