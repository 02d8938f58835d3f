// FilterEngine on nftables against `nft -f`, inside a private network
// namespace (main() runs the benchmarks again under `unshare --net`):
//
// - FullLoad: 1,000,000 IPv4 and 100,000 IPv6 addresses through
//   AddBlockFilters (5000-address transactions), 2,200,000 set elements;
// - Delta: 10,000 addresses removed and 10,000 others added on that table;
// - NftFileLoad / NftFileDelta: `nft -f` loading the same elements (same
//   table shape: four sets, two chains, four rules) from one file, and the
//   same delta as one file.
// FullLoad also reports the service's memory per blocked address: heap bytes
// (every allocation of the engine and the backend, counted by this program's
// operator new) and the growth of the resident set.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "filter/FilterEngine.h"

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

// The i-th IPv4 text, 11.0.0.0 onwards, and the i-th IPv6 text in 2001:db8::/32.
std::string V4Text(std::size_t i) {
  return "11." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
         std::to_string(i & 0xFF);
}
std::string V6Text(std::size_t i) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::%zx", (i >> 32) & 0xFFFF, (i >> 16) & 0xFFFF, i & 0xFFFF);
  return text;
}
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Full list, then the delta: the first kDelta* of each family leave, and as
// many new ones come.
struct Lists {
  std::vector<std::u16string> full;
  std::vector<std::u16string> removed;
  std::vector<std::u16string> added;
  std::vector<std::string> fullV4, fullV6, removedV4, removedV6, addedV4, addedV6;
};

const Lists& GetLists() {
  static const Lists lists = [] {
    Lists l;
    for (std::size_t i = 0; i < kV4; ++i) l.fullV4.push_back(V4Text(i));
    for (std::size_t i = 0; i < kV6; ++i) l.fullV6.push_back(V6Text(i));
    for (std::size_t i = 0; i < kDeltaV4; ++i) l.removedV4.push_back(V4Text(i));
    for (std::size_t i = 0; i < kDeltaV6; ++i) l.removedV6.push_back(V6Text(i));
    for (std::size_t i = 0; i < kDeltaV4; ++i) l.addedV4.push_back(V4Text(kV4 + i));
    for (std::size_t i = 0; i < kDeltaV6; ++i) l.addedV6.push_back(V6Text(kV6 + i));
    for (const auto& s : l.fullV4) l.full.push_back(Wide(s));
    for (const auto& s : l.fullV6) l.full.push_back(Wide(s));
    for (const auto& s : l.removedV4) l.removed.push_back(Wide(s));
    for (const auto& s : l.removedV6) l.removed.push_back(Wide(s));
    for (const auto& s : l.addedV4) l.added.push_back(Wide(s));
    for (const auto& s : l.addedV6) l.added.push_back(Wide(s));
    return l;
  }();
  return lists;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

void FullLoad(benchmark::State& state) {
  const Lists& lists = GetLists();
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    const long long heapBefore = gHeapBytes.load();
    const long long chunkBefore = gChunkBytes.load();
    const long rssBefore = ResidentKiB();
    auto engine = std::make_unique<tarnwall::FilterEngine>();
    engine->Open();
    state.ResumeTiming();
    const auto rejected = engine->AddBlockFilters(lists.full);
    state.PauseTiming();
    if (!rejected.empty() || engine->ActiveFilterCount() != static_cast<int>(lists.full.size())) {
      state.SkipWithError("not every address was blocked");
    }
    const double addresses = static_cast<double>(lists.full.size());
    state.counters["heap_bytes_per_address"] = static_cast<double>(gHeapBytes.load() - heapBefore) / addresses;
    state.counters["chunk_bytes_per_address"] = static_cast<double>(gChunkBytes.load() - chunkBefore) / addresses;
    // The resident set grows only in the first round; later rounds reuse
    // the pages the first one freed.
    if (first) {
      state.counters["rss_bytes_per_address"] = static_cast<double>(ResidentKiB() - rssBefore) * 1024.0 / addresses;
      first = false;
    }
    state.counters["elements"] = 2 * addresses;
    engine.reset();
    state.ResumeTiming();
  }
}

void Delta(benchmark::State& state) {
  const Lists& lists = GetLists();
  tarnwall::FilterEngine engine;
  engine.Open();
  engine.AddBlockFilters(lists.full);
  bool forward = true;
  for (auto _ : state) {
    // Alternate: take the delta, then take it back, so every round does the
    // same amount of work on a table of the same size.
    if (forward) {
      engine.RemoveBlockFilters(lists.removed);
      engine.AddBlockFilters(lists.added);
    } else {
      engine.RemoveBlockFilters(lists.added);
      engine.AddBlockFilters(lists.removed);
    }
    forward = !forward;
  }
  if (engine.ActiveFilterCount() != static_cast<int>(lists.full.size())) state.SkipWithError("count drifted");
}

// One nft script: the table shape of the backend and every element.
void WriteElements(std::ofstream& out, const char* verb, const char* set, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out << verb << " element inet twbench " << set << " { ";
  for (std::size_t i = 0; i < items.size(); ++i) out << (i ? ", " : "") << items[i];
  out << " }\n";
}

std::string WriteLoadFile() {
  const Lists& lists = GetLists();
  const std::string path = gScratch + "/load.nft";
  std::ofstream out(path);
  out << "table inet twbench {\n"
         "  set connect4 { type ipv4_addr; }\n  set accept4 { type ipv4_addr; }\n"
         "  set connect6 { type ipv6_addr; }\n  set accept6 { type ipv6_addr; }\n"
         "  chain output { type filter hook output priority 0; policy accept;\n"
         "    ip daddr @connect4 drop\n    ip6 daddr @connect6 drop\n  }\n"
         "  chain input { type filter hook input priority 0; policy accept;\n"
         "    ip saddr @accept4 drop\n    ip6 saddr @accept6 drop\n  }\n"
         "}\n";
  WriteElements(out, "add", "connect4", lists.fullV4);
  WriteElements(out, "add", "accept4", lists.fullV4);
  WriteElements(out, "add", "connect6", lists.fullV6);
  WriteElements(out, "add", "accept6", lists.fullV6);
  return path;
}

std::string WriteDeltaFile(bool forward) {
  const Lists& lists = GetLists();
  const std::string path = gScratch + (forward ? "/forward.nft" : "/back.nft");
  std::ofstream out(path);
  const auto& goneV4 = forward ? lists.removedV4 : lists.addedV4;
  const auto& goneV6 = forward ? lists.removedV6 : lists.addedV6;
  const auto& newV4 = forward ? lists.addedV4 : lists.removedV4;
  const auto& newV6 = forward ? lists.addedV6 : lists.removedV6;
  for (const char* set : {"connect4", "accept4"}) WriteElements(out, "delete", set, goneV4);
  for (const char* set : {"connect6", "accept6"}) WriteElements(out, "delete", set, goneV6);
  for (const char* set : {"connect4", "accept4"}) WriteElements(out, "add", set, newV4);
  for (const char* set : {"connect6", "accept6"}) WriteElements(out, "add", set, newV6);
  return path;
}

int Nft(const std::string& arguments) { return std::system(("nft " + arguments + " >/dev/null").c_str()); }

void NftFileLoad(benchmark::State& state) {
  const std::string file = WriteLoadFile();
  for (auto _ : state) {
    if (Nft("-f " + file) != 0) state.SkipWithError("nft -f failed");
    state.PauseTiming();
    Nft("delete table inet twbench");
    state.ResumeTiming();
  }
  state.counters["elements"] = 2.0 * (kV4 + kV6);
}

void NftFileDelta(benchmark::State& state) {
  const std::string load = WriteLoadFile();
  const std::string forward = WriteDeltaFile(true);
  const std::string back = WriteDeltaFile(false);
  Nft("-f " + load);
  bool ahead = true;
  for (auto _ : state) {
    if (Nft("-f " + (ahead ? forward : back)) != 0) state.SkipWithError("nft -f failed");
    ahead = !ahead;
  }
  Nft("delete table inet twbench");
}

BENCHMARK(FullLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(NftFileLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Delta)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(NftFileDelta)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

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

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--inside") {
    gScratch = argv[2];
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  // Never on the host's ruleset: run again in a network namespace of our own.
  const std::string scratch = std::filesystem::temp_directory_path() / "tw-filter-bench";
  std::filesystem::create_directories(scratch);
  std::string command = "unshare --net " + std::filesystem::canonical("/proc/self/exe").string() + " --inside " + scratch;
  for (int i = 1; i < argc; ++i) command += std::string(" '") + argv[i] + "'";
  const int rc = std::system(command.c_str());
  std::filesystem::remove_all(scratch);
  if (rc != 0) {
    std::fprintf(stderr, "filter_bench: cannot run in a private network namespace (needs root and unshare)\n");
    return 1;
  }
  return 0;
}
