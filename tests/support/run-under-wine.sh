#!/usr/bin/env bash
# The one runner of every Wine test: a cross-built check program, or a script
# that drives Wine itself.
#
#   run-under-wine.sh --template <dir> [--fresh] [--attempts <n>] <program.exe|script> [args...]
#
# A test passes only when it exits 0 AND its last line of output reads
# "<name>: all checks passed", <name> being the program's or script's file
# name without extension: under Wine a program that crashed, or a script
# whose Wine call died, may still end with status 0, but never prints that.
# The checks of tests/windows/Check.h print it; scripts print it last.
#
# Wine's state (a prefix, some 700 MB) is made once per build tree, in
# <dir>, and never used itself: each test runs on a copy of its own, which
# goes when the test ends, so the tests cannot disturb one another and the
# tree keeps one prefix. With --fresh the test's prefix is made anew instead
# (for a test whose set-up Wine must see when it makes a prefix, as the
# certificate store). A script finds WINEPREFIX, WINEDEBUG and
# WINEDLLOVERRIDES set and may add to the overrides.
# --attempts n: a failed run is tried again, up to n runs in all, for the
# tests that Wine itself now and then loses a process or its output on a
# loaded machine; a fault of ours fails every attempt. Every attempt's
# output is kept in the log.
# Exit 77 (CTest's skip) when Wine or the program is missing.
set -uo pipefail
# --help: the opening comment above is the usage.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
usage() {
  echo "usage: run-under-wine.sh --template <dir> [--fresh] [--attempts <n>] <program.exe|script> [args...]" >&2
  exit 2
}
template="" fresh=0 attempts=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --template) template=${2:-}; shift 2 ;;
    --fresh) fresh=1; shift ;;
    --attempts) attempts=${2:-}; shift 2 ;;
    --) shift; break ;;
    -*) echo "run-under-wine.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[[ -n $template && $# -ge 1 && $attempts =~ ^[1-9][0-9]*$ ]] || usage
target=$1
shift
command -v wine >/dev/null || { echo "SKIPPED: Wine is not installed (packages wine, wine64: tools/setup-deps.sh)"; exit 77; }
[[ -f $target ]] || { echo "SKIPPED: $target is not built (make windows-check builds it)"; exit 77; }
# A script's own programs are its arguments that name cross-built files.
for argument in "$@"; do
  if [[ $argument == *.exe || $argument == *.dll ]] && [[ ! -f $argument ]]; then
    echo "SKIPPED: $argument is not built (make windows-check builds it)"
    exit 77
  fi
done

name=$(basename "$target")
name=${name%.*}
# No Mono or Gecko installer prompts, no debug chatter, no display needed; a
# caller's own overrides (fwpuclnt=n for the WFP stand-in) are kept.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$(dirname "$template")"
template=$(cd "$(dirname "$template")" && pwd -P)/$(basename "$template")
runs=$template.runs
mkdir -p "$runs"
# Copies left by a run that was killed go first: each is named after the
# process that made it.
for left in "$runs"/*; do
  [[ -d $left ]] || continue
  pid=${left##*.}
  [[ $pid =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null && rm -rf "$left"
done
if ((!fresh)); then
  # Made once, by whichever test comes first; the others wait for it.
  exec 9>"$template.lock"
  flock 9
  if [[ ! -f $template/.made ]]; then
    rm -rf "$template"
    mkdir -p "$template"
    echo "run-under-wine: making the Wine prefix of this build tree once ($template)"
    WINEPREFIX=$template wineboot --init >/dev/null 2>&1
    WINEPREFIX=$template wineserver -w
    touch "$template/.made"
  fi
  flock -u 9
  exec 9>&-
fi
export WINEPREFIX=$runs/$name.$$
output=$(mktemp "${TMPDIR:-/tmp}/tarnwall-wine-output.XXXXXX")
# The test's Wine server ends with its prefix.
trap 'timeout 30 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX" "$output"' EXIT
if ((fresh)); then
  mkdir -p "$WINEPREFIX"
else
  cp -a --reflink=auto "$template" "$WINEPREFIX"
  rm -f "$WINEPREFIX/.made"
fi

run_once() {
  # Output goes through a file, never a pipe: processes that Wine starts for
  # the program inherit its streams and would hold a pipe open.
  if [[ $target == *.exe ]]; then
    timeout 600 wine "$target" "$@" >"$output" 2>&1
  else
    timeout 1200 "$target" "$@" >"$output" 2>&1
  fi
}

for ((attempt = 1; attempt <= attempts; attempt++)); do
  run_once "$@"
  status=$?
  tr -d '\r' <"$output"
  [[ $status == 77 ]] && exit 77
  last=$(tr -d '\r' <"$output" | grep -v '^[[:space:]]*$' | tail -n 1)
  if [[ $status == 0 && $last == "$name: all checks passed" ]]; then
    exit 0
  fi
  if [[ $status == 0 ]]; then
    echo "$name: exit status 0 without its summary line: failed"
  else
    echo "$name: failed under Wine (exit $status)"
  fi
  [[ $attempt -lt $attempts ]] && echo "--- attempt $attempt of $attempts failed; once more"
done
exit 1
