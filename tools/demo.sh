#!/usr/bin/env bash
# make demo: the main job, end to end, on this machine and without touching it.
#
# In a private network namespace: the reference API server with a block list
# of a few thousand documentation-range addresses; the protection service
# registered and started under the host service manager; its first
# synchronisation into nftables; changes made through the server's admin
# interface arriving in the next cycle; the control panel showing the
# service (a window on a display, else a PNG); then everything stopped.
#
#   tools/demo.sh <dev build dir> [output dir]
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd -P)
dev=$(cd "${1:?usage: tools/demo.sh <dev build dir> [output dir]}" && pwd -P)
out=$(mkdir -p "${2:-$dev/demo}" && cd "${2:-$dev/demo}" && pwd -P)

# Everything below runs in a namespace of its own: the service's nftables
# table and the server's ports exist only there and vanish with it.
if [[ -z "${TARNWALL_DEMO_INSIDE:-}" ]]; then
  export TARNWALL_DEMO_INSIDE=1
  status=0
  "$here/../tests/support/in-private-netns.sh" bash "$0" "$dev" "$out" || status=$?
  if [[ $status -eq 77 ]]; then
    echo "demo: this machine cannot make a private network namespace (unshare), so the"
    echo "demo cannot run without touching the machine's own packet filter; nothing was done."
  fi
  exit "$status"
fi

source "$here/lib/stack.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-demo.XXXXXX")
trap 'stack_stop; rm -rf "$work"' EXIT
shown=()
say() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }
sets() {
  for s in blocked4 blocked6; do printf '%-9s %6s elements\n' "$s" "$(stack_set_elements "$s")"; done
}

stack_init "$dev" "$work"

say "Build settings of the development programs"
grep -E '^#define TARNWALL_(SERVER_ADDRESS|WEB_HOST|CYCLE_SECONDS)' "$dev/generated/BuildSettings.h" |
  sed 's/^#define //' | indent

say "Reference API server on https://localhost:8443 with 3000 documentation-range addresses"
stack_start_server 3000
stack_state | indent
head -n 3 "$work/seed.txt" | sed 's/^/   seed: /'

say "The protection service registered and started under the host service manager"
stack_install_service | indent
stack_start_service | indent

say "First synchronisation (summary line of the service's log)"
line=$(stack_next_summary 0 60) || { echo "   no synchronisation within 60 s"; cat "$STACK_LOG" 2>/dev/null; exit 1; }
echo "   $line"
stack_query | grep -E 'STATE|PID' | indent
echo "   Filter table inet tarnwall:"
sets | indent
nft -t list table inet tarnwall | indent
shown+=("the first synchronisation blocked all 3000 listed addresses, both directions, in nftables sets")

say "Changes through the admin interface: 3 added, 2 removed"
added=(2001:db8:feed::1 2001:db8:feed::2 2001:db8:feed::3)
stack_admin add "${added[@]}" | indent
mapfile -t removed < <(sed -n '1p;2p' "$work/seed.txt")
stack_admin remove "${removed[@]}" | indent
before=$(stack_summary_count)
arrived() { stack_blocks output 2001:db8:feed::3; }
stack_wait 30 arrived || { echo "   the changes did not arrive"; exit 1; }
line=$(stack_next_summary "$before" 30) || true
echo "   next cycle: $line"
for a in "${added[@]}" "${removed[@]}"; do
  if stack_blocks output "$a"; then echo "   $a blocked"; else echo "   $a not blocked"; fi
done
sets | indent
full=$(stack_state | tr -d ' \n' | grep -o '"fullListRequests":[0-9]*' | cut -d: -f2)
echo "   block-list requests for the whole list so far: $full (the first one only)"
shown+=("three additions and two removals arrived in the next cycle as a delta, not a full list")

# rejected <what>: after the server counted two downloads of an installer the
# service must refuse. The server counts a download when it sends it, before
# the service has checked it, so the service's own evidence comes first: the
# summary line of a cycle that ended after that count (a cycle's update phase
# runs before its synchronisation). The installer file exists while a cycle
# checks it; one that was kept never goes away again, one that was deleted is
# absent between cycles, so its absence is waited for, not sampled once.
rejected() {
  local lines
  lines=$(stack_summary_count)
  stack_next_summary "$lines" 30 >/dev/null || { echo "   no cycle ended after the download"; exit 1; }
  if [[ -e "$work/installer-ran.txt" ]]; then echo "   $1 ran"; exit 1; fi
  stack_wait 30 test ! -e "$STACK_INSTALL/TarnwallUpdate.exe" || { echo "   $1 was kept"; exit 1; }
}

say "Self-update: a release whose installer was altered after signing"
stack_make_installer "$work/setup-2.1.15.bin" "$work/installer-ran.txt" signer 2.1.15
cp "$work/setup-2.1.15.bin" "$work/setup-2.1.15-altered.bin"
printf 'X' | dd of="$work/setup-2.1.15-altered.bin" bs=1 seek=20 conv=notrunc status=none
stack_admin release 2.1.15 "$work/setup-2.1.15-altered.bin" >/dev/null
downloads() { stack_state | tr -d ' \n' | grep -o '"downloads":[0-9]*' | cut -d: -f2; }
downloaded_twice() { (($(downloads) >= 2)); }
stack_wait 30 downloaded_twice || { echo "   the service did not download the installer"; exit 1; }
rejected "the altered installer"
echo "   downloaded $(downloads) times (once a cycle), each time the signature check failed:"
echo "   deleted, never started"
shown+=("an installer altered after signing was downloaded, failed its check, was deleted and never ran")

say "Self-update: release 2.1.16, signed by another code-signing certificate of the same CA"
stack_make_installer "$work/setup-2.1.16.bin" "$work/installer-ran.txt" other-signer 2.1.16
seen=$(downloads)
stack_admin release 2.1.16 "$work/setup-2.1.16.bin" >/dev/null
downloaded_again() { (($(downloads) >= seen + 2)); }
stack_wait 30 downloaded_again || { echo "   the service did not download the installer"; exit 1; }
rejected "the other signer's installer"
echo "   a valid signature chaining to the trusted CA, but not the vendor's key: deleted, never started"
shown+=("an installer signed by another code-signing certificate of the trusted CA was deleted and never ran")

say "Self-update: release 2.1.17, signed with the development code-signing certificate"
stack_make_installer "$work/setup-2.1.17.bin" "$work/installer-ran.txt" signer 2.1.17
stack_admin release 2.1.17 "$work/setup-2.1.17.bin" >/dev/null
ran() { [[ -s "$work/installer-ran.txt" ]]; }
if stack_wait 30 ran; then
  echo "   the service started the installer with: $(head -n 1 "$work/installer-ran.txt")"
  # shellcheck disable=SC2012 # a listing for people to read
  ls -l "$STACK_INSTALL" | sed 1d | indent
  shown+=("a newer signed release was downloaded, checked and started with its four silent switches")
else
  echo "   the signed installer did not run"; cat "$STACK_LOG"; exit 1
fi

say "Control panel"
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
panel_png="$out/panel-window.png"
if [[ -n "${DISPLAY:-}" ]] && [[ -x "$dev/panel/tarnwall-panel" ]]; then
  echo "   showing the panel window on $DISPLAY for 15 seconds"
  timeout 15 "$dev/panel/tarnwall-panel" || true
  shown+=("the panel window on the display")
fi
if QT_QPA_PLATFORM=offscreen "$dev/panel/tarnwall-panel-render" "$panel_png" 3000 | indent; then
  echo "   the window as it shows the running service: $panel_png"
  shown+=("the panel rendered with the service active: $panel_png")
fi

# The whole log, so the refusals told above can be read in it too; a run of
# the same summary line (one a cycle with stats on) is shown once, with its count.
say "The service's log ($STACK_LOG)"
awk '{ text = substr($0, 23) }
     text == last { repeats++; next }
     { if (repeats) print "    (the same " repeats " more times)"; repeats = 0; last = text; print }
     END { if (repeats) print "    (the same " repeats " more times)" }' "$STACK_LOG" | indent

say "The panel in Swedish switches the service off: a click on the toggle, as administrator"
pid=$(stack_query | sed -n 's/^PID: //p')
LANGUAGE=sv_SE QT_QPA_PLATFORM=offscreen "$dev/panel/tarnwall-panel-render" \
    "$out/panel-window-sv.png" 3000 "$out/panel-window-sv-stopped.png" | indent
echo "   before the click: $out/panel-window-sv.png"
echo "   after the click:  $out/panel-window-sv-stopped.png"
stack_query | grep STATE | indent
stack_wait 10 bash -c "! kill -0 $pid" && echo "   the service process $pid has ended"
if stack_table_exists; then echo "   the filter table is still there"; exit 1; fi
echo "   the filter table went with the service's session"
stack_query | grep -q 'STATE: 1 STOPPED' || { echo "   the service did not stop"; exit 1; }
shown+=("the panel's toggle stopped the service; its filter table went with it")
stack_stop
shown+=("everything stopped, nothing left behind (the namespace goes with the demo)")

say "What the demo showed"
for s in "${shown[@]}"; do echo "   - $s"; done
