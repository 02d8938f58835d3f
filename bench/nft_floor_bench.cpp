// The nftables backend against the floor: a minimal loader of our own on the
// kernel's netlink interface (bench/MinimalNftLoader.h: same table, sets and
// rules, elements written straight into the batch, no bookkeeping).
//
// First the floor's own batch size: full loads of 1,100,000 addresses by the
// loader with the backend's set size, in batches of 1, 16, 64, 256 and 1024
// KiB of element messages, in rotating order; the size with the lowest median
// wall time is the floor from then on (the kernel keeps a notification per
// element until a batch ends, so the size matters).
//
// Then full loads of 100,000, 1,000,000, 3,000,000 and 6,000,000 addresses
// (ten IPv4 to one IPv6): the backend, in transactions of the engine's (at
// most 5000 addresses, fewer when the backend says its batch is full),
// against the loader at the floor's batch size, once without a size for its
// sets and once with the size the backend gives them. Each side runs in a
// process of its own (forked), the sides in rotating order, inside a private
// network namespace (main() runs itself again under `unshare --net`). Each
// side reports its wall time from the session's open to the last commit, its
// user and system CPU time, and how much its resident set peaked above where
// it started.
//
//   nft_floor_bench [--pairs=N] [--sizes=a,b,...] [--batch-kib=a,b,...] [--benchmark_*=...]
// (--benchmark_* options are accepted and ignored).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPairs.h"
#include "bench/MinimalNftLoader.h"
#include "bench/support/BackendSession.h"
#include "bench/support/PrivateNetworkRun.h"
#include "platform/linux/nftables/NftPacketFilter.h"

namespace {

using namespace tarnwall::platform;
using tarnwall::bench::Median;

constexpr std::size_t kBatch = 5000;  // addresses per transaction at most, as the engine commits
constexpr Guid kProvider{0x6A0E1C55, 0x0B1D, 0x4E0B, {0x9C, 0x61, 0x2D, 0x41, 0x55, 0x0F, 0x3A, 0x11}};
constexpr Guid kSublayer{0x6A0E1C55, 0x0B1D, 0x4E0B, {0x9C, 0x61, 0x2D, 0x41, 0x55, 0x0F, 0x3A, 0x12}};

enum Side { kBackend, kLoaderPlain, kLoaderSized, kSides };
const char* const kSideNames[kSides] = {"backend", "loader without size", "loader with the backend's size"};

// The i-th address of each family: IPv4 from 11.0.0.0 on, IPv6 in
// 2001:db8::/32 (distinct below 2^24 and 2^48).
void V4Bytes(std::size_t i, std::uint8_t* out) {
  const std::uint32_t a = 0x0B000000U | static_cast<std::uint32_t>(i & 0xFFFFFF);
  out[0] = a >> 24;
  out[1] = (a >> 16) & 0xFF;
  out[2] = (a >> 8) & 0xFF;
  out[3] = a & 0xFF;
}
void V6Bytes(std::size_t i, std::uint8_t* out) {
  static constexpr std::uint8_t kPrefix[4] = {0x20, 0x01, 0x0d, 0xb8};
  std::memset(out, 0, 16);
  std::memcpy(out, kPrefix, 4);
  for (int k = 0; k < 6; ++k) out[4 + k] = static_cast<std::uint8_t>(i >> (40 - 8 * k));
}

struct Figures {
  double wall = 0, user = 0, system = 0, peakBytes = 0;
};

void RunBackend(std::size_t n4, std::size_t n6) {
  NftPacketFilter filter;
  if (!tarnwall::bench::OpenBenchSession(filter, kProvider, kSublayer)) std::exit(3);
  // What the engine tells the backend before a large list.
  filter.ExpectAddresses(n4, n6);
  auto records = tarnwall::bench::BlockRecords(kSublayer);
  const std::size_t total = n4 + n6;
  std::uint64_t id = 0;
  for (std::size_t k = 0; k < total;) {
    if (filter.BeginTransaction() != kSuccess) std::exit(3);
    // As the engine cuts its transactions: at 5000 addresses, or earlier
    // when the backend's batch is full.
    for (std::size_t inBatch = 0; k < total && inBatch < kBatch && !filter.TransactionFull(); ++k, ++inBatch) {
      FilterRecord* pair = &records[k < n4 ? 0 : 2];
      if (k < n4) {
        std::uint8_t b[4];
        V4Bytes(k, b);
        pair[0].condition.v4Addr = pair[1].condition.v4Addr =
            (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      } else {
        V6Bytes(k - n4, pair[0].condition.v6Addr.data());
        pair[1].condition.v6Addr = pair[0].condition.v6Addr;
      }
      if (filter.AddFilter(pair[0], id) != kSuccess || filter.AddFilter(pair[1], id) != kSuccess) std::exit(3);
    }
    if (filter.CommitTransaction() != kSuccess) std::exit(3);
  }
}

// The list in order, IPv4 first, in batches of `batchBytes` of element
// messages.
void RunLoader(std::size_t n4, std::size_t n6, bool sized, std::size_t batchBytes) {
  const std::array<std::uint32_t, 2> sizes{sized ? static_cast<std::uint32_t>(NftPacketFilter::SetSizeFor(n4)) : 0U,
                                           sized ? static_cast<std::uint32_t>(NftPacketFilter::SetSizeFor(n6)) : 0U};
  tarnwall::bench::MinimalNftLoader loader(sizes);
  loader.SetBatchBytes(batchBytes);
  std::uint8_t address[16];
  for (std::size_t k = 0; k < n4; ++k) {
    V4Bytes(k, address);
    loader.Add(address, 4);
  }
  for (std::size_t k = 0; k < n6; ++k) {
    V6Bytes(k, address);
    loader.Add(address, 16);
  }
  loader.Flush();
}

// One side in a child process; its figures come back through a pipe. The
// child's table goes with it (owner flag).
Figures RunSide(Side side, std::size_t n4, std::size_t n6, std::size_t batchBytes) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long baseKiB = tarnwall::bench::StatusKiB("VmRSS:");
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    const auto start = std::chrono::steady_clock::now();
    try {
      if (side == kBackend)
        RunBackend(n4, n6);
      else
        RunLoader(n4, n6, side == kLoaderSized, batchBytes);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(3);
    }
    Figures f;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &r1);
    const auto seconds = [](const timeval& a, const timeval& b) {
      return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
    };
    f.user = seconds(r0.ru_utime, r1.ru_utime);
    f.system = seconds(r0.ru_stime, r1.ru_stime);
    f.peakBytes = static_cast<double>(tarnwall::bench::StatusKiB("VmHWM:") - baseKiB) * 1024.0;
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  const ssize_t got = ::read(fds[0], &f, sizeof f);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "nft_floor_bench: the %s side failed\n", kSideNames[side]);
    std::exit(1);
  }
  // The kernel frees a big table after the socket closes; let that finish
  // before the next side runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(n4 + n6 > 2'000'000 ? 3000 : 1500));
  return f;
}

std::string Count(std::size_t n) {
  if (n % 1'000'000 == 0) return std::to_string(n / 1'000'000) + ",000,000";
  std::string s = std::to_string(n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
  return s;
}

// The floor's batch size: the one of `kib` with the lowest median wall time
// of a full load of 1,100,000 addresses with sized sets.
std::size_t FastestBatchBytes(int pairs, const std::vector<std::size_t>& kib) {
  using tarnwall::bench::Format;
  using tarnwall::bench::PrintGoal;
  constexpr std::size_t n4 = 1'000'000, n6 = 100'000;
  std::vector<std::vector<double>> wall(kib.size()), user(kib.size()), system(kib.size());
  for (int pair = 0; pair < pairs; ++pair) {
    std::printf("floor batch sizes, round %d:", pair + 1);
    for (std::size_t k = 0; k < kib.size(); ++k) {
      const std::size_t i = (static_cast<std::size_t>(pair) + k) % kib.size();
      const Figures f = RunSide(kLoaderSized, n4, n6, kib[i] << 10);
      wall[i].push_back(f.wall);
      user[i].push_back(f.user);
      system[i].push_back(f.system);
      std::printf("  %zu KiB %.3f s", kib[i], f.wall);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::size_t best = 0;
  std::string figures;
  for (std::size_t i = 0; i < kib.size(); ++i) {
    if (Median(wall[i]) < Median(wall[best])) best = i;
    figures += Format(i ? ", %.0f KiB " : "%.0f KiB ", static_cast<double>(kib[i])) +
               Format("%.3f s", Median(wall[i])) + Format(" (user %.3f,", Median(user[i])) +
               Format(" system %.3f)", Median(system[i]));
  }
  std::printf("floor batch sizes, medians of %d: %s\n", pairs, figures.c_str());
  const double backendKib = static_cast<double>(NftPacketFilter::kBatchBytes >> 10);
  const std::size_t backendIndex = std::find(kib.begin(), kib.end(), NftPacketFilter::kBatchBytes >> 10) - kib.begin();
  const bool measured = backendIndex < kib.size();
  const double backendWall = measured ? Median(wall[backendIndex]) : 0.0;
  PrintGoal("floor batch size (fastest of the sizes measured, 1,100,000 addresses, sized sets)",
            Format("%.0f KiB", static_cast<double>(kib[best])) + Format(" (%.3f s)", Median(wall[best])), "(figure)",
            true);
  PrintGoal("backend's batch size at the floor's fastest (medians of " + std::to_string(pairs) + ")",
            Format("%.0f KiB", backendKib) +
                (measured ? Format(": %.3f s", backendWall) + Format(" vs %.3f s", Median(wall[best])) : ""),
            "<= 1.05x the fastest", measured && backendWall <= 1.05 * Median(wall[best]));
  return kib[best] << 10;
}

int Inside(int pairs, const std::vector<std::size_t>& sizes, const std::vector<std::size_t>& batchKib) {
  using tarnwall::bench::Format;
  using tarnwall::bench::PrintGoal;
  const std::size_t floorBytes = FastestBatchBytes(pairs, batchKib);
  const std::string floorName = Format("%.0f KiB", static_cast<double>(floorBytes >> 10));
  std::vector<double> userPerAddress;
  for (const std::size_t n : sizes) {
    const std::size_t n6 = n / 11, n4 = n - n6;
    std::array<std::vector<double>, kSides> wall, user, system, peak;
    for (int pair = 0; pair < pairs; ++pair) {
      std::printf("%s addresses, pair %d:", Count(n).c_str(), pair + 1);
      for (int k = 0; k < kSides; ++k) {
        const auto side = static_cast<Side>((pair + k) % kSides);
        const Figures f = RunSide(side, n4, n6, floorBytes);
        wall[side].push_back(f.wall);
        user[side].push_back(f.user);
        system[side].push_back(f.system);
        peak[side].push_back(f.peakBytes);
        std::printf("  %s %.3f s (user %.2f, system %.2f)", kSideNames[side], f.wall, f.user, f.system);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    const double b = Median(wall[kBackend]), plain = Median(wall[kLoaderPlain]), sized = Median(wall[kLoaderSized]);
    const double perAddress = Median(user[kBackend]) / static_cast<double>(n) * 1e6;
    userPerAddress.push_back(perAddress);
    std::printf(
        "%s: medians backend %.3f s (user %.3f, system %.3f), loader %.3f s (user %.3f, system %.3f), "
        "loader with size %.3f s (user %.3f, system %.3f); peak above start: backend %.1f, loader %.1f "
        "bytes per address\n",
        Count(n).c_str(), b, Median(user[kBackend]), Median(system[kBackend]), plain, Median(user[kLoaderPlain]),
        Median(system[kLoaderPlain]), sized, Median(user[kLoaderSized]), Median(system[kLoaderSized]),
        Median(peak[kBackend]) / static_cast<double>(n), Median(peak[kLoaderPlain]) / static_cast<double>(n));
    const std::string medians = " (medians of " + std::to_string(pairs) + ")";
    PrintGoal("backend full load " + Count(n) + " vs minimal netlink loader (" + floorName +
                  " batches) without a set size" + medians,
              Format("%.2fx", b / plain) + " (" + Format("%.3f", b) + " s vs " + Format("%.3f", plain) + " s)",
              "<= 1.0x", b <= plain);
    PrintGoal("backend full load " + Count(n) + " vs minimal netlink loader (" + floorName +
                  " batches) with the same set size" + medians,
              Format("%.2fx", b / sized) + " (" + Format("%.3f", b) + " s vs " + Format("%.3f", sized) + " s)",
              "<= 1.1x", b <= 1.1 * sized);
    PrintGoal("backend peak memory of the full load " + Count(n) + ", per address (resident set above start)",
              Format("%.1f bytes", Median(peak[kBackend]) / static_cast<double>(n)), "(figure)", true);
  }
  if (userPerAddress.size() > 1) {
    const auto [lo, hi] = std::minmax_element(userPerAddress.begin(), userPerAddress.end());
    std::string figures;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      figures += (i ? ", " : "") + Format("%.3f", userPerAddress[i]);
    }
    PrintGoal(
        "backend user time per address from " + Count(sizes.front()) + " to " + Count(sizes.back()) + " (max/min)",
        Format("%.2f", *hi / *lo) + " (" + figures + " us)", "<= 1.5", *hi <= 1.5 * *lo);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const tarnwall::bench::PrivateNetworkRun run(argc, argv);
  int pairs = 3;
  std::vector<std::size_t> sizes{100'000, 1'000'000, 3'000'000, 6'000'000};
  std::vector<std::size_t> batchKib{1, 16, 64, 256, 1024};
  const auto numbers = [](const std::string& text) {
    std::vector<std::size_t> out;
    std::istringstream list(text);
    for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoul(item));
    return out;
  };
  for (int i = 1; i < run.argc; ++i) {
    const std::string arg = run.argv[i];
    if (arg.rfind("--pairs=", 0) == 0) {
      pairs = std::max(1, std::atoi(arg.c_str() + 8));
    } else if (arg.rfind("--sizes=", 0) == 0) {
      sizes = numbers(arg.substr(8));
    } else if (arg.rfind("--batch-kib=", 0) == 0) {
      batchKib = numbers(arg.substr(12));
    } else if (arg.rfind("--benchmark_", 0) != 0) {
      std::fprintf(stderr, "usage: nft_floor_bench [--pairs=N] [--sizes=a,b,...] [--batch-kib=a,b,...]\n");
      return 2;
    }
  }
  if (!run.inside) return run.RunAgainInside("nft_floor_bench");
  if (sizes.empty() || batchKib.empty()) return 2;
  return Inside(pairs, sizes, batchKib);
}
