#!/usr/bin/env bash
# Says why each skipped test did not run, after a ctest run: CTest lists the
# skipped tests but keeps what they printed only in its log. For each test
# that ctest's summary calls "(Skipped)", the lines of its output that give
# the reason (or its last line).
#
#   tools/skip-reasons.sh <ctest's output> <build dir>/Testing/Temporary/LastTest.log
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
summary=${1:?usage: tools/skip-reasons.sh <ctest output> <LastTest.log>}
log=${2:?usage: tools/skip-reasons.sh <ctest output> <LastTest.log>}
mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$summary")
((${#skipped[@]} > 0)) || exit 0
echo
echo "Why the ${#skipped[@]} skipped tests did not run:"
for name in "${skipped[@]}"; do
  # The output block of the test: from its "Output:" line to "<end of output>".
  output=$(awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Testing: " name "$" { mine = 1; next }
    mine && /^Output:/ { inside = 1; next }
    inside && /^<end of output>/ { exit }
    inside && !/^-+$/ { print }' "$log")
  reason=$(grep -iE 'skip' <<<"$output" | grep -v '^\[  SKIPPED \]' | head -n 3 || true)
  [[ -n $reason ]] || reason=$(tail -n 1 <<<"$output")
  echo "  $name:"
  while IFS= read -r line; do echo "    $line"; done <<<"$reason"
done
