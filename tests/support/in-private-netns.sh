#!/bin/sh
# Runs a command inside a private network namespace with only loopback, up:
# whatever the command does to the packet filter or the network stays there
# and vanishes with it. Exits 77 (ctest's skip) where no namespace can be made.
#
#   tests/support/in-private-netns.sh <command> [args...]
set -u
# --help: the opening comment above is the usage.
[ "${1-}" = --help ] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
inner='ip link set lo up && exec "$@"'
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c "$inner" sh "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- sh -c "$inner" sh "$@"
fi
echo "in-private-netns: no private network namespace can be made here; skipping $1" >&2
exit 77
