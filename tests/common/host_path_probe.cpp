// Prints "<length in UTF-16 units> <path as UTF-8>" for ExecutablePath(), so
// that host_helpers_test can run a copy of it from deep directories.
#include <cstdio>
#include <string>

#include "common/HostHelpers.h"
#include "platform/Utf16Text.h"

int main() {
  const std::u16string path = tarnwall::ExecutablePath();
  std::printf("%zu %s", path.size(), tarnwall::platform::Utf16ToUtf8(path).c_str());
  return path.empty() ? 1 : 0;
}
