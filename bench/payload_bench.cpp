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

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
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
    document =
        nlohmann::json{{wire::RemoveListMember(), refserver::JoinAddresses(refserver::DocumentationAddresses(1000))},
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
    benchmark::DoNotOptimize(remove.Starts().data());
    benchmark::DoNotOptimize(add.Starts().data());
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
            benchmark::DoNotOptimize(remove.Starts().data());
            benchmark::DoNotOptimize(add.Starts().data());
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
  bench::PrintGoal(
      "decoding the 1,000,000-address body, whole path vs openssl enc -d (medians of " + std::to_string(pairs) +
          " pairs)",
      bench::Format("%.2f", a / b) + " (" + bench::Format("%.0f", a) + " ms vs " + bench::Format("%.0f", b) + " ms)",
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
// Peak memory of the cycle's data path per body byte: the body of a
// 3,500,000-address delta (3,000,000 IPv4 added, 500,000 IPv6 removed)
// taken from the reply to its split address lists, the way the worker took
// it before (decoded and decrypted into new buffers while the body and the
// decrypted text stayed alive through the split) against the way it does
// now (decoded and decrypted where the body lies, the text dropped once the
// document holds the lists). Each side in a forked process of its own, so
// each has its own peak; sides alternated.
double PeakPerBodyByte(bool inPlace, const std::string& sourceBody) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The reply's body as the client hands it over: a buffer of its own,
    // counted in the peak.
    const long base = bench::StatusKiB("VmRSS:");
    std::string body(sourceBody.data(), sourceBody.size());
    std::size_t items = 0;
    if (inPlace) {
      std::string plain = std::move(body);
      if (!DecryptPayloadInPlace(plain, kKey)) ::_exit(3);
      const nlohmann::json doc = ParseBlockListDocument(plain);
      std::string().swap(plain);
      const ByteTexts removed = SplitAddressList(doc[wire::RemoveListMember()].get_ref<const std::string&>());
      const ByteTexts added = SplitAddressList(doc[wire::AddListMember()].get_ref<const std::string&>());
      items = removed.size() + added.size();
    } else {
      std::string plain;
      if (!DecryptPayload(body, kKey, plain)) ::_exit(3);
      const nlohmann::json doc = ParseBlockListDocument(plain);
      const ByteTexts removed = SplitAddressList(doc[wire::RemoveListMember()].get_ref<const std::string&>());
      const ByteTexts added = SplitAddressList(doc[wire::AddListMember()].get_ref<const std::string&>());
      items = removed.size() + added.size();
    }
    if (items != 3'500'000) ::_exit(4);
    const double perByte =
        static_cast<double>(bench::StatusKiB("VmHWM:") - base) * 1024.0 / static_cast<double>(sourceBody.size());
    if (::write(fds[1], &perByte, sizeof perByte) != static_cast<ssize_t>(sizeof perByte)) ::_exit(5);
    ::_exit(0);
  }
  ::close(fds[1]);
  double perByte = -1;
  if (::read(fds[0], &perByte, sizeof perByte) != static_cast<ssize_t>(sizeof perByte)) perByte = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? perByte : -1;
}

void BM_PeakPerBodyByte(benchmark::State& state) {
  std::string body;
  {
    std::vector<std::string> v4, v6;
    for (std::size_t i = 0; i < 3'000'000; ++i) {
      v4.push_back("11." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
                   std::to_string(i & 0xFF));
    }
    char text[64];
    for (std::size_t i = 0; i < 500'000; ++i) {
      std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::%zx", (i >> 32) & 0xFFFF, (i >> 16) & 0xFFFF, i & 0xFFFF);
      v6.emplace_back(text);
    }
    const std::string document = nlohmann::json{
        {wire::RemoveListMember(), refserver::JoinAddresses(v6)},
        {wire::AddListMember(), refserver::JoinAddresses(v4)},
        {wire::TotalMember(), 3'000'000},
        {wire::ExpectedCountMember(),
         3'000'000}}.dump();
    body = refserver::EncryptPayload(document, kKey);
  }
  std::vector<double> before, after;
  const int pairs = 3;
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      for (int side = 0; side < 2; ++side) {
        const bool inPlace = (side == 0) == (pair % 2 == 0);
        const double figure = PeakPerBodyByte(inPlace, body);
        if (figure < 0) {
          state.SkipWithError("a side failed");
          return;
        }
        (inPlace ? after : before).push_back(figure);
      }
    }
  }
  using namespace tarnwall::bench;
  const double a = Median(after), b = Median(before);
  state.counters["body_mib"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["peak_per_body_byte_before"] = b;
  state.counters["peak_per_body_byte_after"] = a;
  PrintGoal("peak memory of a 3,500,000-address delta from reply to split lists, per body byte (" +
                Format("%.0f", static_cast<double>(body.size()) / (1 << 20)) + " MiB body; medians of " +
                std::to_string(pairs) + ")",
            Format("%.2f", a) + " (before: " + Format("%.2f", b) + ")", "a small multiple, < before", a < b);
}
BENCHMARK(BM_PeakPerBodyByte)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The decoding's steps one at a time on the whole body, each a row of its own.
void OneStep(benchmark::State& state, void (*step)(const Payload&)) {
  const Payload& p = TheBody();
  for (auto _ : state) step(p);
}

[[maybe_unused]] const bool kStepsRegistered = [] {
  const std::pair<const char*, void (*)(const Payload&)> steps[] = {
      {"BM_Base64Decode", [](const Payload& p) { benchmark::DoNotOptimize(Base64Decode(p.body)); }},
      {"BM_DecryptPayload",
       [](const Payload& p) {
         std::string plain;
         benchmark::DoNotOptimize(DecryptPayload(p.body, kKey, plain));
       }},
      {"BM_JsonParse", [](const Payload& p) { benchmark::DoNotOptimize(nlohmann::json::parse(p.document)); }},
      {"BM_ParseBlockListDocument",
       [](const Payload& p) { benchmark::DoNotOptimize(ParseBlockListDocument(p.document)); }},
  };
  for (const auto& [name, step] : steps) {
    benchmark::RegisterBenchmark(name, OneStep, step)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  return true;
}();

void BM_SplitAddList(benchmark::State& state) {
  const Payload& p = TheBody();
  const std::string add = nlohmann::json::parse(p.document).at(wire::AddListMember()).get<std::string>();
  for (auto _ : state) benchmark::DoNotOptimize(SplitAddressList(add));
}
BENCHMARK(BM_SplitAddList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
