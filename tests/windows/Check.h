// The checks of the Windows programs in this folder: no test framework is
// built for the cross build, so each program records its checks here and ends
// with CheckSummary. The summary line is what the Wine runner
// (tests/support/run-under-wine.sh) looks for: a program that crashed, or
// quit early, under Wine may still end with status 0, but never prints it.
#pragma once

#include <cstdio>
#include <string>

namespace tarnwall::checks {

inline int& FailureCount() {
  static int failures = 0;
  return failures;
}

// Records one check: a failed one is printed with its place, the expression
// and the detail; a passed one with the detail only when `verbose`.
inline bool Check(bool ok, const char* expression, const char* file, int line, const std::string& detail = {}) {
  if (!ok) {
    ++FailureCount();
    std::printf("%s:%d: FAILED %s%s%s\n", file, line, expression, detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
  }
  return ok;
}

// A check named by what it shows rather than by its expression.
inline bool Expect(bool ok, const std::string& what, const std::string& detail = {}) {
  if (!ok) {
    ++FailureCount();
    std::printf("FAILED %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
  }
  return ok;
}

// Prints the summary line, "<program>: all checks passed" or
// "<program>: <n> check(s) failed", and returns the exit status.
inline int CheckSummary(const char* program) {
  if (FailureCount() == 0) {
    std::printf("%s: all checks passed\n", program);
  } else {
    std::printf("%s: %d check(s) failed\n", program, FailureCount());
  }
  std::fflush(stdout);
  return FailureCount() == 0 ? 0 : 1;
}

// The optional detail of TW_CHECK, without __VA_OPT__ (which MSVC's
// traditional preprocessor lacks).
inline std::string Detail() { return {}; }
inline std::string Detail(const std::string& detail) { return detail; }

}  // namespace tarnwall::checks

// TW_CHECK(condition) or TW_CHECK(condition, detail): evaluates to the outcome.
#define TW_CHECK(condition, ...)                                                          \
  ::tarnwall::checks::Check(static_cast<bool>(condition), #condition, __FILE__, __LINE__, \
                            ::tarnwall::checks::Detail(__VA_ARGS__))
