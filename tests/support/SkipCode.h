// The exit code by which a test program tells CTest that it skipped: every
// test registration sets it as SKIP_RETURN_CODE.
#pragma once

namespace tarnwall::test {

inline constexpr int kSkipExitCode = 77;

}  // namespace tarnwall::test
