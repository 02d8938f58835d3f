// Runs every GoogleTest test of a program and tells CTest about skips: a
// program whose tests all passed but some skipped exits with kSkipExitCode
// (CTest's SKIP_RETURN_CODE, so the run counts it as skipped, not passed)
// after one "SKIPPED: <test>: <reason>" line per skipped test. A failure
// outranks a skip: the result is then GoogleTest's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/SkipCode.h"

namespace tarnwall::test {

inline int RunAllTestsReportingSkips() {
  const int rc = RUN_ALL_TESTS();
  if (rc != 0) return rc;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  int skipped = 0;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(t);
      const ::testing::TestResult& result = *info.result();
      if (!info.should_run() || !result.Skipped()) continue;
      ++skipped;
      const char* reason = "";
      for (int p = 0; p < result.total_part_count(); ++p) {
        if (result.GetTestPartResult(p).skipped()) reason = result.GetTestPartResult(p).message();
      }
      std::printf("SKIPPED: %s.%s: %s\n", suite.name(), info.name(), reason);
    }
  }
  if (skipped == 0) return 0;
  std::printf("SKIPPED: %d of %d tests did not run\n", skipped, unit.test_to_run_count());
  std::fflush(stdout);
  return kSkipExitCode;
}

}  // namespace tarnwall::test
