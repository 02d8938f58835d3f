#!/usr/bin/env bash
# Prints the filters that the fwpuclnt stand-in's engine holds, one
# `filter <id> <layer> <address> <action> <session>` line each, as `nft list`
# shows the kernel's table: every filter of a live process, and of a process
# that has ended (killed, exited, or its pid taken by another process) only
# those of non-dynamic sessions, which outlive it; none of a file written
# before the engine's last restart. See README.md.
#
#   wfp-filters.sh <dir>      the folder of TARNWALL_WFP_DIR
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dir=${1:?usage: wfp-filters.sh <dir>}

generation=0
if [[ -f $dir/wfp-engine.txt ]]; then
  read -r generation _ <"$dir/wfp-engine.txt" || true
  [[ $generation =~ ^[0-9]+$ ]] || generation=0
fi
shopt -s nullglob
for file in "$dir"/wfp-*.txt; do
  read -r kind pid start _ <"$file" || continue
  [[ $kind == process && $pid =~ ^[0-9]+$ ]] || continue
  # Only a whole file counts; it is replaced by a rename, never written in place.
  content=$(<"$file")
  [[ $content == *$'\nend' ]] || continue
  written=$(sed -n 's/^engine \([0-9]*\)$/\1/p' <<<"$content")
  [[ ${written:-0} == "$generation" ]] || continue
  # Fields after the last ')' of /proc/<pid>/stat: the 3rd (state) first,
  # the 22nd (start time) 20th.
  alive=0
  if [[ $content == *$'\nstate running\n'* ]] && stat=$(cat "/proc/$pid/stat" 2>/dev/null); then
    read -r -a rest <<<"${stat##*) }"
    [[ ${#rest[@]} -gt 19 && ${rest[0]} != Z && ${rest[0]} != X && ${rest[19]} == "$start" ]] && alive=1
  fi
  if [[ $alive == 1 ]]; then
    grep '^filter ' <<<"$content" || true
  else
    static=" 0 $(sed -n 's/^session \([0-9]*\) static$/\1/p' <<<"$content" | tr '\n' ' ')"
    while read -r line; do
      [[ $static == *" ${line##* } "* ]] && echo "$line"
    done < <(grep '^filter ' <<<"$content" || true)
  fi
done
