#!/usr/bin/env bash
# The real service under a memory limit of 512 MiB (a cgroup of its own),
# started by the host service manager inside a private network namespace
# against the reference server that lists 3,000 addresses, all of them on
# loopback here. The server then lists a few million addresses more and asks
# for the whole list (its expected count off by one until the service has
# asked); meanwhile every held address is probed with a UDP datagram, sweep
# after sweep, from outside the group: a datagram that arrives is an address
# open. Then the large list is taken back, and deltas of tiny texts that are
# no address arrive (1,500,000 each).
#
# Prints the group's peak and what it was made of (the service's anonymous
# memory against the kernel memory charged to its group, the packet filter's
# elements among it), the service's own peak resident size, the group's OOM
# kills, the service's restarts, the sweeps that found an address open, and
# the service's log lines other than the summary. Before the service starts,
# the same addresses are loaded into sets of the backend's size by `nft -f`
# from inside the group, which shows the kernel memory the elements alone
# are charged. Fails when the service was killed or restarted, a held address
# was ever open, or the junk took the service above 100 MB.
#
#   bench/memory-limit.sh <development build dir> [IPv4 of the list (2700000)] [IPv6 (300000)]
#                         [junk deltas (3)] [junk texts per delta (1500000)]
#
# Needs root (a cgroup and a network namespace) and python3 for the probe;
# exits 77 where it cannot run.
set -euo pipefail

build=${1:?usage: bench/memory-limit.sh <development build dir> [IPv4] [IPv6] [junk deltas] [junk per delta]}
delta4=${2:-2700000}
delta6=${3:-300000}
junk=${4:-3}
junk_texts=${5:-1500000}
here=$(cd "$(dirname "$0")" && pwd -P)
if [[ -z "${TW_MEMORY_LIMIT_INSIDE:-}" ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "memory-limit: needs root; skipping"; exit 77; }
  export TW_MEMORY_LIMIT_INSIDE=1
  exec "$here/../tests/support/in-private-netns.sh" "$0" "$@"
fi

# shellcheck source=../tools/lib/stack.sh
source "$here/../tools/lib/stack.sh"
stack_skip_unless_ready "$build" memory-limit
command -v python3 >/dev/null || { echo "memory-limit: no python3 for the probe; skipping"; exit 77; }
work=$(mktemp -d /tmp/tw-memory-limit.XXXXXX)
group=
cleanup() {
  [[ -n ${sampler:-} ]] && kill "$sampler" 2>/dev/null
  [[ -n ${prober:-} ]] && kill "$prober" 2>/dev/null
  stack_stop
  if [[ -n $group && -d $group ]]; then
    # What the run started and left in the group (the service manager's
    # supervisor) goes, by its own process id.
    while read -r p; do [[ $p != "$$" ]] && kill "$p" 2>/dev/null; done < "$group/cgroup.procs"
    sleep 1
    # Back to the parent group, so the empty one can go.
    echo $$ > "$(dirname "$group")/cgroup.procs" 2>/dev/null || true
    # The service is gone by now; its group empties.
    rmdir "$group" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
stack_init "$build" "$work"

# One group, version 1 or 2, limited to 512 MiB without swap.
limit=$((512 * 1024 * 1024))
if [[ -d /sys/fs/cgroup/memory ]]; then
  group=/sys/fs/cgroup/memory/tw-memory-limit-$$
  mkdir "$group"
  echo "$limit" > "$group/memory.limit_in_bytes"
  [[ -f $group/memory.memsw.limit_in_bytes ]] && echo "$limit" > "$group/memory.memsw.limit_in_bytes"
  peak_of() { cat "$group/memory.max_usage_in_bytes"; }
  reset_peak() { echo 0 > "$group/memory.max_usage_in_bytes"; }
  usage_of() { cat "$group/memory.usage_in_bytes"; }
  # What the group is charged for: the processes' anonymous memory, page
  # cache, and kernel memory (slab objects such as the packet filter's set
  # elements, page tables, socket buffers), which the limit counts too.
  charges_of() {
    awk -v kernel="$(cat "$group/memory.kmem.usage_in_bytes" 2>/dev/null || echo 0)" \
        -v sock="$(cat "$group/memory.kmem.tcp.usage_in_bytes" 2>/dev/null || echo 0)" '
      $1 == "rss" { anon = $2 } $1 == "cache" { file = $2 }
      END { printf "anon=%d file=%d kernel=%d sock=%d", anon, file, kernel, sock }' "$group/memory.stat"
  }
  oom_kills() { awk '$1 == "oom_kill" { print $2 }' "$group/memory.oom_control"; }
elif [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
  group=/sys/fs/cgroup/tw-memory-limit-$$
  mkdir "$group"
  echo "$limit" > "$group/memory.max"
  echo 0 > "$group/memory.swap.max" 2>/dev/null || true
  peak_of() { cat "$group/memory.peak" 2>/dev/null || echo 0; }
  reset_peak() { echo 0 > "$group/memory.peak" 2>/dev/null || true; }
  usage_of() { cat "$group/memory.current"; }
  charges_of() {
    awk '$1 == "anon" || $1 == "file" || $1 == "kernel" || $1 == "slab" || $1 == "sock" { v[$1] = $2 }
      END { printf "anon=%d file=%d kernel=%d sock=%d slab=%d", v["anon"], v["file"], v["kernel"], v["sock"], v["slab"] }' \
        "$group/memory.stat"
  }
  oom_kills() { awk '$1 == "oom_kill" { print $2 }' "$group/memory.events"; }
else
  echo "memory-limit: no memory cgroup here; skipping"
  exit 77
fi

# The delta: IPv4 and IPv6 addresses added.
awk -v n4="$delta4" -v n6="$delta6" 'BEGIN {
  for (i = 0; i < n4; i++) printf "11.%d.%d.%d\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256
  for (i = 1; i <= n6; i++) printf "2001:db8:1:%x::%x\n", int(i / 65536), i % 65536 }' > "$work/delta.txt"

# The kernel's share alone: the delta's elements in sets of the size the
# backend gives them (half as much again, at least 65,536), loaded from
# inside the group by nft, then deleted. In files of 100,000 elements: nft
# itself needs far more memory for a whole file of millions than the group
# allows, and its memory is gone when it exits.
set_size() { local n=$(($1 * 3 / 2)); echo $((n < 65536 ? 65536 : n)); }
mkdir "$work/probe"
{
  echo "table inet twprobe {"
  echo "  set a4 { type ipv4_addr; size $(set_size "$delta4"); }"
  echo "  set a6 { type ipv6_addr; size $(set_size "$delta6"); }"
  echo "}"
} > "$work/probe/0-table.nft"
awk '{ f = sprintf("%s/probe/%06d.nft", dir, int(NR / 100000) + 1)
       print "add element inet twprobe " (index($0, ":") ? "a6" : "a4") " { " $0 " }" > f }' \
    dir="$work" "$work/delta.txt"
before_probe=$(usage_of)
(
  echo "$BASHPID" > "$group/cgroup.procs"
  for f in "$work"/probe/*.nft; do nft -f "$f"; done
)
probe=$(($(usage_of) - before_probe))
echo "kernel memory of $((delta4 + delta6)) elements in sets of the backend's size: $((probe / 1048576)) MiB" \
     "($((probe / (delta4 + delta6))) bytes per element; $(charges_of))"
nft delete table inet twprobe
sleep 3

held=3000
stack_start_server "$held" --strict
# Every held address on loopback: a datagram to one is dropped on output
# while it is blocked, and arrives while it is open.
awk '{ print "address add " $0 (index($0, ":") ? "/128 dev lo nodad" : "/32 dev lo") }' "$work/seed.txt" \
  | ip -batch - || { echo "memory-limit: cannot put the held addresses on loopback"; exit 1; }
# The probe: sweeps of one datagram to every held address, from outside the
# group; prints "<sweep> <addresses reached> <first reached> <time>" after
# each.
cat > "$work/sweep.py" <<'PY'
import socket, sys, time
addresses = [line.strip() for line in open(sys.argv[1]) if line.strip()]
once = len(sys.argv) > 2
receivers, senders = {}, {}
for family, any_address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
    r = socket.socket(family, socket.SOCK_DGRAM)
    # Room for a whole sweep's datagrams (SO_RCVBUFFORCE: as root, beyond
    # the system's default limit).
    r.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)
    r.bind((any_address, 0))
    r.setblocking(False)
    receivers[family] = r
    senders[family] = socket.socket(family, socket.SOCK_DGRAM)
sweep = 0
while True:
    sweep += 1
    for i, a in enumerate(addresses):
        family = socket.AF_INET6 if ":" in a else socket.AF_INET
        try:
            senders[family].sendto(b"%d %d" % (sweep, i), (a, receivers[family].getsockname()[1]))
        except OSError:
            pass  # dropped on output: the send itself may fail
    time.sleep(0.3)
    reached = set()
    for r in receivers.values():
        while True:
            try:
                data = r.recv(64).split()
            except BlockingIOError:
                break
            if int(data[0]) == sweep:
                reached.add(int(data[1]))
    first = addresses[min(reached)] if reached else "-"
    print(sweep, len(reached), first, "%.1f" % time.time(), flush=True)
    if once:
        break
PY
reached_now() { python3 "$work/sweep.py" "$work/seed.txt" once | awk '{ print $2 }'; }
[[ $(reached_now) -eq $held ]] || { echo "memory-limit: the held addresses cannot be reached before the service runs"; exit 1; }

stack_install_service
# The service manager's start spawns the service from this shell's group;
# the shell leaves it again at once, so that only the service is charged
# (not the files written below, nor the admin client, nor the probe).
parent_group=$(dirname "$group")
start_in_group() {
  echo $$ > "$group/cgroup.procs"
  stack_start_service > /dev/null
  echo $$ > "$parent_group/cgroup.procs"
}
start_in_group
first=$(stack_next_summary 0 60) || { echo "memory-limit: no first synchronisation"; exit 1; }
echo "first cycle: $first"
blocked_all() { [[ $(reached_now) -eq 0 ]]; }
stack_wait 30 blocked_all || { echo "memory-limit: the held addresses are not blocked after the first cycle"; exit 1; }

service_pid() { stack_query | sed -n 's/^PID: //p'; }
first_pid=$(service_pid)
# The group's charges and the service's resident size, sampled every 0.2 s;
# the sample with the highest total is what the peak was made of.
sampler=
sample_start() {
  (while :; do
     pid=$(service_pid)
     rss=$(awk '$1 == "VmRSS:" { print $2 * 1024 }' "/proc/$pid/status" 2>/dev/null || echo 0)
     echo "$(usage_of) $(charges_of) service=${rss:-0} pid=${pid:-0}"
     sleep 0.2
   done) > "$work/samples" &
  sampler=$!
}
sample_stop() {
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=
  sort -n -k1,1 "$work/samples" | tail -n 1 | awk '{
    printf "largest sample %d MiB:", $1 / 1048576
    for (i = 2; i < NF; i++) { split($i, kv, "="); printf " %s %d MiB", kv[1], kv[2] / 1048576 }
    print "" }'
  awk '{ split($(NF - 1), kv, "="); if (kv[2] > m) m = kv[2] } END { printf "service resident at most %d MiB (sampled)\n", m / 1048576 }' "$work/samples"
}
# Distinct service processes seen since the first: each after the first is
# a restart (the service manager restarts one the OOM killer ended).
restarts_seen() { { echo "pid=$first_pid"; grep -o 'pid=[0-9]*' "$work/samples"; } | grep -v 'pid=0$' | sort -u | wc -l; }
service_hwm() { awk '$1 == "VmHWM:" { printf "%d MiB", $2 / 1024 }' "/proc/$(service_pid)/status" 2>/dev/null; }
# Log lines other than the summary, counted alike.
log_lines() {
  grep -av 'Filters: ' "$STACK_LOG" | cut -c 33- | sort | uniq -c | sort -rn | sed 's/^/  /'
}
kills_before=$(oom_kills)
echo "after the first cycle: cgroup $(($(usage_of) / 1048576)) MiB ($(charges_of))"

failed=0
fail_note() { echo "memory-limit: $*"; failed=1; }
total=$((held + delta4 + delta6))
seen=$(stack_summary_count)
full_before=$(stack_client fullListRequests)
log_before=$(wc -l < "$STACK_LOG")

echo "== $((delta4 + delta6)) addresses more at the server, and the whole list asked"
python3 "$work/sweep.py" "$work/seed.txt" > "$work/sweeps" &
prober=$!
reset_peak
sample_start
stack_admin add-file "$work/delta.txt" > /dev/null
stack_admin drift 1 > /dev/null
full_asked() { (($(stack_client fullListRequests) > full_before)); }
stack_wait 600 full_asked || fail_note "no whole list asked within 600 s"
stack_admin drift 0 > /dev/null
# Held in full, or refused as not fitting: either ends the wait.
settled() {
  stack_summaries | sed -n "$((seen + 1)),\$p" | grep -q "^Filters: $total " ||
    tail -n +"$log_before" "$STACK_LOG" | grep -aq 'the list does not fit' ||
    [[ $(oom_kills) -ne $kills_before ]]
}
stack_wait 900 settled || fail_note "the list was neither held nor refused within 900 s"
# Two cycles more: what the service does after it.
seen_now=$(stack_summary_count)
stack_wait 120 stack_more_summaries_than $((seen_now + 1)) || true
kill "$prober" 2>/dev/null || true
wait "$prober" 2>/dev/null || true
prober=
peak=$(peak_of)
echo "after the list: $(stack_summaries | tail -n 1)"
echo "cgroup peak during the list: $((peak / 1048576)) MiB; now $(($(usage_of) / 1048576)) MiB ($(charges_of))"
sample_stop
echo "service peak resident (VmHWM): $(service_hwm)"
kills=$(($(oom_kills) - kills_before))
restarts=$(($(restarts_seen) - 1))
echo "OOM kills: $kills; service restarts: $restarts"
sweeps=$(wc -l < "$work/sweeps")
open_sweeps=$(awk '$2 > 0' "$work/sweeps" | wc -l)
span=$(awk 'NR == 1 { a = $4 } { b = $4 } END { printf "%d", b - a }' "$work/sweeps")
echo "probe: $sweeps sweeps of $held held addresses over $span s; sweeps with any open: $open_sweeps" \
     "$(awk '$2 > m { m = $2; a = $3 } END { if (m) printf "(at most %d, e.g. %s)", m, a }' "$work/sweeps")"
echo "log lines:"
log_lines
((kills == 0 && restarts == 0)) || fail_note "the service was killed or restarted during the list"
((open_sweeps == 0 && sweeps > 0)) || fail_note "a held address was open during the list"

echo "== the large list taken back"
seen=$(stack_summary_count)
stack_admin remove-file "$work/delta.txt" > /dev/null
back() { service_running && stack_summaries | sed -n "$((seen + 1)),\$p" | grep -q "^Filters: $held "; }
service_running() { stack_query | grep -q RUNNING; }
stack_wait 20 service_running || start_in_group
stack_wait 900 back || { echo "memory-limit: the service did not synchronise back to $held"; exit 1; }
# A fresh process for the junk, so that its peak resident size is the junk's.
"$STACK_SC" stop Tarnwall > /dev/null
service_ended() { ! stack_query | grep -q 'PID: '; }
stack_wait 30 service_ended || true
seen=$(stack_summary_count)
start_in_group
stack_next_summary "$seen" 60 > /dev/null || { echo "memory-limit: no synchronisation after the restart"; exit 1; }
first_pid=$(service_pid)
kills_before=$(oom_kills)

echo "== $junk deltas of $junk_texts texts that are no address"
full_before=$(stack_client fullListRequests)
reset_peak
sample_start
for i in $(seq 1 "$junk"); do
  awk -v d="$i" -v n="$junk_texts" 'BEGIN { for (j = 0; j < n; j++) printf "x%d-%d\n", d, j }' > "$work/junk.txt"
  seen=$(stack_summary_count)
  stack_admin add-file "$work/junk.txt" > /dev/null
  summary=$(stack_next_summary "$seen" 300) || fail_note "junk delta $i was not taken"
  echo "junk delta $i: $summary; cgroup now $(($(usage_of) / 1048576)) MiB, peak $(($(peak_of) / 1048576)) MiB"
done
# A cycle more on the server's 4.5 M junk texts.
seen=$(stack_summary_count)
stack_next_summary "$((seen + 1))" 300 > /dev/null || true
echo "after the junk: $(stack_summaries | tail -n 1)"
sample_stop
hwm_kib=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$(service_pid)/status" 2>/dev/null || echo 0)
echo "service peak resident (VmHWM) through the junk: $((hwm_kib / 1024)) MiB; cgroup peak $(($(peak_of) / 1048576)) MiB"
echo "whole lists asked during the junk (a count check that failed): $(($(stack_client fullListRequests) - full_before))"
kills=$(($(oom_kills) - kills_before))
restarts=$(($(restarts_seen) - 1))
echo "OOM kills: $kills; service restarts: $restarts"
((kills == 0 && restarts == 0)) || fail_note "the service was killed or restarted during the junk"
((hwm_kib < 100 * 1000)) || fail_note "the junk took the service to $((hwm_kib / 1024)) MiB"
[[ $(reached_now) -eq 0 ]] || fail_note "a held address is open after the junk"
echo "log lines:"
log_lines
((failed == 0)) || exit 1
echo "memory-limit: the service ran through the list and the junk under 512 MiB, its held addresses blocked throughout"
