#!/usr/bin/env bash
# Runs a panel test program in a real X session of its own: an Xvfb server
# with one 1280x800 screen, openbox managing its windows, Qt's xcb platform,
# and a limit on the program's address space, so that a window buffer that
# grows without bound ends the program as it would end the panel.
#
#   tests/panel/run-on-xvfb.sh [--memory-mib N] PROGRAM [ARGUMENTS...]
#
# N defaults to 2048; 0 sets no limit (a sanitizer's shadow memory needs
# more address space than any limit that still means something). Exits 77
# (CTest's skip code), saying why, where Xvfb or
# openbox is not installed (tools/setup-deps.sh installs both); otherwise
# with the program's exit code.
set -euo pipefail
# --help: the opening comment above is the usage.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
memory_mib=2048
if [[ ${1-} == --memory-mib ]]; then
  memory_mib=${2:?--memory-mib needs a number}
  shift 2
fi
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
[[ $memory_mib =~ ^[0-9]+$ ]] || { echo "run-on-xvfb: --memory-mib wants a whole number, not $memory_mib" >&2; exit 2; }
[[ $# -ge 1 ]] || { echo "usage: run-on-xvfb.sh [--memory-mib N] PROGRAM [ARGUMENTS...]" >&2; exit 2; }
for tool in Xvfb openbox; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (tools/setup-deps.sh installs it); the test needs a real X session"
    exit 77
  fi
done

work=$(mktemp -d)
server=
manager=
# On every way out: the window manager and the server end, the files go.
trap '[[ -z $manager ]] || kill "$manager" 2>/dev/null; [[ -z $server ]] || kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# The server picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
server=$!
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "run-on-xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/display ]] || { echo "run-on-xvfb: Xvfb named no display" >&2; exit 1; }
DISPLAY=":$(tr -d '\n' <"$work/display")"
export DISPLAY
HOME=$work openbox --sm-disable >"$work/openbox.log" 2>&1 &
manager=$!

echo "run-on-xvfb: display $DISPLAY (1280x800, openbox), address space limit $memory_mib MiB (0: none)"
set +e
(
  ((memory_mib == 0)) || ulimit -v $((memory_mib * 1024))
  QT_QPA_PLATFORM=xcb "$@"
)
status=$?
set -e
exit "$status"
