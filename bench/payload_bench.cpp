// The block-list body of 1,000,000 addresses, decoded all the way to address
// lists (base64, AES-256-CBC, JSON parse, split of both lists) as the worker
// does it, against `openssl enc -d -aes-256-cbc -base64` decrypting the same
// ciphertext, in wall-clock time. DecodeGoal (the goal row) alternates the
// two in pairs and compares the medians; the openssl figure includes its
// process start, which is what a command-line comparison means. The other
// benchmarks take the road step by step, and once with the general JSON
// parser.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchPairs.h"
#include "net/BlockListDocument.h"
#include "net/PayloadDecoding.h"
#include "net/WireNames.h"
#include "tools/reference-server/Addresses.h"
#include "tools/reference-server/PayloadCipher.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwall;

constexpr std::size_t kAddresses = 1'000'000;
const std::string kKey = "bench-key-0123456789abcdefghijkl";  // 32 bytes

std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Payload {
  std::string document, body;
  fs::path dir, cipherFile;
  std::string command;

  Payload() {
    document = nlohmann::json{{wire::RemoveListMember(), refserver::JoinAddresses(refserver::DocumentationAddresses(1000))},
                              {wire::AddListMember(), refserver::JoinAddresses(refserver::DocumentationAddresses(kAddresses))},
                              {wire::TotalMember(), kAddresses},
                              {wire::ExpectedCountMember(), kAddresses}}
                   .dump();
    const std::string iv = "bench-iv-16bytes";
    body = refserver::EncryptPayload(document, kKey, iv);
    // The same ciphertext for the command line, without the vector in front
    // (openssl takes it as -iv), base64 on one line (-A) like the body.
    const std::string raw = Base64Decode(body);
    dir = fs::temp_directory_path() / ("tarnwall-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    cipherFile = dir / "body.b64";
    std::ofstream(cipherFile, std::ios::binary) << refserver::Base64Encode(raw.substr(16));
    command = "openssl enc -d -aes-256-cbc -base64 -A -K " + Hex(kKey) + " -iv " + Hex(iv) + " -in '" +
              cipherFile.string() + "' -out /dev/null";
  }
  ~Payload() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const Payload& TheBody() {
  static Payload payload;
  return payload;
}

// Both ways of parsing the document, the rest of the road the same.
template <typename Parse>
void DecodeToAddressLists(benchmark::State& state, Parse parse) {
  const Payload& p = TheBody();
  for (auto _ : state) {
    std::string plain;
    if (!DecryptPayload(p.body, kKey, plain)) state.SkipWithError("decryption failed");
    const nlohmann::json doc = parse(plain);
    auto remove = SplitAddressList(doc.at(wire::RemoveListMember()).get_ref<const std::string&>());
    auto add = SplitAddressList(doc.at(wire::AddListMember()).get_ref<const std::string&>());
    if (add.size() != kAddresses) state.SkipWithError("wrong address count");
    benchmark::DoNotOptimize(remove.Views().data());
    benchmark::DoNotOptimize(add.Views().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.body.size()));
  state.counters["body_MB"] = static_cast<double>(p.body.size()) / 1e6;
}

// Decoding to the worker's lists against the command line, alternated.
void BM_DecodeGoal(benchmark::State& state) {
  const Payload& p = TheBody();
  std::vector<double> decode, openssl;
  const int pairs = 7;
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (pair % 2 == 0)) {
          decode.push_back(bench::MillisecondsOf([&] {
            std::string plain;
            if (!DecryptPayload(p.body, kKey, plain)) state.SkipWithError("decryption failed");
            const nlohmann::json doc = ParseBlockListDocument(plain);
            const auto remove = SplitAddressList(doc.at(wire::RemoveListMember()).get_ref<const std::string&>());
            const auto add = SplitAddressList(doc.at(wire::AddListMember()).get_ref<const std::string&>());
            if (add.size() != kAddresses) state.SkipWithError("wrong address count");
            benchmark::DoNotOptimize(remove.Views().data());
            benchmark::DoNotOptimize(add.Views().data());
          }));
        } else {
          openssl.push_back(bench::MillisecondsOf([&] {
            if (std::system(p.command.c_str()) != 0) state.SkipWithError("openssl enc failed");
          }));
        }
      }
    }
  }
  const double a = bench::Median(decode), b = bench::Median(openssl);
  state.counters["decode_ms"] = a;
  state.counters["openssl_ms"] = b;
  state.counters["ratio"] = a / b;
  bench::PrintGoal("decoding the 1,000,000-address body, whole path vs openssl enc -d (medians of " +
                       std::to_string(pairs) + " pairs)",
                   bench::Format("%.2f", a / b) + " (" + bench::Format("%.0f", a) + " ms vs " +
                       bench::Format("%.0f", b) + " ms)",
                   "<= 3", a <= 3 * b);
}
BENCHMARK(BM_DecodeGoal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The worker's road: the block-list document parser.
void BM_DecodeToAddressLists(benchmark::State& state) {
  DecodeToAddressLists(state, [](const std::string& plain) { return ParseBlockListDocument(plain); });
}
BENCHMARK(BM_DecodeToAddressLists)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the general JSON parser, for comparison.
void BM_DecodeToAddressListsGeneralParser(benchmark::State& state) {
  DecodeToAddressLists(state, [](const std::string& plain) { return nlohmann::json::parse(plain); });
}
BENCHMARK(BM_DecodeToAddressListsGeneralParser)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslCommandLine(benchmark::State& state) {
  const Payload& p = TheBody();
  for (auto _ : state) {
    if (std::system(p.command.c_str()) != 0) state.SkipWithError("openssl enc failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.body.size()));
}
BENCHMARK(BM_OpensslCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The steps one by one, to see where the time of the whole goes.
void BM_Base64Decode(benchmark::State& state) {
  const Payload& p = TheBody();
  for (auto _ : state) benchmark::DoNotOptimize(Base64Decode(p.body));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptPayload(benchmark::State& state) {
  const Payload& p = TheBody();
  for (auto _ : state) {
    std::string plain;
    benchmark::DoNotOptimize(DecryptPayload(p.body, kKey, plain));
  }
}
BENCHMARK(BM_DecryptPayload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonParse(benchmark::State& state) {
  const Payload& p = TheBody();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(p.document));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseBlockListDocument(benchmark::State& state) {
  const Payload& p = TheBody();
  for (auto _ : state) benchmark::DoNotOptimize(ParseBlockListDocument(p.document));
}
BENCHMARK(BM_ParseBlockListDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitAddList(benchmark::State& state) {
  const Payload& p = TheBody();
  const std::string add = nlohmann::json::parse(p.document).at(wire::AddListMember()).get<std::string>();
  for (auto _ : state) benchmark::DoNotOptimize(SplitAddressList(add));
}
BENCHMARK(BM_SplitAddList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
