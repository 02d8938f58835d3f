#!/bin/sh
# Runs a command inside a private network namespace with only loopback, up:
# whatever the command does to the packet filter or the network stays there
# and vanishes with it. Exits 77 (ctest's skip) where no namespace can be made.
#
#   tests/support/in-private-netns.sh <command> [args...]
set -u
# --help: the opening comment above is the usage; any other option, or no
# command, is refused.
[ "${1-}" = --help ] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
case ${1-} in
  -* | "")
    echo "in-private-netns.sh: ${1:+unknown option $1}${1:-missing command}" >&2
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
# TARNWALL_PRIVATE_NETNS tells a test program that it runs in such a namespace.
inner='ip link set lo up && TARNWALL_PRIVATE_NETNS=1 exec "$@"'
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c "$inner" sh "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- sh -c "$inner" sh "$@"
fi
echo "in-private-netns: no private network namespace can be made here; skipping $1" >&2
exit 77
