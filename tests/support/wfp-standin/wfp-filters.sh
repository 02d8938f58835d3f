#!/usr/bin/env bash
# Prints the filters that the fwpuclnt stand-in holds for live processes, one
# `filter <id> <layer> <address> <action> <session>` line each, as `nft list`
# shows the kernel's table: a file whose process has ended (killed, exited,
# or its pid taken by another process) holds none. See README.md.
#
#   wfp-filters.sh <dir>      the folder of TARNWALL_WFP_DIR
set -euo pipefail
dir=${1:?usage: wfp-filters.sh <dir>}

shopt -s nullglob
for file in "$dir"/wfp-*.txt; do
  read -r kind pid start _ <"$file" || continue
  [[ $kind == process && $pid =~ ^[0-9]+$ ]] || continue
  # Fields after the last ')' of /proc/<pid>/stat: the 3rd (state) first,
  # the 22nd (start time) 20th.
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
  read -r -a rest <<<"${stat##*) }"
  [[ ${#rest[@]} -gt 19 && ${rest[0]} != Z && ${rest[0]} != X && ${rest[19]} == "$start" ]] || continue
  # Only a whole file counts; it is replaced by a rename, never written in place.
  content=$(<"$file")
  [[ $content == *$'\nend' ]] || continue
  grep '^filter ' <<<"$content" || true
done
