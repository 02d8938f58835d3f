// Paired measurements for the goal rows of `make bench`: the two sides of a
// comparison run alternately in one process, several pairs, and the medians
// and their ratio are reported.
//
// A goal row is one line on standard output:
//   goal: <what> | <figure> | <goal> | <met or not>
// tools/run-benchmarks.sh collects every such line into the closing table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwall::bench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

template <typename Work>
double MillisecondsOf(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time the calling thread has run, in nanoseconds (the scheduler's own
// account, to the nanosecond); -1 where the system does not tell it.
inline long long ThreadCpuNanoseconds() {
  std::ifstream stat("/proc/thread-self/schedstat");
  long long ns = -1;
  stat >> ns;
  return stat ? ns : -1;
}

// User and system CPU seconds of this process so far (/proc/self/stat, in
// clock ticks of 10 ms).
inline void ProcessCpuSeconds(double& user, double& system) {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks[2] = {0, 0};
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) ticks[0] = std::atol(field.c_str());
    if (i == 15) ticks[1] = std::atol(field.c_str());
  }
  user = static_cast<double>(ticks[0]) / 100.0;
  system = static_cast<double>(ticks[1]) / 100.0;
}

// A figure of /proc/self/status in KiB, named with its colon ("VmRSS:",
// "VmHWM:"); 0 when the system does not tell it.
inline long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  long value = 0;
  while (status >> word) {
    if (word == key) {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// The resident set of this process, in KiB.
inline long ResidentKiB() { return StatusKiB("VmRSS:"); }

// One round of a comparison: both sides, `firstFirst` choosing which one
// runs first (the caller turns it so that each side leads equally often).
template <typename First, typename Second>
void RunRound(bool firstFirst, First&& first, Second&& second) {
  if (firstFirst) {
    first();
    second();
  } else {
    second();
    first();
  }
}

inline std::string Format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

inline void PrintGoal(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("goal: %s | %s | %s | %s\n", what.c_str(), figure.c_str(), goal.c_str(), met ? "met" : "not met");
  std::fflush(stdout);
}

}  // namespace tarnwall::bench
