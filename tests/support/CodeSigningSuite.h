// A GoogleTest fixture base whose tests share one CodeSigningFixture, made
// when the suite starts (certificates take a moment) and made the default
// trust store, so that the system trust check trusts exactly its CA.
// GoogleTest programs only: the rest of tests/support links no GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/CodeSigningFixture.h"

namespace tarnwall::test {

class CodeSigningSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signing = new CodeSigningFixture();
    signing->UseAsDefaultTrustStore();
  }
  static void TearDownTestSuite() {
    delete signing;
    signing = nullptr;
  }

  // Each suite deriving from this one has the fixture to itself while it runs.
  static inline CodeSigningFixture* signing = nullptr;
};

}  // namespace tarnwall::test
