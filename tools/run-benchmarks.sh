#!/usr/bin/env bash
# Runs every benchmark program of a build tree (tarnwall_benchmark) and keeps
# each one's results as JSON beside its listing. Every line a program prints
# in the form
#   goal: <what> | <figure> | <goal> | <met or not>
# is collected, and the table of all of them closes the run; so is every line
#   figure: <what> | <figure>
# of a measurement that has no goal (listed before the goals).
#
#   tools/run-benchmarks.sh <build dir> [extra Google Benchmark options]
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }

build=${1:?usage: tools/run-benchmarks.sh <build dir> [benchmark options]}
shift
shopt -s nullglob
listings=("$build"/benchmarks/*.txt)
if [[ ${#listings[@]} -eq 0 ]]; then
  echo "run-benchmarks: no benchmarks in $build (configure with -DTARNWALL_BUILD_BENCH=ON)" >&2
  exit 1
fi
goals="$build/benchmarks/goals.out"
figures="$build/benchmarks/figures.out"
: > "$goals"
: > "$figures"
failed=0
for listing in "${listings[@]}"; do
  name=$(basename "$listing" .txt)
  read -r program < "$listing"
  echo "== $name"
  # The program's own output stays on the terminal; its goal rows are kept.
  if ! "$program" --benchmark_out="$build/benchmarks/$name.json" --benchmark_out_format=json "$@" |
      tee >(grep '^goal: ' >> "$goals") >(grep '^figure: ' >> "$figures"); then
    echo "run-benchmarks: $name failed" >&2
    failed=1
  fi
done
# Let the last tee's reader finish writing.
sleep 0.2

if [[ -s "$figures" ]]; then
  echo
  echo "== figures"
  sed -e 's/^figure: /- /' "$figures"
fi

echo
echo "== goals"
if [[ ! -s "$goals" ]]; then
  echo "(no goal rows were printed)"
else
  {
    echo "What|Figure|Goal|Met"
    sed -e 's/^goal: //' -e 's/ *| */|/g' "$goals"
  } | awk -F'|' '
    { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } rows = NR }
    END {
      for (r = 1; r <= rows; r++) {
        line = ""
        for (i = 1; i <= 4; i++) line = line sprintf("%s%-*s", i > 1 ? " | " : "", width[i], cell[r, i])
        print line
        if (r == 1) { rule = ""; for (i = 1; i <= 4; i++) rule = rule (i > 1 ? "-+-" : "") sprintf("%*s", width[i], "") ; gsub(/ /, "-", rule); print rule }
      }
    }'
fi
exit "$failed"
