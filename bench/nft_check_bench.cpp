// What the nftables backend's loss checks cost on a full table of 1,000,000
// IPv4 and 100,000 IPv6 addresses (both layers each), inside a private
// network namespace (main() runs itself again under `unshare --net`):
//
// - the cheap check of every cycle (notifications, both sets, the rules);
// - the thorough check (every element read back and compared), alternated
//   pair by pair with `nft list set` of both sets, the kernel's own dump
//   printed by nft, as the yardstick;
// - the watch between cycles (ChangesPending, once a second, with its slice
//   of the element comparison), and from these three the CPU time of the
//   checks per hour with the shipped period (a cycle every five minutes,
//   the thorough check every twelfth);
// - a flush of the 1,000,000 IPv4 elements made through a duplicate of the
//   session's socket: how long from the flush until every element is in the
//   kernel again (the watch's wait of at most a second comes on top), and
//   echo requests to a listed address on loopback every 2 ms throughout
//   (replies: moments a listed address was open);
// - the refill alone, make before break, started by the listener leaving
//   its group, with the same probe.
//
// With TARNWALL_FLUSH_PAIRS=N it only loads and then flushes the IPv4 set N
// pairs of times, alternately with the listener in its group and out of it,
// each flush mended by a refill: what listening costs someone else's commit.
//
//   nft_check_bench [--pairs=N]   (--benchmark_* options are accepted and ignored)
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPairs.h"
#include "bench/support/BackendSession.h"
#include "bench/support/PrivateNetworkRun.h"
#include "platform/linux/nftables/NftPacketFilter.h"
#include "tests/support/NetfilterSocket.h"

namespace {

using namespace tarnwall::platform;
using tarnwall::bench::Median;
using tarnwall::bench::MillisecondsOf;

// Record() keeps only the low 24 bits of an index, so neither count may pass 16,777,216, or
// addresses would repeat.
constexpr std::size_t kV4 = 1'000'000;
constexpr std::size_t kV6 = 100'000;
// Counted in addresses, not filters: each address takes two AddFilter calls, so a full transaction
// carries 10,000 filters. The load makes 200 transactions for IPv4 and 20 for IPv6.
constexpr std::size_t kBatchSize = 5000;
constexpr double kThoroughGoal = 1.0;  // no dearer than nft's own listing

constexpr Guid kProvider{0x6A0E1C55, 0x0B1D, 0x4E0B, {0x9C, 0x61, 0x2D, 0x41, 0x55, 0x0F, 0x3B, 0x01}};
constexpr Guid kSublayer{0x6A0E1C55, 0x0B1D, 0x4E0B, {0x9C, 0x61, 0x2D, 0x41, 0x55, 0x0F, 0x3B, 0x02}};

// The address depends on `i` and `v6` alone, so Load() gets the two filters of one address by
// flipping `outbound`.
FilterRecord Record(std::size_t i, bool v6, bool outbound) {
  FilterRecord r;
  r.subLayerKey = kSublayer;
  r.actionType = kActionBlock;
  if (v6) {
    r.layerKey = outbound ? kLayerAleAuthConnectV6 : kLayerAleAuthRecvAcceptV6;
    r.condition = {kConditionIpRemoteAddress, kMatchEqual, kValueV6AddrMask, 0, 0, {}, 128};
    // The index fills the last three bytes, high byte first: i = 70,000 is 0x011170, which gives
    // 2001:db8::1:1170.
    r.condition.v6Addr = {0x20,
                          0x01,
                          0x0d,
                          0xb8,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          static_cast<std::uint8_t>(i >> 16),
                          static_cast<std::uint8_t>(i >> 8),
                          static_cast<std::uint8_t>(i)};
  } else {
    r.layerKey = outbound ? kLayerAleAuthConnectV4 : kLayerAleAuthRecvAcceptV4;
    r.condition = {kConditionIpRemoteAddress,
                   kMatchEqual,
                   kValueV4AddrMask,
                   0x0B000000 | static_cast<std::uint32_t>(i & 0xFFFFFF),
                   0xFFFFFFFF,
                   {},
                   0};
  }
  return r;
}

// Returns false at the first call that fails, without rolling back, and Inside() then ends the
// run. The filter ids are dropped because nothing is removed later.
bool Load(NftPacketFilter& filter) {
  if (!tarnwall::bench::OpenBenchSession(filter, kProvider, kSublayer)) return false;
  for (const auto& [count, v6] : {std::pair{kV4, false}, std::pair{kV6, true}}) {
    for (std::size_t start = 0; start < count; start += kBatchSize) {
      if (filter.BeginTransaction() != kSuccess) return false;
      // The cap matters only when a count is no multiple of the batch size; both present counts
      // divide evenly.
      for (std::size_t i = start; i < std::min(count, start + kBatchSize); ++i) {
        std::uint64_t id = 0;
        if (filter.AddFilter(Record(i, v6, true), id) != kSuccess) return false;
        if (filter.AddFilter(Record(i, v6, false), id) != kSuccess) return false;
      }
      if (filter.CommitTransaction() != kSuccess) return false;
    }
  }
  return true;
}

// One of this process's netfilter netlink sockets: the first one bound to no
// group (the session's own), or the one bound to a group (its listener).
int OwnSocket(bool listener) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::atoi(entry.path().filename().c_str()));
  }
  std::sort(fds.begin(), fds.end());
  for (const int fd : fds) {
    if (tarnwall::test::IsNetfilterSocket(fd, listener)) return fd;
  }
  return -1;
}

// Every element of the set deleted by a batch on the session's socket, as a
// process with a duplicate of it would (the kernel's answer is left queued).
bool Flush(const char* name) {
  const int fd = OwnSocket(false);
  if (fd < 0) return false;
  std::vector<char> buffer(8192);
  std::size_t used = 0;
  const auto finish = [&](nlmsghdr* header) { used += NLMSG_ALIGN(header->nlmsg_len); };
  finish(nftnl_batch_begin(buffer.data() + used, 1));
  nftnl_set* set = nftnl_set_alloc();
  nftnl_set_set_str(set, NFTNL_SET_TABLE, NftPacketFilter::kTableName);
  nftnl_set_set_str(set, NFTNL_SET_NAME, name);
  nlmsghdr* header = nftnl_nlmsg_build_hdr(buffer.data() + used, NFT_MSG_DELSETELEM, NFPROTO_INET, 0, 2);
  nftnl_set_elems_nlmsg_build_payload(header, set);
  nftnl_set_free(set);
  finish(header);
  finish(nftnl_batch_end(buffer.data() + used, 3));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, buffer.data(), used, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// Echo requests to 11.0.0.5 (listed, on loopback) every 2 ms for `seconds`
// while `work` runs; returns the replies.
template <typename Work>
long RepliesDuring(int seconds, Work&& work) {
  auto probe = std::async(std::launch::async, [seconds] {
    FILE* pipe = ::popen(("ping -n -q -i 0.002 -W 0.05 -w " + std::to_string(seconds) + " 11.0.0.5 2>&1").c_str(), "r");
    std::string out;
    char chunk[512];
    while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    if (pipe != nullptr) ::pclose(pipe);
    static const std::regex summary(R"((\d+) packets transmitted, (\d+) (packets )?received)");
    std::smatch m;
    return std::regex_search(out, m, summary) ? std::stol(m[2]) : -1L;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  work();
  return probe.get();
}

// CPU time of the calling thread (user and system) that `work` takes, in ms.
double CpuMillisecondsOf(const std::function<void()>& work) {
  timespec before{}, after{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  work();
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  return static_cast<double>(after.tv_sec - before.tv_sec) * 1e3 +
         static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e6;
}

// The watch, the checks per hour, the flush and the refill (see the top).
int Mending(NftPacketFilter& filter) {
  std::vector<std::uint64_t> lost;
  std::vector<double> watch, cheap, thorough;
  // Rounds of 100 calls each, for a clock that counts in ticks.
  for (int i = 0; i < 11; ++i) {
    watch.push_back(CpuMillisecondsOf([&] {
                      for (int k = 0; k < 100; ++k) filter.ChangesPending();
                    }) /
                    100);
    cheap.push_back(CpuMillisecondsOf([&] {
                      for (int k = 0; k < 100; ++k) filter.CheckFilters(false, lost);
                    }) /
                    100);
  }
  for (int i = 0; i < 3; ++i) thorough.push_back(CpuMillisecondsOf([&] { filter.CheckFilters(true, lost); }));
  std::printf("CPU of the watch with its slice %.3f ms, a cheap check %.3f ms, a whole comparison %.0f ms (medians)\n",
              Median(watch), Median(cheap), Median(thorough));
  // An hour of the shipped schedule, in a row: a watch every second, a
  // cheap check every five minutes, the thorough one at the end of the
  // hour (which compares what the watches' round left).
  double costliest = 0;
  const double hour = CpuMillisecondsOf([&] {
    for (int second = 1; second <= 3600; ++second) {
      filter.ChangesPending();
      if (second % 300 == 0) {
        costliest = std::max(costliest, CpuMillisecondsOf([&] { filter.CheckFilters(second == 3600, lost); }));
      }
    }
  });
  std::printf(
      "figure: CPU of the checks per hour at 1,100,000 held (3600 watches, 11 cheap checks, one thorough) | "
      "%.2f s | goal <= 3 s\n",
      hour / 1000);
  std::printf("figure: the costliest check of a cycle at 1,100,000 held | %.2f ms | goal <= 100 ms\n", costliest);

  if (std::system("ip addr replace 11.0.0.5/32 dev lo >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "nft_check_bench: no address for the probe\n");
    return 1;
  }
  double flushMs = 0, mendMs = 0;
  bool refilled = false;
  const long flushReplies = RepliesDuring(12, [&] {
    const auto start = std::chrono::steady_clock::now();
    // The kernel applies the flush within the send (its commit).
    if (!Flush(filter.SetName(false))) return;
    const auto flushed = std::chrono::steady_clock::now();
    while (!filter.ChangesPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    refilled = filter.CheckFilters(false, lost) == kSuccess && filter.LastRepairs().refilled;
    const auto mended = std::chrono::steady_clock::now();
    flushMs = std::chrono::duration<double, std::milli>(flushed - start).count();
    mendMs = std::chrono::duration<double, std::milli>(mended - flushed).count();
  });
  if (!refilled) {
    std::fprintf(stderr, "nft_check_bench: the flush was not mended by a refill\n");
    return 1;
  }
  std::printf(
      "figure: a flush of 1,000,000 at 1,100,000 held blocked again after | %.0f ms from its send (the "
      "flush's own commit %.0f ms, the mend %.0f ms), + at most 1 s of the watch's wait | goal <= 5 s; "
      "probe replies while open: %ld (%.1f s at one every 2 ms)\n",
      flushMs + mendMs, flushMs, mendMs, flushReplies, static_cast<double>(flushReplies) * 0.002);

  double refillMs = 0;
  const long refillReplies = RepliesDuring(8, [&] {
    const int group = NFNLGRP_NFTABLES;
    ::setsockopt(OwnSocket(true), SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
    refillMs = MillisecondsOf([&] { refilled = filter.CheckFilters(false, lost) == kSuccess; });
    refilled = refilled && filter.LastRepairs().refilled;
  });
  if (!refilled) {
    std::fprintf(stderr, "nft_check_bench: no refill\n");
    return 1;
  }
  std::printf(
      "figure: a refill of both sets, make before break, at 1,100,000 held | %.0f ms; probe replies during "
      "it (each a listed address open for 2 ms): %ld | goal 0\n",
      refillMs, refillReplies);
  return 0;
}

// Flushes alternated with the listener in its group and out of it, each
// mended by a refill: what the listener costs someone else's commit.
void FlushPairs(NftPacketFilter& filter, int pairs) {
  std::vector<std::uint64_t> lost;
  for (int pair = 0; pair < pairs; ++pair) {
    for (const bool listening : {pair % 2 == 0, pair % 2 != 0}) {
      if (!listening) {
        const int group = NFNLGRP_NFTABLES;
        ::setsockopt(OwnSocket(true), SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
      }
      const double ms = MillisecondsOf([&] { Flush(filter.SetName(false)); });
      while (!filter.ChangesPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const double mend = MillisecondsOf([&] { filter.CheckFilters(false, lost); });
      std::printf("flush %s: %.0f ms, mend %.0f ms\n", listening ? "listened to" : "unheard", ms, mend);
      std::fflush(stdout);
    }
  }
}

int Inside(int pairs) {
  std::printf("nft_check_bench: %zu IPv4 + %zu IPv6 addresses, both layers each\n", kV4, kV6);
  NftPacketFilter filter;
  double loadMs = 0;
  bool loaded = false;
  loadMs = MillisecondsOf([&] { loaded = Load(filter); });
  if (!loaded) {
    std::fprintf(stderr, "nft_check_bench: the load failed\n");
    return 1;
  }
  std::printf("load (with the notification listener): %.0f ms\n", loadMs);
  if (const char* flushes = std::getenv("TARNWALL_FLUSH_PAIRS")) {
    FlushPairs(filter, std::atoi(flushes));
    return 0;
  }
  std::vector<std::uint64_t> lost;
  std::vector<double> cheap, thorough, nft;
  for (int i = 0; i < 21; ++i) {
    Result r = kSuccess;
    cheap.push_back(MillisecondsOf([&] { r = filter.CheckFilters(false, lost); }));
    if (r != kSuccess || !lost.empty()) {
      std::fprintf(stderr, "nft_check_bench: the cheap check failed (0x%08x)\n", r);
      return 1;
    }
  }
  for (int pair = 0; pair < pairs; ++pair) {
    const auto ours = [&] {
      Result r = kSuccess;
      thorough.push_back(MillisecondsOf([&] { r = filter.CheckFilters(true, lost); }));
      return r == kSuccess && lost.empty();
    };
    const auto theirs = [&] {
      int status = 0;
      nft.push_back(MillisecondsOf([&] {
        status = std::system(
            "nft list set inet tarnwall blocked4 >/dev/null && "
            "nft list set inet tarnwall blocked6 >/dev/null");
      }));
      return status == 0;
    };
    const bool ok = pair % 2 == 0 ? ours() && theirs() : theirs() && ours();
    if (!ok) {
      std::fprintf(stderr, "nft_check_bench: pair %d failed\n", pair + 1);
      return 1;
    }
    std::printf("pair %d: thorough check %.0f ms, nft list of both sets %.0f ms\n", pair + 1, thorough.back(),
                nft.back());
    std::fflush(stdout);
  }
  const double t = Median(thorough), n = Median(nft);
  std::printf("cheap check, median of %zu: %.2f ms\n", cheap.size(), Median(cheap));
  std::printf(
      "goal: thorough loss check of 1,000,000 + 100,000, against nft list of both sets | %.2fx (%.0f ms "
      "against %.0f ms, medians) | <= %.1fx | %s\n",
      t / n, t, n, kThoroughGoal, t / n <= kThoroughGoal ? "met" : "not met");
  return Mending(filter);
}

}  // namespace

int main(int argc, char** argv) {
  const tarnwall::bench::PrivateNetworkRun run(argc, argv);
  if (!run.inside) return run.RunAgainInside("nft_check_bench");
  int pairs = 5;
  for (int i = 1; i < run.argc; ++i) {
    const std::string a = run.argv[i];
    // Text that is no number gives 0 from atoi, which is raised to 1, so at least one pair runs
    // and the medians have a value.
    if (a.rfind("--pairs=", 0) == 0) pairs = std::max(1, std::atoi(a.c_str() + 8));
  }
  return Inside(pairs);
}
