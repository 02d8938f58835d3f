// FilterEngine on nftables, inside a private network namespace (main() runs
// the benchmarks again under `unshare --net`):
//
// - Rebuild (goal row): a full list of 1,000,000 IPv4 and 100,000 IPv6
//   addresses with 1% changed, applied to the engine holding the previous one
//   as a difference (ReplaceBlockFilters), against closing and refilling
//   (Reset, then AddBlockFilters of the whole list); pairs alternated.
// - ServiceCycle (goal rows): the synchronisation worker of the service, in a
//   process of its own, against the reference server (another process) with
//   10,000 and with 1,100,000 listed addresses, alternated: the CPU time of a
//   cycle in which nothing changed, and the resident set once synchronised.
// - ServiceLoad (goal row): the worker's path for a whole list of 1,000,000
//   IPv4 and 100,000 IPv6 addresses, from the decoded list member on (split,
//   Reset, ReplaceBlockFilters), against `nft -f` loading the table the
//   backend makes, with the same elements, from one file; pairs alternated.
//   It also reports the memory per blocked address: heap bytes (every
//   allocation of the engine and the backend, counted by this program's
//   operator new) and the growth of the resident set.
// - ServiceDelta (goal row): the worker's path for a delta of 10,000
//   addresses removed and 10,000 others added on that load (split of both
//   members, RemoveBlockFilters, then AddBlockFilters), against `nft -f` of
//   one file with the same deletions and additions; rounds alternated.
// bench/nft_load_bench.cpp measures the backend alone on the same lists.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/BenchAddresses.h"
#include "bench/BenchPairs.h"
#include "bench/NftScripts.h"
#include "bench/support/PrivateNetworkRun.h"
#include "filter/FilterEngine.h"
#include "net/PayloadDecoding.h"
#include "platform/linux/nftables/NftPacketFilter.h"
#include "service/StoredList.h"
#include "service/SyncWorker.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TlsFixture.h"

// Last: its kernel headers must follow the C library's network headers.
#include "bench/MinimalNftLoader.h"

namespace {

std::atomic<long long> gHeapBytes{0};   // bytes asked for
std::atomic<long long> gChunkBytes{0};  // the same as glibc malloc chunks (8-byte header, 16-byte steps, 32 at least)

long long ChunkOf(std::size_t size) {
  const long long chunk = static_cast<long long>((size + 8 + 15) & ~std::size_t{15});
  return chunk < 32 ? 32 : chunk;
}

constexpr std::size_t kV4 = 1'000'000;
constexpr std::size_t kV6 = 100'000;
constexpr std::size_t kDeltaV4 = 9'000;
constexpr std::size_t kDeltaV6 = 1'000;

std::string gScratch;

using tarnwall::bench::V4Text;
using tarnwall::bench::V6Text;

// Full list, then the delta: the first kDelta* of each family leave, and as
// many new ones come.
struct Lists {
  std::vector<std::string> fullV4, fullV6, removedV4, removedV6, addedV4, addedV6;
  // The full list in the byte form the worker hands over, and the same with
  // 1% of it (every hundredth address) replaced by others.
  std::vector<std::string> fullBytes, changedBytes;
  std::vector<std::string_view> fullViews, changedViews;
  // The list members of the block-list document, as the worker splits them:
  // the full list, and the two members of the delta.
  std::string fullMember, removedMember, addedMember;
};

std::string Member(std::initializer_list<const std::vector<std::string>*> parts) {
  std::string member;
  for (const auto* part : parts) {
    for (const auto& text : *part) {
      if (!member.empty()) member += ',';
      member += text;
    }
  }
  return member;
}

const Lists& GetLists() {
  static const Lists lists = [] {
    Lists l;
    for (std::size_t i = 0; i < kV4; ++i) l.fullV4.push_back(V4Text(i));
    for (std::size_t i = 0; i < kV6; ++i) l.fullV6.push_back(V6Text(i));
    for (std::size_t i = 0; i < kDeltaV4; ++i) l.removedV4.push_back(V4Text(i));
    for (std::size_t i = 0; i < kDeltaV6; ++i) l.removedV6.push_back(V6Text(i));
    for (std::size_t i = 0; i < kDeltaV4; ++i) l.addedV4.push_back(V4Text(kV4 + i));
    for (std::size_t i = 0; i < kDeltaV6; ++i) l.addedV6.push_back(V6Text(kV6 + i));
    l.fullBytes = l.fullV4;
    l.fullBytes.insert(l.fullBytes.end(), l.fullV6.begin(), l.fullV6.end());
    l.changedBytes = l.fullBytes;
    for (std::size_t i = 0; i < l.changedBytes.size(); i += 100) {
      l.changedBytes[i] = i < kV4 ? V4Text(2 * kV4 + i) : V6Text(2 * kV6 + i);
    }
    for (const auto& s : l.fullBytes) l.fullViews.emplace_back(s);
    for (const auto& s : l.changedBytes) l.changedViews.emplace_back(s);
    l.fullMember = Member({&l.fullV4, &l.fullV6});
    l.removedMember = Member({&l.removedV4, &l.removedV6});
    l.addedMember = Member({&l.addedV4, &l.addedV6});
    return l;
  }();
  return lists;
}

using tarnwall::bench::ResidentKiB;

// --- full load and delta through the engine, against nft -f ---

using tarnwall::bench::kNftTable;

std::string WriteLoadFile() { return tarnwall::bench::WriteNftLoadScript(gScratch + "/load.nft", GetLists()); }

std::string WriteDeltaFile(bool forward) {
  return tarnwall::bench::WriteNftDeltaScript(gScratch + (forward ? "/forward.nft" : "/back.nft"), GetLists(), forward);
}

int Nft(const std::string& arguments) { return std::system(("exec nft " + arguments + " >/dev/null").c_str()); }
void DeleteNftTable() { Nft(std::string("delete table inet ") + kNftTable); }

// The kernel frees a big table's elements after the call that dropped it
// returns; let that finish before the next side is timed.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

// The worker's whole-list path on an engine that holds nothing: split the
// member, a fresh session, the list as the difference to nothing.
std::vector<std::u16string> LoadAsTheWorker(tarnwall::FilterEngine& engine, const std::string& member) {
  const tarnwall::ByteTexts list = tarnwall::SplitAddressList(std::string_view(member));
  engine.Reset();
  return engine.ReplaceBlockFilters(list);
}

// The worker's delta path: split both members, removals, then additions.
void DeltaAsTheWorker(tarnwall::FilterEngine& engine, const std::string& removeMember, const std::string& addMember) {
  const tarnwall::ByteTexts removeList = tarnwall::SplitAddressList(std::string_view(removeMember));
  const tarnwall::ByteTexts addList = tarnwall::SplitAddressList(std::string_view(addMember));
  engine.Open();
  engine.RemoveBlockFilters(removeList);
  engine.AddBlockFilters(addList);
}

void ServiceLoad(benchmark::State& state) {
  using namespace tarnwall::bench;
  const Lists& lists = GetLists();
  const std::string file = WriteLoadFile();
  const double addresses = static_cast<double>(kV4 + kV6);
  std::vector<double> engineMs, nftMs, userMs, systemMs;
  const int pairs = 3;
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (pair % 2 == 0)) {
          tarnwall::FilterEngine engine;
          const long long heapBefore = gHeapBytes.load();
          const long long chunkBefore = gChunkBytes.load();
          const long rssBefore = ResidentKiB();
          double user0, system0, user1, system1;
          ProcessCpuSeconds(user0, system0);
          std::vector<std::u16string> rejected;
          engineMs.push_back(MillisecondsOf([&] { rejected = LoadAsTheWorker(engine, lists.fullMember); }));
          ProcessCpuSeconds(user1, system1);
          userMs.push_back((user1 - user0) * 1e3);
          systemMs.push_back((system1 - system0) * 1e3);
          if (!rejected.empty() || engine.ActiveFilterCount() != static_cast<int>(kV4 + kV6)) {
            state.SkipWithError("not every address was blocked");
            return;
          }
          // What the engine and the backend hold once the list is gone.
          state.counters["heap_bytes_per_address"] = static_cast<double>(gHeapBytes.load() - heapBefore) / addresses;
          state.counters["chunk_bytes_per_address"] = static_cast<double>(gChunkBytes.load() - chunkBefore) / addresses;
          // The resident set grows only in the first round; later rounds
          // reuse the pages the first one freed.
          if (pair == 0) {
            state.counters["rss_bytes_per_address"] =
                static_cast<double>(ResidentKiB() - rssBefore) * 1024.0 / addresses;
          }
        } else {
          nftMs.push_back(MillisecondsOf([&] {
            if (Nft("-f " + file) != 0) state.SkipWithError("nft -f failed");
          }));
          DeleteNftTable();
        }
        Settle();
      }
      std::printf("full load, pair %d: engine %.0f ms (user %.0f ms, system %.0f ms), nft -f %.0f ms\n", pair + 1,
                  engineMs.back(), userMs.back(), systemMs.back(), nftMs.back());
      std::fflush(stdout);
    }
  }
  const double a = Median(engineMs), b = Median(nftMs);
  state.counters["engine_ms"] = a;
  state.counters["engine_user_ms"] = Median(userMs);
  state.counters["engine_system_ms"] = Median(systemMs);
  state.counters["nft_ms"] = b;
  state.counters["ratio"] = a / b;
  PrintGoal(
      "full load 1,000,000 + 100,000 through the service (split, engine, backend) vs nft -f of the same "
      "table and elements (medians of " +
          std::to_string(pairs) + " pairs)",
      Format("%.2fx", a / b) + " (" + Format("%.0f", a) + " ms vs " + Format("%.0f", b) + " ms)", "<= 0.4x",
      a <= 0.4 * b);
}

void ServiceDelta(benchmark::State& state) {
  using namespace tarnwall::bench;
  const Lists& lists = GetLists();
  const std::string load = WriteLoadFile();
  const std::string forward = WriteDeltaFile(true);
  const std::string back = WriteDeltaFile(false);
  tarnwall::FilterEngine engine;
  if (!LoadAsTheWorker(engine, lists.fullMember).empty() || Nft("-f " + load) != 0) {
    state.SkipWithError("the load failed");
    return;
  }
  // The worker stores the list after every cycle that changed it: a journal
  // record for a delta.
  std::filesystem::create_directories(gScratch + "/delta");
  tarnwall::StoredList stored(gScratch + "/delta/tw_list.dat");
  if (stored.Store(engine) != tarnwall::platform::kSuccess) {
    state.SkipWithError("the stored list was not written");
    return;
  }
  Settle();
  std::vector<double> engineMs, nftMs, engineCpu, nftCpu;
  const int pairs = 5;
  for (auto _ : state) {
    // Forward takes the delta, back takes it back: every round does the same
    // work on a table of the same size. Which side goes first alternates
    // every two rounds, so each goes first in each direction.
    for (int round = 0; round < 2 * pairs; ++round) {
      const bool ahead = round % 2 == 0;
      const auto engineSide = [&] {
        const long long cpu0 = ThreadCpuNanoseconds();
        engineMs.push_back(MillisecondsOf([&] {
          if (ahead)
            DeltaAsTheWorker(engine, lists.removedMember, lists.addedMember);
          else
            DeltaAsTheWorker(engine, lists.addedMember, lists.removedMember);
        }));
        // In the CPU figure only: the wall figure has always been the filters'.
        if (stored.Store(engine) != tarnwall::platform::kSuccess) state.SkipWithError("the delta was not stored");
        engineCpu.push_back(static_cast<double>(ThreadCpuNanoseconds() - cpu0) / 1e6);
      };
      const auto nftSide = [&] {
        rusage r0{}, r1{};
        ::getrusage(RUSAGE_CHILDREN, &r0);
        nftMs.push_back(MillisecondsOf([&] {
          if (Nft("-f " + (ahead ? forward : back)) != 0) state.SkipWithError("nft -f failed");
        }));
        ::getrusage(RUSAGE_CHILDREN, &r1);
        const auto ms = [](const timeval& a, const timeval& b) {
          return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
        };
        nftCpu.push_back(ms(r0.ru_utime, r1.ru_utime) + ms(r0.ru_stime, r1.ru_stime));
      };
      RunRound(round % 4 < 2, engineSide, nftSide);
      if (engine.ActiveFilterCount() != static_cast<int>(kV4 + kV6)) {
        state.SkipWithError("the delta lost addresses");
        break;
      }
    }
  }
  DeleteNftTable();
  for (std::size_t i = 0; i < engineMs.size(); ++i) {
    std::printf("delta, round %zu (%s): engine %.1f ms, nft -f %.1f ms\n", i + 1, i % 2 ? "back" : "forward",
                engineMs[i], nftMs[i]);
  }
  const double a = Median(engineMs), b = Median(nftMs);
  state.counters["engine_ms"] = a;
  state.counters["nft_ms"] = b;
  state.counters["ratio"] = a / b;
  PrintGoal(
      "delta 10,000 removed + 10,000 added on that load through the service (split, engine, backend) vs "
      "nft -f of the same file (medians of " +
          std::to_string(engineMs.size()) + " rounds)",
      Format("%.2fx", a / b) + " (" + Format("%.1f", a) + " ms vs " + Format("%.1f", b) + " ms)", "<= 0.5x",
      a <= 0.5 * b);
  const double ca = Median(engineCpu), cb = Median(nftCpu);
  PrintGoal(
      "delta cycle 10,000/10,000 at 1,100,000 held (split, engine, backend, stored list), CPU, vs nft -f of "
      "the same file (medians of " +
          std::to_string(engineCpu.size()) + " rounds)",
      Format("%.2fx", ca / cb) + " (" + Format("%.1f", ca) + " ms vs " + Format("%.1f", cb) + " ms)", "<= 0.8x",
      ca <= 0.8 * cb);
}

// Make before break against close and refill, alternated: each round takes the
// engine from one list to the other (1% apart) both ways.
void Rebuild(benchmark::State& state) {
  using tarnwall::ByteTexts;
  const Lists& lists = GetLists();
  const ByteTexts full(lists.fullViews), changed(lists.changedViews);
  tarnwall::FilterEngine engine;
  engine.Open();
  engine.ReplaceBlockFilters(full);
  bool atFull = true;
  std::vector<double> difference, refill;
  const int pairs = 3;
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      // Alternate which side goes first.
      for (int side = 0; side < 2; ++side) {
        const ByteTexts& next = atFull ? changed : full;
        if ((side == 0) == (pair % 2 == 0)) {
          difference.push_back(tarnwall::bench::MillisecondsOf([&] { engine.ReplaceBlockFilters(next); }));
        } else {
          refill.push_back(tarnwall::bench::MillisecondsOf([&] {
            engine.Reset();
            engine.AddBlockFilters(next);
          }));
        }
        atFull = !atFull;
        if (engine.ActiveFilterCount() != static_cast<int>(lists.fullViews.size())) {
          state.SkipWithError("the rebuild lost addresses");
          return;
        }
      }
    }
  }
  const double a = tarnwall::bench::Median(difference), b = tarnwall::bench::Median(refill);
  state.counters["difference_ms"] = a;
  state.counters["reset_refill_ms"] = b;
  state.counters["ratio"] = a / b;
  tarnwall::bench::PrintGoal(
      "full rebuild of 1,000,000 + 100,000 with 1% changed: difference vs reset and refill (medians of " +
          std::to_string(pairs) + " pairs)",
      tarnwall::bench::Format("%.3f", a / b) + " (" + tarnwall::bench::Format("%.0f", a) + " ms vs " +
          tarnwall::bench::Format("%.0f", b) + " ms)",
      "< 1, no hole", a < b);
}

// --- the service's cycle, in processes of their own ---

std::string gSelf;  // this program, for the service children

std::string WriteSeed(const std::string& name, std::size_t v4, std::size_t v6) {
  const Lists& lists = GetLists();
  const std::string path = gScratch + "/" + name;
  std::ofstream out(path);
  for (std::size_t i = 0; i < v4; ++i) out << lists.fullV4[i] << '\n';
  for (std::size_t i = 0; i < v6; ++i) out << lists.fullV6[i] << '\n';
  return path;
}

// A reference server on a free port, in a process of its own.
struct ServerProcess {
  std::string pid;
  int port = 0;
  ServerProcess(const std::string& seed, const std::string& name) {
    const auto& tls = tarnwall::test::TestTlsMaterial();
    const std::string ports = gScratch + "/" + name + ".ports";
    const std::string command = std::string(TARNWALL_REFSERVER_PROGRAM) + " serve --cert " +
                                tls.CertFile(tarnwall::test::ServerCert::Good).string() + " --key " +
                                tls.serverKey.string() + " --port 0 --no-admin --strict --seed " + seed +
                                " --ports-file " + ports + " >" + gScratch + "/" + name + ".out 2>&1 & echo $!";
    pid = tarnwall::test::RunCommand(command).text;
    for (int i = 0; i < 600 && port == 0; ++i) {
      std::ifstream in(ports);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("api=", 0) == 0) port = std::atoi(line.c_str() + 4);
      }
      if (port == 0) std::system("sleep 0.1");
    }
  }
  ~ServerProcess() { std::system(("kill " + pid + " 2>/dev/null").c_str()); }
};

struct ChildFigures {
  double cycleCpuMs = -1;
  double rssKiB = -1;
  long held = -1;
};

ChildFigures RunServiceChild(int port) {
  const auto out = tarnwall::test::RunCommand(gSelf + " --service-child " + std::to_string(port) + " " + gScratch);
  ChildFigures f;
  std::istringstream in(out.text);
  std::string word;
  while (in >> word) {
    if (word.rfind("cycle_cpu_ms=", 0) == 0) f.cycleCpuMs = std::atof(word.c_str() + 13);
    if (word.rfind("rss_kib=", 0) == 0) f.rssKiB = std::atof(word.c_str() + 8);
    if (word.rfind("held=", 0) == 0) f.held = std::atol(word.c_str() + 5);
  }
  if (f.held < 0) std::fprintf(stderr, "service child failed:\n%s\n", out.text.c_str());
  return f;
}

void ServiceCycle(benchmark::State& state) {
  tarnwall::test::TrustTestCa();  // the children inherit SSL_CERT_FILE
  ServerProcess small(WriteSeed("small.txt", 9'000, 1'000), "small");
  ServerProcess large(WriteSeed("large.txt", kV4, kV6), "large");
  if (small.port == 0 || large.port == 0) {
    state.SkipWithError("the reference server did not start");
    return;
  }
  std::vector<double> cpuSmall, cpuLarge, rssSmall, rssLarge;
  const int pairs = 3;
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      for (int side = 0; side < 2; ++side) {
        const bool largeSide = (side == 0) == (pair % 2 == 0);
        const ChildFigures f = RunServiceChild(largeSide ? large.port : small.port);
        const long want = largeSide ? static_cast<long>(kV4 + kV6) : 10'000;
        if (f.held != want) {
          state.SkipWithError("the service did not synchronise");
          return;
        }
        (largeSide ? cpuLarge : cpuSmall).push_back(f.cycleCpuMs);
        (largeSide ? rssLarge : rssSmall).push_back(f.rssKiB);
      }
    }
  }
  using namespace tarnwall::bench;
  const double cpuL = Median(cpuLarge), cpuS = Median(cpuSmall);
  const double perAddress = (Median(rssLarge) - Median(rssSmall)) * 1024.0 / static_cast<double>(kV4 + kV6 - 10'000);
  state.counters["cycle_cpu_ms_1100k"] = cpuL;
  state.counters["cycle_cpu_ms_10k"] = cpuS;
  state.counters["rss_bytes_per_address"] = perAddress;
  PrintGoal("no-change cycle with 1,100,000 held, CPU", Format("%.2f ms", cpuL), "<= 10 ms", cpuL <= 10.0);
  PrintGoal("no-change cycle, 1,100,000 held vs 10,000 held (medians of " + std::to_string(pairs) + " pairs)",
            Format("%.2f", cpuL / cpuS) + " (" + Format("%.2f", cpuL) + " ms vs " + Format("%.2f", cpuS) + " ms)",
            "<= 3", cpuL <= 3.0 * cpuS);
  PrintGoal("service memory per held address (steady RSS, 1,100,000 vs 10,000 held)", Format("%.0f bytes", perAddress),
            "<= 48 bytes", perAddress <= 48.0);
}

// A child's worker: the system's packet filter, the server at `port` on
// loopback, its files in `dir` (made here), a cycle as soon as asked.
tarnwall::WorkerEnvironment ChildEnvironment(int port, const std::string& dir) {
  std::filesystem::create_directories(dir);
  tarnwall::WorkerEnvironment env;
  env.programDirectory = dir;
  env.serverAddress = "https://localhost:" + std::to_string(port);
  env.period = std::chrono::milliseconds(1);
  env.packetFilter = tarnwall::platform::MakeSystemPacketFilter();
  env.update = tarnwall::SystemUpdateSystem();
  return env;
}

// The child: the service's worker on the system's packet filter, synchronised
// once with the server at `port`, then cycles in which nothing changes.
int ServiceChild(int port, const std::string& scratch) {
  tarnwall::SyncWorker worker(ChildEnvironment(port, scratch + "/service-" + std::to_string(port)));
  worker.RunCycle();
  if (worker.LastSyncTime() == 0) {
    std::ifstream log(worker.LogFilePath());
    std::printf("not synchronised (%d held); log:\n%s\n", worker.Engine().ActiveFilterCount(),
                std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    return 1;
  }
  // The cursor is the second of the request, and the server sends changes
  // from that second on: past the second of the seed, a delta is empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 3; ++i) worker.RunCycle();  // warm: connections, caches
  std::vector<double> cpu;
  for (int i = 0; i < 15; ++i) {
    const long long before = tarnwall::bench::ThreadCpuNanoseconds();
    worker.RunCycle();
    cpu.push_back(static_cast<double>(tarnwall::bench::ThreadCpuNanoseconds() - before) / 1e6);
  }
  std::printf("held=%d cycle_cpu_ms=%.3f rss_kib=%ld\n", worker.Engine().ActiveFilterCount(),
              tarnwall::bench::Median(cpu), tarnwall::bench::ResidentKiB());
  return 0;
}

// --- the whole service's full load, against nft -f and ipset restore ---

// User time of this process so far, its start included, and with `system`
// the system time as well.
double ProcessCpuMs(bool system = true) {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(r.ru_utime) + (system ? ms(r.ru_stime) : 0.0);
}
// The floor of a full load: the minimal netlink loader (bench/MinimalNftLoader.h)
// in a process of its own, the same table and set sizes as the backend's, the
// same elements as the server's list in batches of the backend's size, from
// the addresses' bytes (no server, no texts). Prints when it was done and
// its CPU time, as the service's child does.
int FloorLoadChild() {
  using tarnwall::platform::NftPacketFilter;
  tarnwall::bench::MinimalNftLoader loader({static_cast<std::uint32_t>(NftPacketFilter::SetSizeFor(kV4)),
                                            static_cast<std::uint32_t>(NftPacketFilter::SetSizeFor(kV6))});
  loader.SetBatchBytes(NftPacketFilter::kBatchBytes);
  for (std::size_t i = 0; i < kV4; ++i) {
    const std::uint8_t a[4] = {11, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)};
    loader.Add(a, 4);
  }
  for (std::size_t i = 0; i < kV6; ++i) {
    // V6Text(i): 2001:db8:<i >> 32>:<i >> 16>::<i>, 16 bits each.
    std::uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8};
    a[4] = static_cast<std::uint8_t>(i >> 40);
    a[5] = static_cast<std::uint8_t>(i >> 32);
    a[6] = static_cast<std::uint8_t>(i >> 24);
    a[7] = static_cast<std::uint8_t>(i >> 16);
    a[14] = static_cast<std::uint8_t>(i >> 8);
    a[15] = static_cast<std::uint8_t>(i);
    loader.Add(a, 16);
  }
  loader.Flush();
  const auto done = std::chrono::steady_clock::now().time_since_epoch();
  std::printf("held=%zu synced=1 done_ns=%lld base_kib=0 hwm_kib=0 rss_kib=0 cpu_ms=%.1f user_ms=%.1f\n", kV4 + kV6,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(done).count()),
              ProcessCpuMs(), ProcessCpuMs(false));
  std::fflush(stdout);
  return 0;
}

// The child of a full load: a fresh service worker on the system's packet
// filter, one cycle against the server at `port`; prints what it holds, when
// the cycle ended (the steady clock, shared by every process here) and its
// resident set before the worker and at its peak.
int ServiceLoadChild(int port, const std::string& scratch) {
  const long baseKiB = ResidentKiB();
  const std::string dir = scratch + "/load-" + std::to_string(port) + "-" + std::to_string(::getpid());
  tarnwall::SyncWorker worker(ChildEnvironment(port, dir));
  worker.RunCycle();
  const auto done = std::chrono::steady_clock::now().time_since_epoch();
  const long hwmKiB = tarnwall::bench::StatusKiB("VmHWM:");
  std::printf("held=%d synced=%d done_ns=%lld base_kib=%ld hwm_kib=%ld rss_kib=%ld cpu_ms=%.1f user_ms=%.1f\n",
              worker.Engine().ActiveFilterCount(), worker.LastSyncTime() != 0 ? 1 : 0,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(done).count()), baseKiB,
              hwmKiB, ResidentKiB(), ProcessCpuMs(), ProcessCpuMs(false));
  std::fflush(stdout);
  std::filesystem::remove_all(dir);
  return 0;
}

struct LoadFigures {
  double ms = -1;         // process start to the last element in the kernel
  double cpuMs = -1;      // the process's user and system time
  double userMs = -1;     // of which user time
  double peakKiB = -1;    // resident set at its peak, above the start
  double steadyKiB = -1;  // resident set after the cycle, above the start
  long held = -1;
};

// One child of a full load: the service (port > 0) or the floor (port 0).
LoadFigures RunServiceLoad(int port) {
  const auto start = std::chrono::steady_clock::now().time_since_epoch();
  const auto out = tarnwall::test::RunCommand(
      port == 0 ? gSelf + " --floor-load" : gSelf + " --service-load " + std::to_string(port) + " " + gScratch);
  LoadFigures f;
  std::istringstream in(out.text);
  std::string word;
  long long done = 0;
  long base = 0, hwm = 0, rss = 0;
  bool synced = false;
  while (in >> word) {
    if (word.rfind("held=", 0) == 0) f.held = std::atol(word.c_str() + 5);
    if (word.rfind("synced=", 0) == 0) synced = word == "synced=1";
    if (word.rfind("done_ns=", 0) == 0) done = std::atoll(word.c_str() + 8);
    if (word.rfind("base_kib=", 0) == 0) base = std::atol(word.c_str() + 9);
    if (word.rfind("hwm_kib=", 0) == 0) hwm = std::atol(word.c_str() + 8);
    if (word.rfind("rss_kib=", 0) == 0) rss = std::atol(word.c_str() + 8);
    if (word.rfind("cpu_ms=", 0) == 0) f.cpuMs = std::atof(word.c_str() + 7);
    if (word.rfind("user_ms=", 0) == 0) f.userMs = std::atof(word.c_str() + 8);
  }
  if (!synced) {
    std::fprintf(stderr, "service load child failed:\n%s\n", out.text.c_str());
    f.held = -1;
    return f;
  }
  f.ms = static_cast<double>(done - std::chrono::duration_cast<std::chrono::nanoseconds>(start).count()) / 1e6;
  f.peakKiB = static_cast<double>(hwm - base);
  f.steadyKiB = static_cast<double>(rss - base);
  return f;
}

std::string WriteIpsetFile(const std::string& path) {
  const Lists& lists = GetLists();
  std::ofstream out(path);
  out << "create twb4 hash:ip family inet maxelem " << 2 * kV4 << "\ncreate twb6 hash:ip family inet6 maxelem "
      << 2 * kV6 << "\n";
  for (const auto& a : lists.fullV4) out << "add twb4 " << a << "\n";
  for (const auto& a : lists.fullV6) out << "add twb6 " << a << "\n";
  return path;
}

// The whole service from process start to every element in the kernel
// (1,000,000 IPv4 + 100,000 IPv6 from the reference server: request,
// decode, split, engine, backend), against `nft -f` of the same table and
// elements and against `ipset restore` of the same addresses with the
// iptables and ip6tables rules that drop them both ways (one command line);
// the three in rotating order. Also the service's peak resident set of the
// load and its resident set after it, per held address.
void ServiceFullLoad(benchmark::State& state) {
  tarnwall::test::TrustTestCa();
  ServerProcess large(WriteSeed("load.txt", kV4, kV6), "load");
  if (large.port == 0) {
    state.SkipWithError("the reference server did not start");
    return;
  }
  const std::string nftFile = WriteLoadFile();
  const std::string ipsetFile = WriteIpsetFile(gScratch + "/load.ipset");
  const std::string ipsetLoad =
      "ipset restore -f " + ipsetFile +
      " && iptables -A OUTPUT -m set --match-set twb4 dst -j DROP && iptables -A INPUT -m set --match-set twb4 src -j "
      "DROP && ip6tables -A OUTPUT -m set --match-set twb6 dst -j DROP && ip6tables -A INPUT -m set --match-set twb6 "
      "src -j DROP";
  const std::string ipsetClear =
      "iptables -F OUTPUT; iptables -F INPUT; ip6tables -F OUTPUT; ip6tables -F INPUT; ipset destroy twb4; ipset "
      "destroy twb6";
  const bool haveIpset = std::system("command -v ipset >/dev/null && command -v iptables >/dev/null") == 0;
  std::vector<double> serviceMs, serviceCpu, serviceUser, floorMs, floorCpu, floorUser, nftMs, ipsetMs, peak, steady;
  const int pairs = 3;
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      for (int k = 0; k < 4; ++k) {
        const int side = (pair + k) % 4;
        if (side == 0) {
          const LoadFigures f = RunServiceLoad(large.port);
          if (f.held != static_cast<long>(kV4 + kV6)) {
            state.SkipWithError("the service did not synchronise");
            return;
          }
          serviceMs.push_back(f.ms);
          serviceCpu.push_back(f.cpuMs);
          serviceUser.push_back(f.userMs);
          peak.push_back(f.peakKiB * 1024.0 / static_cast<double>(kV4 + kV6));
          steady.push_back(f.steadyKiB * 1024.0 / static_cast<double>(kV4 + kV6));
        } else if (side == 3) {
          const LoadFigures f = RunServiceLoad(0);
          if (f.held != static_cast<long>(kV4 + kV6)) {
            state.SkipWithError("the floor's load failed");
            return;
          }
          floorMs.push_back(f.ms);
          floorCpu.push_back(f.cpuMs);
          floorUser.push_back(f.userMs);
        } else if (side == 1) {
          nftMs.push_back(tarnwall::bench::MillisecondsOf([&] {
            if (Nft("-f " + nftFile) != 0) state.SkipWithError("nft -f failed");
          }));
          DeleteNftTable();
        } else if (haveIpset) {
          ipsetMs.push_back(tarnwall::bench::MillisecondsOf([&] {
            if (std::system(("exec sh -c '" + ipsetLoad + "' >/dev/null 2>&1").c_str()) != 0) {
              state.SkipWithError("ipset restore failed");
            }
          }));
          std::system(("sh -c '" + ipsetClear + "' >/dev/null 2>&1").c_str());
        }
        Settle();
      }
      std::printf(
          "whole-service load, pair %d: service %.0f ms (CPU %.0f ms, user %.0f), floor %.0f ms (CPU %.0f ms, user "
          "%.0f), nft -f %.0f ms, ipset restore %.0f ms\n",
          pair + 1, serviceMs.back(), serviceCpu.back(), serviceUser.back(), floorMs.back(), floorCpu.back(),
          floorUser.back(), nftMs.back(), ipsetMs.empty() ? -1.0 : ipsetMs.back());
      std::fflush(stdout);
    }
  }
  using namespace tarnwall::bench;
  const double s = Median(serviceMs), n = Median(nftMs);
  state.counters["service_ms"] = s;
  state.counters["nft_ms"] = n;
  PrintGoal("whole service, process start to 1,000,000 + 100,000 in the kernel, vs nft -f (medians of " +
                std::to_string(pairs) + ")",
            Format("%.2fx", s / n) + " (" + Format("%.0f", s) + " ms vs " + Format("%.0f", n) + " ms)", "<= 0.35x",
            s <= 0.35 * n);
  if (!ipsetMs.empty()) {
    const double i = Median(ipsetMs);
    state.counters["ipset_ms"] = i;
    PrintGoal("whole service, the same load, vs ipset restore with its iptables rules (medians of " +
                  std::to_string(pairs) + ")",
              Format("%.2fx", s / i) + " (" + Format("%.0f", s) + " ms vs " + Format("%.0f", i) + " ms)", "(figure)",
              true);
  }
  const double fw = Median(floorMs), sc = Median(serviceCpu), fc = Median(floorCpu);
  const std::string floorName =
      Format("%.0f KiB", static_cast<double>(tarnwall::platform::NftPacketFilter::kBatchBytes >> 10));
  PrintGoal("whole service, process start to 1,000,000 + 100,000 in the kernel, CPU, vs the minimal netlink loader (" +
                floorName + " batches, same set sizes) (medians of " + std::to_string(pairs) + ")",
            Format("%.2fx", sc / fc) + " (" + Format("%.0f", sc) + " ms vs " + Format("%.0f", fc) + " ms)", "<= 1.05x",
            sc <= 1.05 * fc);
  PrintGoal("whole service, the same load, wall from process start, vs the minimal netlink loader (medians of " +
                std::to_string(pairs) + ")",
            Format("%.2fx", s / fw) + " (" + Format("%.0f", s) + " ms vs " + Format("%.0f", fw) + " ms)", "<= 1.10x",
            s <= 1.10 * fw);
  PrintGoal("whole service, peak memory of the full load of 1,100,000 per held address",
            Format("%.0f bytes", Median(peak)), "<= 64 bytes", Median(peak) <= 64.0);
  PrintGoal("whole service, memory after the full load of 1,100,000 per held address",
            Format("%.0f bytes", Median(steady)), "<= 48 bytes", Median(steady) <= 48.0);
}

// The same service's peak and steady memory for a full list of 6,000,000
// (5,454,546 IPv4 + 545,454 IPv6), one run (the figure is memory, not time).
void ServiceLoadSixMillion(benchmark::State& state) {
  tarnwall::test::TrustTestCa();
  constexpr std::size_t kBig6 = 545'454, kBig4 = 6'000'000 - kBig6;
  const std::string seed = gScratch + "/six.txt";
  {
    std::ofstream out(seed);
    for (std::size_t i = 0; i < kBig4; ++i) out << V4Text(i) << '\n';
    for (std::size_t i = 0; i < kBig6; ++i) out << V6Text(i) << '\n';
  }
  ServerProcess server(seed, "six");
  if (server.port == 0) {
    state.SkipWithError("the reference server did not start");
    return;
  }
  LoadFigures f;
  for (auto _ : state) f = RunServiceLoad(server.port);
  if (f.held != static_cast<long>(kBig4 + kBig6)) {
    state.SkipWithError("the service did not synchronise");
    return;
  }
  using namespace tarnwall::bench;
  const double peak = f.peakKiB * 1024.0 / 6e6, steady = f.steadyKiB * 1024.0 / 6e6;
  state.counters["service_ms"] = f.ms;
  PrintGoal("whole service, peak memory of the full load of 6,000,000 per held address", Format("%.0f bytes", peak),
            "<= 64 bytes", peak <= 64.0);
  PrintGoal("whole service, memory after the full load of 6,000,000 per held address", Format("%.0f bytes", steady),
            "<= 48 bytes", steady <= 48.0);
}

BENCHMARK(ServiceFullLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(ServiceLoadSixMillion)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Rebuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(ServiceCycle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(ServiceLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(ServiceDelta)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// Counts the bytes the program holds on the heap (for the memory figure).
// The standard containers free with the sized delete, which tells the size,
// so no header has to be added to the blocks and the resident set stays
// what it would be without the counting.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  gHeapBytes += static_cast<long long>(size);
  gChunkBytes += ChunkOf(size);
  return p;
}
void operator delete(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  gHeapBytes -= static_cast<long long>(size);
  gChunkBytes -= ChunkOf(size);
  std::free(p);
}
// Unsized deletes (none on the engine's paths) are not subtracted.
void operator delete(void* p) noexcept { std::free(p); }
// The backend's large tables are aligned to huge pages.
void* operator new(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  void* p = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  gHeapBytes += static_cast<long long>(size);
  gChunkBytes += ChunkOf(size);
  return p;
}
void operator delete(void* p, std::size_t size, std::align_val_t) noexcept {
  if (p == nullptr) return;
  gHeapBytes -= static_cast<long long>(size);
  gChunkBytes -= ChunkOf(size);
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--service-child") return ServiceChild(std::atoi(argv[2]), argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--service-load") return ServiceLoadChild(std::atoi(argv[2]), argv[3]);
  if (argc == 2 && std::string(argv[1]) == "--floor-load") return FloorLoadChild();
  // Loopback is up inside: the service's cycle talks to the reference server on it.
  const tarnwall::bench::PrivateNetworkRun run(argc, argv);
  if (!run.inside) return run.RunAgainInside("filter_bench");
  gScratch = run.scratch;
  gSelf = std::filesystem::canonical("/proc/self/exe").string();
  return tarnwall::bench::RunRegisteredBenchmarks(run.argc, run.argv);
}
