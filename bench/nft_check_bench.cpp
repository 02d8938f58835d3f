// What the nftables backend's loss checks cost on a full table of 1,000,000
// IPv4 and 100,000 IPv6 addresses (both layers each), inside a private
// network namespace (main() runs itself again under `unshare --net`):
//
// - the cheap check of every cycle (notifications, both sets, the rules);
// - the thorough check (every element read back and compared), alternated
//   pair by pair with `nft list set` of both sets, the kernel's own dump
//   printed by nft, as the yardstick.
//
//   nft_check_bench [--pairs=N]   (--benchmark_* options are accepted and ignored)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchPairs.h"
#include "bench/support/BackendSession.h"
#include "bench/support/PrivateNetworkRun.h"
#include "platform/linux/nftables/NftPacketFilter.h"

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

int Inside(int pairs) {
  std::printf("nft_check_bench: %zu IPv4 + %zu IPv6 addresses, both layers each\n", kV4, kV6);
  NftPacketFilter filter;
  double loadMs = 0;
  bool loaded = false;
  // The result leaves the lambda through `loaded`, since the return value of the helper is the
  // time.
  loadMs = MillisecondsOf([&] { loaded = Load(filter); });
  if (!loaded) {
    std::fprintf(stderr, "nft_check_bench: the load failed\n");
    return 1;
  }
  std::printf("load (with the notification listener): %.0f ms\n", loadMs);
  std::vector<std::uint64_t> lost;
  std::vector<double> cheap, thorough, nft;
  for (int i = 0; i < 21; ++i) {
    Result r = kSuccess;
    cheap.push_back(MillisecondsOf([&] { r = filter.CheckFilters(false, lost); }));
    // Nothing in this run removes a filter, so an entry in `lost` is as much a failure as an error
    // code.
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
    // The time includes starting the shell and nft twice, once per set. The listing goes to
    // /dev/null, so no terminal output is timed, and `&&` makes the status nonzero if either
    // listing fails.
    const auto theirs = [&] {
      int status = 0;
      nft.push_back(MillisecondsOf([&] {
        status = std::system(
            "nft list set inet tarnwall blocked4 >/dev/null && "
            "nft list set inet tarnwall blocked6 >/dev/null");
      }));
      return status == 0;
    };
    // Even pairs run our check first, odd pairs nft, so neither side always gains from going
    // second. A failed first side skips the other.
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
  // A ratio below 1 means our check was faster. A missed goal is only printed: the exit status
  // stays 0.
  std::printf(
      "goal: thorough loss check of 1,000,000 + 100,000, against nft list of both sets | %.2fx (%.0f ms "
      "against %.0f ms, medians) | <= %.1fx | %s\n",
      t / n, t, n, kThoroughGoal, t / n <= kThoroughGoal ? "met" : "not met");
  return 0;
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
