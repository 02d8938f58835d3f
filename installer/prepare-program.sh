#!/bin/sh
# prepare-program.sh <objcopy> <program.exe> <packed.exe> [<sign-in-place.sh> <arguments>...]:
# the form of a program that the installer packs: its debug sections moved
# into <packed>.debug (kept beside the build, for crash reports; the packed
# file names it), the rest stripped, then signed in place when a signing
# command follows.
set -eu
[ $# -ge 3 ] || { echo "usage: prepare-program.sh <objcopy> <program.exe> <packed.exe> [<sign command>...]" >&2; exit 2; }
objcopy=$1 program=$2 packed=$3
shift 3
debug=${packed%.exe}.debug
"$objcopy" --only-keep-debug "$program" "$debug"
"$objcopy" --strip-debug --strip-unneeded --add-gnu-debuglink="$debug" "$program" "$packed.tmp"
mv -f "$packed.tmp" "$packed"
if [ $# -gt 0 ]; then
  "$@" "$packed"
fi
