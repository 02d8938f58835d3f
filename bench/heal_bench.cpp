// What healing and the stored list cost with 1,000,000 IPv4 + 100,000 IPv6
// addresses held, on nftables inside a private network namespace (main()
// runs the benchmarks again under `unshare --net`). Each figure against a
// side that does comparable work, the two alternated in one run, medians:
//
// - HealCheck: Heal with nothing lost, the cheap check (every cycle) and the
//   thorough one (every twelfth), against the whole list applied again
//   unchanged (ReplaceBlockFilters of the held list, what a cursor-0 cycle
//   that finds nothing to do costs).
// - HealLostFilters: Heal after both filters of 500 addresses (1,000
//   filters, their 500 elements gone from the kernel) were lost, against a
//   delta that adds 500 new addresses (the same kernel work).
// - HealLostSession: Heal of a session the system reports gone (a new
//   session refilled from the table), against close and refill (Reset, then
//   AddBlockFilters of the whole list).
// - StoredList: the held list written as the worker stores it (texts,
//   checksum, atomic owner-only write) and read back (read, checksum, split),
//   against a plain write and a plain read of the same bytes.
// - StoredDelta (goal rows): what the worker's store writes after a delta of
//   10,000 addresses out and 10,000 in (its journal record), in bytes and in
//   CPU time, against the whole list written again (what every changed cycle
//   wrote before the journal).
//
// Losses are injected at the packet-filter seam: a wrapper around the
// system's backend deletes the filters it is to lose (so the kernel really
// lacks them) and reports their ids from its next CheckFilters, or reports
// the session gone; otherwise CheckFilters is the backend's own. No goal
// rows: these are figures (tools/run-benchmarks.sh lists the `figure:` lines).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/BenchAddresses.h"
#include "bench/BenchPairs.h"
#include "bench/support/PrivateNetworkRun.h"
#include "filter/FilterEngine.h"
#include "net/PayloadDecoding.h"
#include "platform/PacketFilter.h"
#include "platform/StoredFile.h"
#include "service/StoredList.h"

namespace {

using tarnwall::ByteTexts;
using tarnwall::FilterEngine;
using tarnwall::bench::Format;
using tarnwall::bench::Median;
using tarnwall::bench::MillisecondsOf;
using tarnwall::bench::PrintGoal;
namespace platform = tarnwall::platform;

constexpr std::size_t kV4 = 1'000'000;
constexpr std::size_t kV6 = 100'000;
constexpr std::size_t kLostAddresses = 500;  // both filters each: 1,000 filters

std::string gScratch;

// The system's backend with losses injected: every call goes through, and
// the filter ids it hands out are remembered so that some can be lost.
class LossInjectingFilter : public platform::PacketFilter {
 public:
  LossInjectingFilter() : inner(platform::MakeSystemPacketFilter()) {}

  platform::Result OpenSession(const platform::SessionRecord& s) override {
    ids.clear();
    firstLoad = 0;
    return inner->OpenSession(s);
  }
  platform::Result CloseSession() override { return inner->CloseSession(); }
  platform::Result AddProvider(const platform::ProviderRecord& p) override { return inner->AddProvider(p); }
  platform::Result AddSublayer(const platform::SublayerRecord& s) override { return inner->AddSublayer(s); }
  platform::Result BeginTransaction() override { return inner->BeginTransaction(); }
  platform::Result CommitTransaction() override { return inner->CommitTransaction(); }
  platform::Result AbortTransaction() override { return inner->AbortTransaction(); }
  platform::Result AddFilter(const platform::FilterRecord& f, std::uint64_t& id) override {
    const platform::Result r = inner->AddFilter(f, id);
    if (r == platform::kSuccess) ids.push_back(id);
    return r;
  }
  platform::Result DeleteFilterById(std::uint64_t id) override { return inner->DeleteFilterById(id); }
  void ExpectAddresses(std::size_t v4, std::size_t v6) override { inner->ExpectAddresses(v4, v6); }
  platform::Result CheckFilters(bool thorough, std::vector<std::uint64_t>& lost) override {
    if (sessionGone) {
      sessionGone = false;
      return platform::kFwpSessionAborted;
    }
    const platform::Result r = inner->CheckFilters(thorough, lost);
    lost.insert(lost.end(), pendingLost.begin(), pendingLost.end());
    pendingLost.clear();
    return r;
  }

  // Deletes `addresses` addresses' filters in one transaction, spread over
  // the list (the engine adds a text's two filters one after the other), and
  // reports them lost at the next check. False when the kernel refused.
  // Each call loses other addresses of the first load (`round` shifts them).
  bool LoseFilters(std::size_t addresses, std::size_t round) {
    if (firstLoad == 0) firstLoad = ids.size();
    const std::size_t step = firstLoad / 2 / addresses;
    if (round >= step || inner->BeginTransaction() != platform::kSuccess) return false;
    for (std::size_t a = 0; a < addresses; ++a) {
      for (std::size_t k = 0; k < 2; ++k) {
        const std::uint64_t id = ids[2 * (a * step + round) + k];
        if (inner->DeleteFilterById(id) != platform::kSuccess) return false;
        pendingLost.push_back(id);
      }
    }
    return inner->CommitTransaction() == platform::kSuccess;
  }
  void LoseSession() { sessionGone = true; }

 private:
  std::unique_ptr<platform::PacketFilter> inner;
  std::vector<std::uint64_t> ids;  // in the order they were added
  std::size_t firstLoad = 0;       // ids of the load that LoseFilters picks from
  std::vector<std::uint64_t> pendingLost;
  bool sessionGone = false;
};

struct Held {
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
  std::vector<std::string> fresh;  // addresses not in the list
  std::vector<std::string_view> freshViews;
};

const Held& GetHeld() {
  static const Held held = [] {
    Held h;
    for (std::size_t i = 0; i < kV4; ++i) h.texts.push_back(tarnwall::bench::V4Text(i));
    for (std::size_t i = 0; i < kV6; ++i) h.texts.push_back(tarnwall::bench::V6Text(i));
    for (std::size_t i = 0; i < kLostAddresses; ++i) h.fresh.push_back(tarnwall::bench::V4Text(2 * kV4 + i));
    for (const auto& t : h.texts) h.views.emplace_back(t);
    for (const auto& t : h.fresh) h.freshViews.emplace_back(t);
    return h;
  }();
  return held;
}

// A loaded engine on the injecting backend.
struct Loaded {
  LossInjectingFilter* backend = nullptr;
  std::unique_ptr<FilterEngine> engine;
  Loaded() {
    auto filter = std::make_unique<LossInjectingFilter>();
    backend = filter.get();
    engine = std::make_unique<FilterEngine>(std::move(filter));
    engine->Open();
    engine->AddBlockFilters(ByteTexts(GetHeld().views));
  }
  bool Whole() const { return engine->ActiveFilterCount() == static_cast<int>(kV4 + kV6); }
};

// The kernel frees a big table's elements after the call that dropped it
// returns; let that finish before the next side is timed.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

void Figure(const std::string& what, double a, double b, const char* unit) {
  std::printf("figure: %s | %s (%s %s vs %s %s)\n", what.c_str(), Format("%.3fx", a / b).c_str(),
              Format(a < 10 ? "%.3f" : "%.0f", a).c_str(), unit, Format(b < 10 ? "%.3f" : "%.0f", b).c_str(), unit);
  std::fflush(stdout);
}

// Runs `first` and `second` alternately, `pairs` times each, which one goes
// first changing every pair; returns the medians.
template <typename A, typename B>
std::pair<double, double> Alternate(int pairs, A&& first, B&& second) {
  std::vector<double> a, b;
  for (int pair = 0; pair < pairs; ++pair) {
    if (pair % 2 == 0) {
      a.push_back(first());
      b.push_back(second());
    } else {
      b.push_back(second());
      a.push_back(first());
    }
  }
  return {Median(a), Median(b)};
}

void HealCheck(benchmark::State& state, Loaded& loaded) {
  const ByteTexts list(GetHeld().views);
  for (auto _ : state) {
    const auto heal = [&](bool thorough) {
      return [&, thorough] {
        return MillisecondsOf([&] {
          if (loaded.engine->Heal(thorough).AnythingLost()) state.SkipWithError("a loss was found");
        });
      };
    };
    const auto reapply = [&] { return MillisecondsOf([&] { loaded.engine->ReplaceBlockFilters(list); }); };
    const auto [cheap, reapplied] = Alternate(7, heal(false), reapply);
    const auto [thorough, reapplied2] = Alternate(5, heal(true), reapply);
    state.counters["cheap_ms"] = cheap;
    state.counters["thorough_ms"] = thorough;
    state.counters["reapply_ms"] = reapplied;
    Figure("heal check, nothing lost, 1,100,000 held: cheap (every cycle) vs the whole list applied again unchanged",
           cheap, reapplied, "ms");
    Figure(
        "heal check, nothing lost, 1,100,000 held: thorough (every twelfth cycle) vs the whole list applied "
        "again unchanged",
        thorough, reapplied2, "ms");
  }
}

void HealLostFilters(benchmark::State& state, Loaded& loaded) {
  const ByteTexts fresh(GetHeld().freshViews);
  std::size_t round = 0;
  for (auto _ : state) {
    const auto [healed, added] = Alternate(
        7,
        [&] {
          if (!loaded.backend->LoseFilters(kLostAddresses, round++))
            state.SkipWithError("the filters could not be deleted");
          tarnwall::HealReport report;
          const double ms = MillisecondsOf([&] { report = loaded.engine->Heal(false); });
          if (report.lostFilters != 2 * kLostAddresses || report.restoredFilters != 2 * kLostAddresses) {
            state.SkipWithError("the heal did not restore every lost filter");
          }
          return ms;
        },
        [&] {
          const double ms = MillisecondsOf([&] { loaded.engine->AddBlockFilters(fresh); });
          if (loaded.engine->ActiveFilterCount() != static_cast<int>(kV4 + kV6 + kLostAddresses)) {
            state.SkipWithError("the delta was not added");
          }
          loaded.engine->RemoveBlockFilters(fresh);
          return ms;
        });
    state.counters["heal_ms"] = healed;
    state.counters["delta_ms"] = added;
    Figure("heal of 1,000 lost filters (500 addresses) with 1,100,000 held vs a delta adding 500 addresses", healed,
           added, "ms");
  }
}

void HealLostSession(benchmark::State& state, Loaded& loaded) {
  const ByteTexts list(GetHeld().views);
  for (auto _ : state) {
    const auto [rebuilt, refilled] = Alternate(
        3,
        [&] {
          loaded.backend->LoseSession();
          tarnwall::HealReport report;
          const double ms = MillisecondsOf([&] { report = loaded.engine->Heal(false); });
          if (!report.sessionLost || !loaded.Whole()) state.SkipWithError("the session was not rebuilt");
          Settle();
          return ms;
        },
        [&] {
          const double ms = MillisecondsOf([&] {
            loaded.engine->Reset();
            loaded.engine->AddBlockFilters(list);
          });
          if (!loaded.Whole()) state.SkipWithError("the refill failed");
          Settle();
          return ms;
        });
    state.counters["rebuild_ms"] = rebuilt;
    state.counters["refill_ms"] = refilled;
    Figure("lost session rebuilt from the table, 1,100,000 held, vs close and refill from the list", rebuilt, refilled,
           "ms");
  }
}

void StoredList(benchmark::State& state, Loaded& loaded) {
  const std::filesystem::path stored = gScratch + "/tw_list.dat";
  const std::filesystem::path plain = gScratch + "/plain.dat";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto [written, plainWritten] = Alternate(
        7,
        [&] {
          return MillisecondsOf([&] {
            std::string content(tarnwall::StoredListHeaderBytes(), ' ');
            loaded.engine->AppendHeldTexts(content);
            tarnwall::SealStoredList(content);
            bytes = content.size();
            if (platform::WriteStoredFile(stored, content) != platform::kSuccess) {
              state.SkipWithError("the stored list was not written");
            }
          });
        },
        [&] {
          return MillisecondsOf([&] {
            const std::string content = loaded.engine->HeldTexts();
            const std::filesystem::path next = plain.string() + ".next";
            std::ofstream(next, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
            std::filesystem::rename(next, plain);
          });
        });
    const auto [read, plainRead] = Alternate(
        7,
        [&] {
          return MillisecondsOf([&] {
            std::string content;
            if (platform::ReadStoredFile(stored, tarnwall::kMaxStoredListBytes, content) != platform::kSuccess) {
              state.SkipWithError("the stored list was not read");
              return;
            }
            const auto texts = tarnwall::DecodeStoredList(content);
            if (!texts || tarnwall::SplitAddressList(*texts).size() != kV4 + kV6) {
              state.SkipWithError("the stored list did not read back whole");
            }
          });
        },
        [&] {
          return MillisecondsOf([&] {
            std::ifstream in(plain, std::ios::binary | std::ios::ate);
            std::string content(static_cast<std::size_t>(in.tellg()), '\0');
            in.seekg(0).read(content.data(), static_cast<std::streamsize>(content.size()));
            if (tarnwall::SplitAddressList(std::string_view(content)).size() != kV4 + kV6) {
              state.SkipWithError("the plain file did not read back whole");
            }
          });
        });
    state.counters["write_ms"] = written;
    state.counters["read_ms"] = read;
    state.counters["bytes"] = static_cast<double>(bytes);
    Figure("stored list of 1,100,000 (" + Format("%.1f", bytes / 1048576.0) +
               " MiB) written (texts, checksum, owner-only atomic write) vs the same texts written plainly",
           written, plainWritten, "ms");
    Figure("stored list of 1,100,000 read (read, checksum, split) vs the plain file read and split", read, plainRead,
           "ms");
  }
}

void StoredDelta(benchmark::State& state, Loaded& loaded) {
  constexpr std::size_t kDelta = 10'000;
  const Held& held = GetHeld();
  std::vector<std::string> freshTexts;
  for (std::size_t i = 0; i < kDelta; ++i) freshTexts.push_back(tarnwall::bench::V4Text(3 * kV4 + i));
  const std::vector<std::string_view> freshViews(freshTexts.begin(), freshTexts.end());
  const ByteTexts fresh(freshViews);
  const ByteTexts out(std::span<const std::string_view>(held.views).first(kDelta));
  const std::filesystem::path base = gScratch + "/delta/tw_list.dat";
  std::filesystem::create_directories(base.parent_path());
  tarnwall::StoredList stored(base);
  if (stored.Store(*loaded.engine) != platform::kSuccess) state.SkipWithError("the base was not written");
  std::vector<double> journalBytes;
  bool swapped = false;
  // Each round moves the list one way (out of the held, fresh in) or back.
  const auto delta = [&] {
    loaded.engine->RemoveBlockFilters(swapped ? fresh : out);
    loaded.engine->AddBlockFilters(swapped ? out : fresh);
    swapped = !swapped;
  };
  for (auto _ : state) {
    const auto [journal, whole] = Alternate(
        7,
        [&] {
          delta();
          const std::uint64_t before = stored.BytesWritten();
          const long long cpu0 = tarnwall::bench::ThreadCpuNanoseconds();
          if (stored.Store(*loaded.engine) != platform::kSuccess) state.SkipWithError("the journal was not written");
          const long long cpu1 = tarnwall::bench::ThreadCpuNanoseconds();
          journalBytes.push_back(static_cast<double>(stored.BytesWritten() - before));
          return static_cast<double>(cpu1 - cpu0) / 1e6;
        },
        [&] {
          const long long cpu0 = tarnwall::bench::ThreadCpuNanoseconds();
          std::string content(tarnwall::StoredListHeaderBytes(), ' ');
          loaded.engine->AppendHeldTexts(content);
          tarnwall::SealStoredList(content);
          if (platform::WriteStoredFile(gScratch + "/whole.dat", content) != platform::kSuccess) {
            state.SkipWithError("the whole list was not written");
          }
          return static_cast<double>(tarnwall::bench::ThreadCpuNanoseconds() - cpu0) / 1e6;
        });
    if (swapped) delta();  // the held list as it was
    const double bytes = tarnwall::bench::Median(journalBytes);
    state.counters["journal_bytes"] = bytes;
    PrintGoal("bytes the stored list writes after a 10,000/10,000 delta at 1,100,000 held (median of 7)",
              Format("%.0f bytes", bytes), "<= 1 MB", bytes <= 1e6);
    PrintGoal(
        "stored list after a 10,000/10,000 delta at 1,100,000 held, CPU, vs the whole list written (medians of 7)",
        Format("%.2fx", journal / whole) + " (" + Format("%.2f", journal) + " ms vs " + Format("%.2f", whole) + " ms)",
        "<= 0.1x", journal <= 0.1 * whole);
  }
}

// Each measurement on an engine of its own, loaded with the held list; it
// must hold every address before and after.
void OnLoaded(benchmark::State& state, void (*measure)(benchmark::State&, Loaded&)) {
  Loaded loaded;
  if (!loaded.Whole()) {
    state.SkipWithError("the load failed");
    return;
  }
  measure(state, loaded);
  if (!loaded.Whole()) state.SkipWithError("addresses were lost");
}

[[maybe_unused]] const bool kRegistered = [] {
  const std::pair<const char*, void (*)(benchmark::State&, Loaded&)> measurements[] = {
      {"HealCheck", HealCheck},
      {"HealLostFilters", HealLostFilters},
      {"HealLostSession", HealLostSession},
      {"StoredList", StoredList},
      {"StoredDelta", StoredDelta}};
  for (const auto& [name, measure] : measurements) {
    benchmark::RegisterBenchmark(name, OnLoaded, measure)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  const tarnwall::bench::PrivateNetworkRun run(argc, argv);
  if (!run.inside) return run.RunAgainInside("heal_bench");
  gScratch = run.scratch;
  return tarnwall::bench::RunRegisteredBenchmarks(run.argc, run.argv);
}
