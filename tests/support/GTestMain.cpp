// The main of every GoogleTest program that has none of its own: as
// GoogleTest's, but a run with skipped tests reports CTest's skip.
#include "tests/support/SkipReport.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return tarnwall::test::RunAllTestsReportingSkips();
}
