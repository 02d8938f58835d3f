// The engine's address path without a packet filter: reading 1,000,000 texts
// (90 % IPv4, 10 % IPv6, as the filter benchmarks load) as addresses, adding
// them to an engine whose backend only hands out filter ids, and a delta of
// 10,000 removed and 10,000 added on 1,100,000 held, so the figures are the
// engine's own work (parse, condition, table, batches) per address.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchAddresses.h"
#include "filter/FilterEngine.h"
#include "platform/PacketFilter.h"

namespace {

using tarnwall::platform::Result;

// Takes every change and holds nothing: the cost left is the engine's.
class IdOnlyPacketFilter : public tarnwall::platform::PacketFilter {
 public:
  Result OpenSession(const tarnwall::platform::SessionRecord&) override { return 0; }
  Result CloseSession() override { return 0; }
  Result AddProvider(const tarnwall::platform::ProviderRecord&) override { return 0; }
  Result AddSublayer(const tarnwall::platform::SublayerRecord&) override { return 0; }
  Result BeginTransaction() override { return 0; }
  Result CommitTransaction() override { return 0; }
  Result AbortTransaction() override { return 0; }
  Result AddFilter(const tarnwall::platform::FilterRecord&, std::uint64_t& id) override {
    id = ++lastId;
    return 0;
  }
  Result DeleteFilterById(std::uint64_t) override { return 0; }

 private:
  std::uint64_t lastId = 0;
};

// The texts and views of a list of `count` addresses, every tenth IPv6.
struct AddressList {
  explicit AddressList(std::size_t count) {
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      texts.push_back(i % 10 == 9 ? tarnwall::bench::V6Text(i) : tarnwall::bench::V4Text(i));
    }
    views.assign(texts.begin(), texts.end());
  }
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
};

void ReadAddressTexts(benchmark::State& state) {
  const AddressList list(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t addresses = 0;
    for (const std::string_view text : list.views) addresses += tarnwall::FilterEngine::IsAddressText(text) ? 1 : 0;
    benchmark::DoNotOptimize(addresses);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReadAddressTexts)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void AddToEngine(benchmark::State& state) {
  const AddressList list(static_cast<std::size_t>(state.range(0)));
  tarnwall::FilterEngine engine(std::make_unique<IdOnlyPacketFilter>());
  for (auto _ : state) {
    engine.Open();
    benchmark::DoNotOptimize(engine.AddBlockFilters(tarnwall::ByteTexts(list.views)));
    state.PauseTiming();
    engine.Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AddToEngine)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Forward removes the first 10,000 held and adds 10,000 new ones, back
// undoes it: every round does the same work on a table of the same size.
void DeltaOnEngine(benchmark::State& state) {
  constexpr std::size_t kHeld = 1'100'000, kDelta = 10'000;
  const AddressList list(kHeld + kDelta);
  const std::span<const std::string_view> all(list.views);
  const tarnwall::ByteTexts held(all.first(kHeld)), removed(all.first(kDelta)), added(all.last(kDelta));
  tarnwall::FilterEngine engine(std::make_unique<IdOnlyPacketFilter>());
  engine.Open();
  engine.AddBlockFilters(held);
  bool forward = true;
  for (auto _ : state) {
    engine.RemoveBlockFilters(forward ? removed : added);
    engine.AddBlockFilters(forward ? added : removed);
    forward = !forward;
  }
  if (engine.ActiveFilterCount() != static_cast<int>(kHeld)) state.SkipWithError("the delta lost addresses");
  state.SetItemsProcessed(state.iterations() * 2 * kDelta);
}
BENCHMARK(DeltaOnEngine)->Unit(benchmark::kMillisecond);

}  // namespace
