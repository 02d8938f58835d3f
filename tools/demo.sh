#!/usr/bin/env bash
# make demo: shows on this machine what the build can do so far, and says
# what it showed. Steps whose programs are not built yet are named as such.
#
#   tools/demo.sh <build dir>
set -euo pipefail

build=${1:?usage: tools/demo.sh <build dir>}
build=$(cd "$build" && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
shown=()

say() { printf '\n== %s\n' "$*"; }
program() { [[ -x "$build/$1" ]] && echo "$build/$1"; }

say "Build settings of this tree ($build/generated/BuildSettings.h)"
grep -E '^#define TARNWALL_(SERVER_ADDRESS|WEB_HOST|CYCLE_SECONDS)' "$build/generated/BuildSettings.h" | sed 's/^#define /  /'

if writer=$(program tests/common/log_writer); then
  say "Diagnostic log: three processes append 200 lines of 20000 bytes each to one file"
  log="$work/demo.log"
  export TARNWALL_MUTEX_DIR="$work"
  for id in 0 1 2; do "$writer" write "$log" "$id" 200 20000 & done
  wait
  lines=$(wc -l < "$log")
  whole=$(grep -cE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] tarnwall: w[0-2]:[0-9]+:(a{20000}|b{20000}|c{20000})$' "$log" || true)
  switches=$(cut -c 33-34 "$log" | uniq | wc -l)
  echo "  $lines lines written, $whole of them whole (stamp, writer, one letter only); the writer changed $switches times"
  head -n 3 "$log" | cut -c 1-60 | sed 's/^/  /; s/$/.../'
  [[ "$lines" -eq 600 && "$whole" -eq 600 ]] || { echo "  lines were lost or mixed"; exit 1; }
  shown+=("log lines of concurrent processes never mix")
else
  echo "  (tests/common/log_writer is not built)"
fi

if fixture=$(program tests/common/literal_fixture); then
  say "Protected literals: the fixture program prints its literals, its file holds none of them"
  "$fixture" | sed 's/^/  decoded: /'
  # Three letters may occur in machine code by chance; the literal scan test
  # checks short texts with their terminator, this looks at the longer ones.
  while read -r text; do
    if [[ ${#text} -ge 8 ]] && grep -qaF "$text" "$fixture"; then echo "  FOUND in the clear: $text"; exit 1; fi
  done < <("$fixture")
  echo "  none of the texts of 8 or more characters stands in the clear in $(basename "$fixture")"
  shown+=("protected literals decode at run time and are absent from the program file")
fi

if probe=$(program tests/common/host_path_probe); then
  say "Executable path of a program copied into a directory 700 characters deep"
  deep="$work/deep"
  while [[ ${#deep} -lt 700 ]]; do deep="$deep/$(printf 'd%.0s' {1..100})"; done
  mkdir -p "$deep" && cp "$probe" "$deep/probe"
  read -r units path < <("$deep/probe"; echo)
  echo "  reported $units UTF-16 units: ...${path: -60}"
  [[ "$path" == "$deep/probe" ]] || { echo "  the path came back cut"; exit 1; }
  shown+=("a program path of $units characters comes back whole")
fi

say "What this demo showed"
for s in "${shown[@]}"; do echo "  - $s"; done
echo "  The service, the filter and the panel join this demo as they are built."
