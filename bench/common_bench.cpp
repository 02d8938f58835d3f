// Costs of the shared helpers: a protected literal after its first use (one
// test of a flag), the first use in a thread (a copy and a pass of XORs), a
// diagnostic log line (mutex, open, write, flush, close) and a version split.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/HostHelpers.h"
#include "common/Log.h"
#include "common/ProtectedLiteral.h"

namespace {

void LiteralText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TW_LITERAL("a benchmarked literal of 34 bytes").Text());
}
BENCHMARK(LiteralText);

// A fresh thread per iteration: the thread's start and end are part of the
// figure, so compare with ThreadOnly.
void LiteralFirstUseInThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread([] { benchmark::DoNotOptimize(TW_LITERAL("a benchmarked literal of 34 bytes").Text()); }).join();
  }
}
BENCHMARK(LiteralFirstUseInThread);

void ThreadOnly(benchmark::State& state) {
  for (auto _ : state) std::thread([] { benchmark::ClobberMemory(); }).join();
}
BENCHMARK(ThreadOnly);

void WriteLogLine(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "tarnwall-bench-log";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bench.log").string();
  const std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) tarnwall::WriteLogLine(path, message);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(WriteLogLine)->Arg(40)->Arg(4000);

void SplitVersion(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwall::SplitVersion("2.1.14"));
}
BENCHMARK(SplitVersion);

}  // namespace
