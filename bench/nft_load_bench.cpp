// The nftables backend against `nft -f`, alternated pair by pair in one run,
// inside a private network namespace (main() runs itself again under
// `unshare --net`, so the host's ruleset is never touched):
//
// - full load: 1,000,000 IPv4 and 100,000 IPv6 addresses through the backend
//   with the calls the filter engine makes (a transaction per 5000
//   addresses, AddFilter on both layers of each), against `nft -f` loading
//   the same table (sets, chains, rules) and elements from one file;
// - delta: 10,000 of those addresses removed and 10,000 others added (the
//   engine's way: removals, then additions, 5000 addresses a transaction),
//   against `nft -f` of one file with the same deletions and additions.
//
// Prints each pair, the medians, and one `goal:` line per goal.
//
//   nft_load_bench [--pairs=N] [--delta-pairs=N] [--benchmark_out=FILE]
// (other --benchmark_* options are accepted and ignored).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchAddresses.h"
#include "bench/BenchPairs.h"
#include "bench/NftScripts.h"
#include "bench/support/BackendSession.h"
#include "bench/support/PrivateNetworkRun.h"
#include "platform/linux/nftables/NftPacketFilter.h"

namespace {

using namespace tarnwall::platform;
using Clock = std::chrono::steady_clock;

// V4Condition() keeps 24 bits of the index. The delta uses indexes up to 1,008,999, well below
// 16,777,216, so its additions can't wrap round onto loaded addresses.
constexpr std::size_t kV4 = 1'000'000;
constexpr std::size_t kV6 = 100'000;
// Together 10,000 addresses, which at 5000 a transaction makes two transactions of removals and
// two of additions per round.
constexpr std::size_t kDeltaV4 = 9'000;
constexpr std::size_t kDeltaV6 = 1'000;
constexpr std::size_t kBatchSize = 5000;  // addresses per transaction, as the engine commits
// Both goals are upper limits on backend time divided by nft time: 0.4 asks the backend to finish
// in at most 40% of nft's time.
constexpr double kLoadGoal = 0.4;
constexpr double kDeltaGoal = 0.5;

constexpr Guid kProvider{0x6A0E1C55, 0x0B1D, 0x4E0B, {0x9C, 0x61, 0x2D, 0x41, 0x55, 0x0F, 0x3A, 0x01}};
constexpr Guid kSublayer{0x6A0E1C55, 0x0B1D, 0x4E0B, {0x9C, 0x61, 0x2D, 0x41, 0x55, 0x0F, 0x3A, 0x02}};

// Directory for the nft scripts. main() sets it before Inside() runs, and WriteLoadFile() and
// WriteDeltaFile() depend on that.
std::string gScratch;

using tarnwall::bench::V4Text;
using tarnwall::bench::V6Text;
// Has to give the same address as V4Text(i), because the backend loads this one and nft the text;
// otherwise the two sides would do different work.
FilterCondition V4Condition(std::size_t i) {
  FilterCondition c{kConditionIpRemoteAddress, kMatchEqual, kValueV4AddrMask, 0, 0xFFFFFFFF, {}, 0};
  c.v4Addr = 0x0B000000 | static_cast<std::uint32_t>(i & 0xFFFFFF);
  return c;
}
// The index is split into three 16-bit groups, put in bytes 4-5, 6-7 and 14-15; the bytes between
// stay zero. For i = 70,000 (0x11170) the groups are 0, 1 and 0x1170, so the address is
// 2001:db8:0:1::1170.
FilterCondition V6Condition(std::size_t i) {
  FilterCondition c{kConditionIpRemoteAddress, kMatchEqual, kValueV6AddrMask, 0, 0, {}, 128};
  c.v6Addr = {0x20, 0x01, 0x0d, 0xb8};
  const std::uint16_t groups[3] = {static_cast<std::uint16_t>(i >> 32), static_cast<std::uint16_t>(i >> 16),
                                   static_cast<std::uint16_t>(i)};
  c.v6Addr[4] = groups[0] >> 8;
  c.v6Addr[5] = groups[0] & 0xFF;
  c.v6Addr[6] = groups[1] >> 8;
  c.v6Addr[7] = groups[1] & 0xFF;
  c.v6Addr[14] = groups[2] >> 8;
  c.v6Addr[15] = groups[2] & 0xFF;
  return c;
}

// One address as the engine hands it over: its condition and family.
struct Item {
  FilterCondition condition;
  bool v6;
};
// AddFilter gives each of an address's two filters its own id, and Remove() needs both to take the
// address out again.
struct Ids {
  std::uint64_t connect = 0;
  std::uint64_t accept = 0;
};

// The items feed the backend and the texts feed the nft scripts, so both must describe the same
// addresses. In `full`, IPv4 comes first and IPv6 starts at index kV4; RunDelta() cuts its id
// ranges by that layout.
struct Lists {
  std::vector<Item> full, removed, added;
  std::vector<std::string> fullV4, fullV6, removedV4, removedV6, addedV4, addedV6;
};

Lists MakeLists() {
  Lists l;
  for (std::size_t i = 0; i < kV4; ++i) {
    l.full.push_back({V4Condition(i), false});
    l.fullV4.push_back(V4Text(i));
  }
  for (std::size_t i = 0; i < kV6; ++i) {
    l.full.push_back({V6Condition(i), true});
    l.fullV6.push_back(V6Text(i));
  }
  // Removals come from the front of each family and additions start just past its end, so the two
  // never overlap and the table keeps its size after a forward round.
  for (std::size_t i = 0; i < kDeltaV4; ++i) {
    l.removed.push_back(l.full[i]);
    l.removedV4.push_back(l.fullV4[i]);
    l.added.push_back({V4Condition(kV4 + i), false});
    l.addedV4.push_back(V4Text(kV4 + i));
  }
  for (std::size_t i = 0; i < kDeltaV6; ++i) {
    l.removed.push_back(l.full[kV4 + i]);
    l.removedV6.push_back(l.fullV6[i]);
    l.added.push_back({V6Condition(kV6 + i), true});
    l.addedV6.push_back(V6Text(kV6 + i));
  }
  return l;
}

// The backend in one session, driven as the filter engine drives it.
class Backend {
 public:
  // A session that can't be opened ends the process, so a constructed Backend is ready for Add().
  Backend() {
    if (!tarnwall::bench::OpenBenchSession(filter, kProvider, kSublayer)) {
      Fail("cannot open a session with the provider and sublayer");
    }
  }

  // Adds both filters of every item, `ids` in step with `items`.
  void Add(const std::vector<Item>& items, std::vector<Ids>& ids) {
    // Old contents are overwritten, so the same vector can be passed again after its filters were
    // removed, as RunDelta() does.
    ids.resize(items.size());
    for (std::size_t start = 0; start < items.size(); start += kBatchSize) {
      const std::size_t end = std::min(items.size(), start + kBatchSize);
      if (filter.BeginTransaction() != kSuccess) Fail("begin failed");
      for (std::size_t i = start; i < end; ++i) {
        // Records 0 and 1 serve IPv4, 2 and 3 IPv6; only their condition changes from item to
        // item. The family is looked up per item because a batch can mix them: the second batch of
        // the delta's additions holds 4000 IPv4 and 1000 IPv6 addresses.
        FilterRecord* pair = &records[items[i].v6 ? 2 : 0];
        pair[0].condition = pair[1].condition = items[i].condition;
        if (filter.AddFilter(pair[0], ids[i].connect) != kSuccess ||
            filter.AddFilter(pair[1], ids[i].accept) != kSuccess) {
          Fail("an add failed");
        }
      }
      if (filter.CommitTransaction() != kSuccess) Fail("a commit failed");
    }
  }

  // The ids must be those of filters still present. The vector is left as it is, so its ids are
  // stale afterwards until Add() refills it.
  void Remove(const std::vector<Ids>& ids) {
    for (std::size_t start = 0; start < ids.size(); start += kBatchSize) {
      const std::size_t end = std::min(ids.size(), start + kBatchSize);
      if (filter.BeginTransaction() != kSuccess) Fail("begin failed");
      for (std::size_t i = start; i < end; ++i) {
        if (filter.DeleteFilterById(ids[i].connect) != kSuccess || filter.DeleteFilterById(ids[i].accept) != kSuccess) {
          Fail("a delete failed");
        }
      }
      if (filter.CommitTransaction() != kSuccess) Fail("a commit failed");
    }
  }

  std::size_t BookkeepingBytes() const { return filter.BookkeepingBytes(); }

  // Exits at once, so a failed step never adds a time to the figures. It is static because the nft
  // side uses it too, where no Backend may exist.
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "nft_load_bench: backend: %s\n", what);
    std::exit(1);
  }

 private:
  NftPacketFilter filter;
  std::array<FilterRecord, 4> records = tarnwall::bench::BlockRecords(kSublayer);
};

std::string WriteLoadFile(const Lists& lists) {
  return tarnwall::bench::WriteNftLoadScript(gScratch + "/load.nft", lists);
}

std::string WriteDeltaFile(const Lists& lists, bool forward) {
  return tarnwall::bench::WriteNftDeltaScript(gScratch + (forward ? "/forward.nft" : "/back.nft"), lists, forward);
}

// Runs through the shell and returns its status, 0 on success. Only standard output is discarded,
// so nft's error messages still show.
int Nft(const std::string& arguments) { return std::system(("nft " + arguments + " >/dev/null").c_str()); }

using tarnwall::bench::ProcessCpuSeconds;

template <typename Work>
double Seconds(Work&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's figures in the order they were measured. An even
// count averages the middle two: {3, 1, 2, 10} gives 2.5. The list must not be empty; main()
// ensures that by raising both pair counts to at least 1.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The kernel frees a big table's elements after the call returns; let that
// finish before the next side is timed.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

// All times are in seconds. The load lists get one entry per pair, the delta lists one per round,
// and the bookkeeping figure is that of the last pair.
struct Figures {
  std::vector<double> backendLoad, nftLoad, backendUser, backendSystem, backendDelta, nftDelta;
  double bookkeepingPerAddress = 0;
};

void RunLoadPair(const Lists& lists, const std::string& loadFile, bool backendFirst, Figures& f) {
  for (int side = 0; side < 2; ++side) {
    // True for exactly one of the two passes: the first when backendFirst is set, the second
    // otherwise.
    if ((side == 0) == backendFirst) {
      double user0, system0, user1, system1;
      ProcessCpuSeconds(user0, system0);
      std::vector<Ids> ids;
      // Reserved ahead so that allocating room for 1,100,000 entries is not timed.
      ids.reserve(lists.full.size());
      // The session, its table and every filter: what `nft -f` does too.
      std::unique_ptr<Backend> backend;
      const double wall = Seconds([&] {
        // The pointer lives outside the lambda, so the backend outlasts the timing and its
        // teardown isn't counted.
        backend = std::make_unique<Backend>();
        backend->Add(lists.full, ids);
      });
      ProcessCpuSeconds(user1, system1);
      f.backendLoad.push_back(wall);
      f.backendUser.push_back(user1 - user0);
      f.backendSystem.push_back(system1 - system0);
      // Read while the backend still exists, and divided by addresses, not by the two filters each
      // has.
      f.bookkeepingPerAddress = static_cast<double>(backend->BookkeepingBytes()) / lists.full.size();
      backend.reset();
    } else {
      f.nftLoad.push_back(Seconds([&] {
        if (Nft("-f " + loadFile) != 0) Backend::Fail("nft -f of the load file failed");
      }));
      // Untimed, like the backend's teardown. Without it the next pair's script would meet a table
      // that already holds the elements.
      Nft("delete table inet twbench");
    }
    Settle();
  }
}

// Keeps one Backend and one nft table loaded side by side through all rounds, so only the changes
// are timed, not the loads.
void RunDelta(const Lists& lists, const std::string& loadFile, int pairs, Figures& f) {
  const std::string forward = WriteDeltaFile(lists, true);
  const std::string back = WriteDeltaFile(lists, false);
  Backend backend;
  std::vector<Ids> fullIds, removedIds, addedIds;
  backend.Add(lists.full, fullIds);
  // Picks the ids of lists.removed out of the full load: entries 0 to 8,999 are IPv4, and
  // 1,000,000 to 1,000,999 are IPv6.
  removedIds.assign(fullIds.begin(), fullIds.begin() + kDeltaV4);
  removedIds.insert(removedIds.end(), fullIds.begin() + kV4, fullIds.begin() + kV4 + kDeltaV6);
  fullIds.clear();
  fullIds.shrink_to_fit();
  if (Nft("-f " + loadFile) != 0) Backend::Fail("nft -f of the load file failed");
  Settle();

  // Forward takes the delta, back takes it back: every round does the same
  // work on a table of the same size.
  for (int round = 0; round < 2 * pairs; ++round) {
    const bool ahead = round % 2 == 0;
    const auto backendSide = [&] {
      f.backendDelta.push_back(Seconds([&] {
        if (ahead) {
          backend.Remove(removedIds);
          backend.Add(lists.added, addedIds);
        } else {
          backend.Remove(addedIds);
          // The addresses return under new ids, and `removedIds` must take them for the next
          // forward round to delete the right filters.
          backend.Add(lists.removed, removedIds);
        }
      }));
    };
    const auto nftSide = [&] {
      f.nftDelta.push_back(Seconds([&] {
        if (Nft("-f " + (ahead ? forward : back)) != 0) Backend::Fail("nft -f of the delta file failed");
      }));
    };
    // The flag is true for rounds 0 and 1, false for 2 and 3, and so on. Switching every two
    // rounds lets both directions run with either value; switching every round would tie the order
    // to the direction.
    tarnwall::bench::RunRound(round % 4 < 2, backendSide, nftSide);
  }
  Nft("delete table inet twbench");
}

// The ratio uses the unscaled times; `scale` only converts them for printing and picks the
// decimals. With a scale of 1e3, 0.05 s prints as "50.0 ms"; with 1, as "0.05 s".
void Goal(const char* what, double backend, double nft, double goal, const char* unit, double scale) {
  const double ratio = backend / nft;
  std::printf("goal: %s | %.2fx (%.*f %s against %.*f %s, medians) | <= %.1fx | %s\n", what, ratio, scale > 1 ? 1 : 2,
              backend * scale, unit, scale > 1 ? 1 : 2, nft * scale, unit, goal, ratio <= goal ? "met" : "not met");
}

int Inside(int pairs, int deltaPairs, const std::string& jsonOut) {
  std::printf("nft_load_bench: %zu IPv4 + %zu IPv6 addresses, both layers each, a transaction per %zu addresses\n", kV4,
              kV6, kBatchSize);
  // Lists and load file are made once, before any timing, so each pair loads identical addresses.
  const Lists lists = MakeLists();
  const std::string loadFile = WriteLoadFile(lists);
  Figures f;
  for (int pair = 0; pair < pairs; ++pair) {
    RunLoadPair(lists, loadFile, pair % 2 == 0, f);
    std::printf("full load, pair %d: backend %.3f s (user %.2f s, system %.2f s), nft -f %.3f s\n", pair + 1,
                f.backendLoad.back(), f.backendUser.back(), f.backendSystem.back(), f.nftLoad.back());
    std::fflush(stdout);
  }
  RunDelta(lists, loadFile, deltaPairs, f);
  // RunDelta() prints nothing itself, so its rounds are listed here; even indexes are forward
  // rounds.
  for (std::size_t i = 0; i < f.backendDelta.size(); ++i) {
    std::printf("delta, round %zu (%s): backend %.1f ms, nft -f %.1f ms\n", i + 1, i % 2 ? "back" : "forward",
                f.backendDelta[i] * 1e3, f.nftDelta[i] * 1e3);
  }
  const double load = Median(f.backendLoad), nftLoad = Median(f.nftLoad);
  const double delta = Median(f.backendDelta), nftDelta = Median(f.nftDelta);
  std::printf("backend bookkeeping after the load: %.1f bytes per address\n", f.bookkeepingPerAddress);
  std::printf("backend CPU of the load, medians: user %.2f s, system %.2f s\n", Median(f.backendUser),
              Median(f.backendSystem));
  Goal("backend only (no engine): nft full load 1,000,000 + 100,000, against nft -f of the same elements", load,
       nftLoad, kLoadGoal, "s", 1);
  Goal(
      "backend only (no engine): nft delta 10,000 removed + 10,000 added on that load, against nft -f of the same file",
      delta, nftDelta, kDeltaGoal, "ms", 1e3);

  // Times are in seconds here, the delta's too, although its goal line shows milliseconds.
  // `rounds` counts both directions, so it is twice --delta-pairs. Missed goals don't change the
  // exit status.
  if (!jsonOut.empty()) {
    std::ofstream json(jsonOut);
    json << "{\"full_load\":{\"backend_s\":" << load << ",\"nft_s\":" << nftLoad << ",\"ratio\":" << load / nftLoad
         << ",\"goal\":" << kLoadGoal << ",\"pairs\":" << pairs << "},\"delta\":{\"backend_s\":" << delta
         << ",\"nft_s\":" << nftDelta << ",\"ratio\":" << delta / nftDelta << ",\"goal\":" << kDeltaGoal
         << ",\"rounds\":" << f.backendDelta.size() << "},\"bookkeeping_bytes_per_address\":" << f.bookkeepingPerAddress
         << "}\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const tarnwall::bench::PrivateNetworkRun run(argc, argv);
  int pairs = 3, deltaPairs = 5;
  std::string jsonOut;
  for (int i = 1; i < run.argc; ++i) {
    const std::string arg = run.argv[i];
    if (arg.rfind("--pairs=", 0) == 0) {
      pairs = std::max(1, std::atoi(arg.c_str() + 8));
    } else if (arg.rfind("--delta-pairs=", 0) == 0) {
      // The offset is the length of the option's name with its equals sign. Zero, negative or
      // non-numeric values become 1.
      deltaPairs = std::max(1, std::atoi(arg.c_str() + 14));
    } else if (arg.rfind("--benchmark_out=", 0) == 0) {
      // Has to be tested before the general --benchmark_ branch, which would otherwise swallow the
      // file name.
      jsonOut = arg.substr(16);
    } else if (arg.rfind("--benchmark_", 0) != 0) {
      std::fprintf(stderr, "usage: nft_load_bench [--pairs=N] [--delta-pairs=N] [--benchmark_out=FILE]\n");
      return 2;
    }
  }
  // Comes after the options are read, so a wrong option ends with the usage text before a
  // namespace is made.
  if (!run.inside) return run.RunAgainInside("nft_load_bench");
  gScratch = run.scratch;
  return Inside(pairs, deltaPairs, jsonOut);
}
