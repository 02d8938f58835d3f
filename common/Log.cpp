#include "common/Log.h"

#include <cstdio>
#include <ctime>

#include "common/ProtectedLiteral.h"
#include "platform/Host.h"
#include "platform/NamedMutex.h"

namespace tarnwall {

namespace {

const char* MutexName() { return TW_LITERAL("TarnwallLogMutex").Text(); }
const char* StampPattern() { return TW_LITERAL("[%Y-%m-%d %H:%M:%S] tarnwall: ").Text(); }

}  // namespace

std::string LogMutexName() { return MutexName(); }

namespace {

// One line under the mutex, into the file `open` returns.
template <typename Open>
void WriteLine(Open open, const std::string& message, std::uint32_t waitMs) noexcept {
  try {
    auto mutex = platform::NamedMutex::Open(MutexName());
    if (!mutex) return;
    // Obtained, timed out or abandoned: the line is written in every case.
    (void)mutex->Wait(waitMs);
    if (std::FILE* file = open()) {
      char stamp[64] = {};
      std::tm local{};
      if (platform::ToLocalTime(std::time(nullptr), local) &&
          std::strftime(stamp, sizeof stamp, StampPattern(), &local) == 0) {
        stamp[0] = '\0';  // a stamp that does not fit is left empty
      }
      std::fputs(stamp, file);
      std::fwrite(message.data(), 1, message.size(), file);
      std::fputc('\n', file);
      std::fflush(file);
      std::fclose(file);
    }
    mutex->Release();
  } catch (...) {
    // Allocation failure while opening the mutex: the line is lost.
  }
}

}  // namespace

void WriteLogLine(const std::string& path, const std::string& message, std::uint32_t waitMs) noexcept {
  WriteLine([&path] { return platform::OpenSharedAppend(path.c_str()); }, message, waitMs);
}

void WriteLogLine(const std::filesystem::path& path, const std::string& message, std::uint32_t waitMs) noexcept {
  WriteLine([&path] { return platform::OpenSharedAppend(path); }, message, waitMs);
}

}  // namespace tarnwall
