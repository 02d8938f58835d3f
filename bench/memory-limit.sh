#!/usr/bin/env bash
# The real service under a memory limit of 512 MiB (a cgroup of its own),
# started by the host service manager inside a private network namespace
# against the reference server: a delta of 3,500,000 addresses arrives in one
# cycle, then deltas that each list one 40 MB text that is no address. After
# each the service must still run (not killed by the group's OOM killer and
# restarted), and its block list must be what the server lists. Prints the
# cgroup's peak per body byte of the delta and what the peak was made of
# (the service's anonymous memory against the kernel memory charged to its
# group, the packet filter's elements among it), and the peak per body byte
# of every junk delta. Before the service starts, the same addresses are
# loaded into sets of the backend's size by `nft -f` from inside the group,
# which shows the kernel memory the elements alone are charged. A delta that
# does not fit is taken back on the server, and the junk deltas still run
# once the restarted service has synchronised again; the run then fails.
#
#   bench/memory-limit.sh <development build dir> [junk deltas (6)] [IPv4 of the delta (3000000)] [IPv6 (500000)]
#
# Needs root (a cgroup and a network namespace); exits 77 where it cannot run.
set -euo pipefail

build=${1:?usage: bench/memory-limit.sh <development build dir> [junk deltas]}
junk=${2:-6}
delta4=${3:-3000000}
delta6=${4:-500000}
here=$(cd "$(dirname "$0")" && pwd -P)
if [[ -z "${TW_MEMORY_LIMIT_INSIDE:-}" ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "memory-limit: needs root; skipping"; exit 77; }
  export TW_MEMORY_LIMIT_INSIDE=1
  exec "$here/../tests/support/in-private-netns.sh" "$0" "$@"
fi

# shellcheck source=../tools/lib/stack.sh
source "$here/../tools/lib/stack.sh"
stack_skip_unless_ready "$build" memory-limit
work=$(mktemp -d /tmp/tw-memory-limit.XXXXXX)
group=
cleanup() {
  [[ -n ${sampler:-} ]] && kill "$sampler" 2>/dev/null
  stack_stop
  if [[ -n $group && -d $group ]]; then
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

stack_start_server 1000 --strict
stack_install_service
# The service manager's start spawns the service from this shell's group;
# the shell leaves it again at once, so that only the service is charged
# (not the files written below, nor the admin client).
parent_group=$(dirname "$group")
start_in_group() {
  echo $$ > "$group/cgroup.procs"
  stack_start_service
  echo $$ > "$parent_group/cgroup.procs"
}
start_in_group
first=$(stack_next_summary 0 60) || { echo "memory-limit: no first synchronisation"; exit 1; }
echo "first cycle: $first"

service_running() { stack_query | grep -q RUNNING; }
seen=$(stack_summary_count)

# The group's charges sampled every 0.2 s while a delta is applied; the
# sample with the highest total is what the peak was made of.
sampler=
sample_start() {
  (while :; do echo "$(usage_of) $(charges_of)"; sleep 0.2; done) > "$work/samples" &
  sampler=$!
}
sample_stop() {
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=
  sort -n -k1,1 "$work/samples" | tail -n 1 | awk '{
    printf "largest sample %d MiB:", $1 / 1048576
    for (i = 2; i <= NF; i++) { split($i, kv, "="); printf " %s %d MiB", kv[1], kv[2] / 1048576 }
    print "" }'
}
# A service the group's OOM killer ended is restarted by the service manager,
# so "running" afterwards proves nothing: the group's own count of kills does.
survived() { [[ $(oom_kills) -eq ${kills_before:-0} ]] && service_running; }
# The restarted service has applied a list of the server's 1,000 again.
survived_sync() {
  service_running && stack_more_summaries_than "$seen" && stack_summaries | tail -n 1 | grep -q '^Filters: 1000 '
}
kills_before=$(oom_kills)
held_before=$(charges_of)
echo "after the first cycle: cgroup $(($(usage_of) / 1048576)) MiB ($held_before)"

reset_peak
before_peak=$(peak_of)
sample_start
stack_admin add-file "$work/delta.txt" > /dev/null
# Applied, or the service killed for it: no need to wait out the time.
delta_done() { stack_more_summaries_than "$seen" || [[ $(oom_kills) -ne $kills_before ]]; }
summary=
if stack_wait 300 delta_done && stack_more_summaries_than "$seen"; then
  summary=$(stack_summaries | sed -n "$((seen + 1))p")
else
  echo "memory-limit: the delta was not applied"
fi
seen=$(stack_summary_count)
peak=$(peak_of)
echo "delta of $((delta4 + delta6)): $summary"
echo "cgroup peak during the delta: $((peak / 1048576)) MiB (from $((before_peak / 1048576)) MiB)"
sample_stop
echo "after the delta: cgroup $(($(usage_of) / 1048576)) MiB ($(charges_of)); OOM kills: $(($(oom_kills) - kills_before))"
# The body: base64 of IV + ciphertext of the document, about 4/3 of it.
doc_bytes=$(($(wc -c < "$work/delta.txt") + 64))
body_bytes=$(((doc_bytes + 16 + 16) * 4 / 3))
echo "peak per body byte (body about $((body_bytes / 1048576)) MiB): $(awk -v p="$peak" -v b="$body_bytes" 'BEGIN { printf "%.2f", p / b }')"
failed=0
if ! survived; then
  echo "memory-limit: the service did not survive the $((delta4 + delta6))-address delta"
  failed=1
  # Taken back, so that the restarted service can synchronise again and the
  # junk deltas show what they cost on their own.
  seen=$(stack_summary_count)
  stack_admin remove-file "$work/delta.txt" > /dev/null
  # A service manager with failure actions restarts the service on its own;
  # where none did within a while, it is started again here, in the group.
  stack_wait 20 service_running || start_in_group
  # (cgroup files report no size: read it.)
  [[ -n $(cat "$group/cgroup.procs") ]] || { echo "memory-limit: the restarted service runs outside the group"; exit 1; }
  stack_wait 300 survived_sync || { echo "memory-limit: the service did not synchronise again"; exit 1; }
  seen=$(stack_summary_count)
  kills_before=$(oom_kills)
  echo "after the delta was taken back: $(stack_summaries | tail -n 1)"
fi

# Junk: one 40 MB text that is no address per delta.
head -c 40000000 /dev/zero | tr '\0' 'x' > "$work/junk.txt"
for i in $(seq 1 "$junk"); do
  printf '%s' "$i" >> "$work/junk.txt"
  reset_peak
  base=$(usage_of)
  stack_admin add-file "$work/junk.txt" > /dev/null
  summary=$(stack_next_summary "$seen" 120) || { echo "memory-limit: junk delta $i was not taken"; }
  seen=$(stack_summary_count)
  survived || { echo "memory-limit: the service did not survive junk delta $i"; exit 1; }
  peak=$(peak_of)
  echo "junk delta $i: $summary; cgroup now $(($(usage_of) / 1048576)) MiB, peak $((peak / 1048576)) MiB," \
       "peak above the start per body byte $(awk -v p="$((peak - base))" 'BEGIN { printf "%.2f", p / (40000064 * 4 / 3) }')"
done
if [[ $failed -ne 0 ]]; then
  echo "memory-limit: the junk deltas ran under 512 MiB; the large delta did not fit"
  exit 1
fi
echo "memory-limit: the service ran through every delta under 512 MiB"
