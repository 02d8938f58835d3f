#include "common/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProtectedLiteral.h"
#include "platform/Host.h"
#include "platform/NamedMutex.h"

namespace tarnwall {

namespace {

const char* MutexName() { return TW_LITERAL("TarnwallLogMutex").Text(); }
const char* StampPattern() { return TW_LITERAL("[%Y-%m-%d %H:%M:%S] tarnwall: ").Text(); }
const char* CutMarkText() { return TW_LITERAL(" [cut]").Text(); }

// How many bytes of `message` fit behind a stamp of `stampBytes` bytes; the
// whole message when it fits, else a prefix that leaves room for the cut
// mark and ends before a UTF-8 sequence rather than inside one.
std::size_t FittingBytes(const std::string& message, std::size_t stampBytes, std::size_t markBytes) {
  if (stampBytes + message.size() <= kMaxLogLineBytes) return message.size();
  std::size_t keep = kMaxLogLineBytes - stampBytes - markBytes;
  // Back off over continuation bytes (10xxxxxx) to the start of the sequence.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80; ++i) --keep;
  return keep;
}

}  // namespace

std::string LogMutexName() { return MutexName(); }

std::string CutMark() { return CutMarkText(); }

namespace {

LogLineObserver lineObserver = nullptr;

}  // namespace

void SetLogLineObserver(LogLineObserver observer) noexcept { lineObserver = observer; }

namespace {

// Something that is no regular file at the log's name (a FIFO, a device, a
// link) is never written; standard error says so once for each log whose
// lines it skips until that log is usable again, so a planted FIFO neither
// blocks the writer nor floods anything. Allocation failures lose the line.
std::mutex reportMutex;
std::vector<std::string> unusableLogs;

void NoteLogUsable(const std::string& path, bool usable) {
  std::lock_guard lock(reportMutex);
  const auto known = std::find(unusableLogs.begin(), unusableLogs.end(), path);
  if (usable) {
    if (known != unusableLogs.end()) unusableLogs.erase(known);
    return;
  }
  if (known != unusableLogs.end()) return;
  unusableLogs.push_back(path);
  std::fprintf(stderr, "tarnwall: %s is not a regular file; its log lines are skipped\n", path.c_str());
}

template <typename Name>
void NoteUsable(Name name, bool usable) {
  // The common case, a usable log never reported, costs no copy of its name.
  {
    std::lock_guard lock(reportMutex);
    if (usable && unusableLogs.empty()) return;
  }
  NoteLogUsable(name(), usable);
}

// One line under the mutex, into the file `open` returns.
template <typename Open, typename Name>
void WriteLine(Open open, Name name, const std::string& message, std::uint32_t waitMs) noexcept {
  try {
    auto mutex = platform::NamedMutex::Open(MutexName());
    if (!mutex) return;
    // Obtained, timed out or abandoned: the line is written in every case.
    (void)mutex->Wait(waitMs);
    platform::Result why = platform::kSuccess;
    std::FILE* file = open(&why);
    if (file != nullptr || why == platform::kBadFileType) NoteUsable(name, file != nullptr);
    if (file != nullptr) {
      char stamp[64] = {};
      std::tm local{};
      if (platform::ToLocalTime(std::time(nullptr), local) &&
          std::strftime(stamp, sizeof stamp, StampPattern(), &local) == 0) {
        stamp[0] = '\0';  // a stamp that does not fit is left empty
      }
      std::fputs(stamp, file);
      const char* mark = CutMarkText();
      const std::size_t markBytes = std::strlen(mark);
      const std::size_t keep = FittingBytes(message, std::strlen(stamp), markBytes);
      std::fwrite(message.data(), 1, keep, file);
      if (keep < message.size()) std::fwrite(mark, 1, markBytes, file);
      std::fputc('\n', file);
      std::fflush(file);
      std::fclose(file);
    }
    mutex->Release();
  } catch (...) {
    // Allocation failure while opening the mutex: the line is lost.
  }
  if (lineObserver != nullptr) lineObserver(message);
}

}  // namespace

void WriteLogLine(const std::string& path, const std::string& message, std::uint32_t waitMs) noexcept {
  WriteLine([&path](platform::Result* why) { return platform::OpenSharedAppend(path.c_str(), why); },
            [&path] { return path; }, message, waitMs);
}

void WriteLogLine(const std::filesystem::path& path, const std::string& message, std::uint32_t waitMs) noexcept {
  WriteLine([&path](platform::Result* why) { return platform::OpenSharedAppend(path, why); },
            [&path] { return path.string(); }, message, waitMs);
}

}  // namespace tarnwall
