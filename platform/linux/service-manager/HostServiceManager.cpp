#include "platform/linux/service-manager/HostServiceManager.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/linux/Errno.h"
#include "platform/linux/FdIo.h"

namespace tarnwall::platform::hostsm {

namespace {

// The whole text must be one decimal number: "12x" fails because parsing stops before the end, and
// a sign, a space or a value past 64 bits fails too. `out` may have been written even when the
// result is false.
bool ParseNumber(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string> SplitSpaces(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

}  // namespace

// A variable set to the empty string counts as unset.
std::filesystem::path StateDirectory() {
  const char* dir = std::getenv(kDirectoryVariable);
  return (dir && *dir) ? std::filesystem::path(dir) : std::filesystem::path(kDefaultDirectory);
}

std::filesystem::path RuntimeDirectory() {
  const char* run = std::getenv(kRuntimeVariable);
  if (run && *run) return std::filesystem::path(run);
  const char* dir = std::getenv(kDirectoryVariable);
  return (dir && *dir) ? std::filesystem::path(dir) : std::filesystem::path(kDefaultRuntimeDirectory);
}

// Accepts ASCII only, which NarrowName depends on. With no slash and no leading dot, a name is a
// single path component and cannot be "..".
bool ValidServiceName(const std::u16string& name) {
  if (name.empty() || name.size() > 256 || name[0] == u'.') return false;
  for (char16_t c : name) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
                    c == u'-' || c == u'.';
    if (!ok) return false;
  }
  return true;
}

// Keeps the low byte of each unit, so it is exact only for names ValidServiceName accepts; U+0141
// would turn into 'A' (0x41).
std::string NarrowName(const std::u16string& name) {
  std::string out;
  out.reserve(name.size());
  for (char16_t c : name) out.push_back(static_cast<char>(c));
  return out;
}

bool ProcessState::Ending() const {
  constexpr std::uint64_t kExiting = 0x4;  // PF_EXITING
  return state == 'Z' || state == 'X' || state == 'x' || (flags & kExiting) != 0;
}

bool ParseProcessState(const char* text, std::size_t size, ProcessState& out) {
  // The command name (field 2) is in parentheses and may hold anything, so
  // the fields are counted from the last closing one.
  std::size_t at = size;
  while (at > 0 && text[at - 1] != ')') --at;
  if (at == 0) return false;
  int field = 2;
  std::uint64_t value = 0;
  bool inWord = false;
  for (std::size_t i = at; i <= size; ++i) {
    const char c = i < size ? text[i] : ' ';
    if (c != ' ' && c != '\n') {
      if (!inWord) {
        ++field;
        value = 0;
        inWord = true;
        if (field == 3) out.state = c;
      }
      if (field != 3 && (c < '0' || c > '9') && c != '-') return false;
      if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::uint64_t>(c - '0');
      continue;
    }
    if (!inWord) continue;
    inWord = false;
    if (field == 9) out.flags = value;
    if (field == 22) {
      out.startTime = value;
      return true;
    }
  }
  return false;
}

namespace {

std::optional<ProcessState> ReadProcessState(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcessState state;
  if (!ParseProcessState(text.data(), text.size(), state)) return std::nullopt;
  return state;
}

}  // namespace

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  const auto state = ReadProcessState(pid);
  if (!state || state->Ending()) return std::nullopt;
  return state->startTime;
}

bool ProcessExists(pid_t pid, std::uint64_t startTime) {
  const auto state = ReadProcessState(pid);
  return state && state->state != 'Z' && state->state != 'X' && state->startTime == startTime;
}

std::optional<StatusRecord> ReadStatusRecord(const std::filesystem::path& serviceDir) {
  std::ifstream in(serviceDir / kStatusFile);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const auto words = SplitSpaces(line);
  if (words.size() != 9) return std::nullopt;
  std::uint64_t v[9];
  for (int i = 0; i < 9; ++i) {
    if (!ParseNumber(words[i], v[i])) return std::nullopt;
    // The first eight values are narrowed to 32 bits below; only the start time, index 8, keeps
    // all 64.
    if (i < 8 && v[i] > 0xFFFFFFFFu) return std::nullopt;
  }
  StatusRecord r;
  std::uint32_t fields[7];
  for (int i = 0; i < 7; ++i) fields[i] = static_cast<std::uint32_t>(v[i]);
  r.status = FromFields(fields);
  r.processId = static_cast<std::uint32_t>(v[7]);
  r.processStartTime = v[8];
  return r;
}

Result WriteStatusRecord(const std::filesystem::path& serviceDir, const StatusRecord& record) {
  std::uint32_t fields[7];
  ToFields(record.status, fields);
  std::string text;
  for (auto f : fields) text += std::to_string(f) + ' ';
  text += std::to_string(record.processId) + ' ' + std::to_string(record.processStartTime) + '\n';
  // Readable by every user whatever the umask: any user may query.
  return ResultFromErrno(ReplaceFile(serviceDir / kStatusFile, 0644, Durability::Cached, text));
}

ServiceStatus EffectiveStatus(const std::optional<StatusRecord>& record, std::uint32_t* livePid) {
  if (livePid) *livePid = 0;
  ServiceStatus stopped;
  stopped.serviceType = kServiceWin32OwnProcess;
  stopped.currentState = kServiceStopped;
  if (!record) return stopped;
  // A reported stop stands without a process check, which keeps its exit codes.
  if (record->status.currentState == kServiceStopped) return record->status;
  const auto start = ProcessStartTime(static_cast<pid_t>(record->processId));
  // The pid alone could have been reused: a record with start time 5000 does not match a newer
  // process with the same pid started at 9000.
  if (start && *start == record->processStartTime) {
    if (livePid) *livePid = record->processId;
    return record->status;
  }
  // The process ended without reporting that it stopped.
  stopped.serviceType = record->status.serviceType;
  stopped.win32ExitCode = kProcessAborted;
  return stopped;
}

std::optional<SupervisorRecord> ReadSupervisorRecord(const std::filesystem::path& runtimeDir) {
  std::ifstream in(runtimeDir / kSupervisorFile);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const auto words = SplitSpaces(line);
  if (words.size() != 5) return std::nullopt;
  std::uint64_t v[5];
  for (int i = 0; i < 5; ++i) {
    if (!ParseNumber(words[i], v[i]) || (i != 1 && v[i] > 0xFFFFFFFFu)) return std::nullopt;
  }
  if (v[2] != static_cast<std::uint32_t>(SupervisorPhase::kWatching) &&
      v[2] != static_cast<std::uint32_t>(SupervisorPhase::kRestartPending)) {
    return std::nullopt;
  }
  return SupervisorRecord{static_cast<std::uint32_t>(v[0]), v[1], static_cast<SupervisorPhase>(v[2]),
                          static_cast<std::uint32_t>(v[3]), static_cast<std::uint32_t>(v[4])};
}

std::optional<SupervisorRecord> LiveSupervisor(const std::filesystem::path& runtimeDir) {
  auto record = ReadSupervisorRecord(runtimeDir);
  if (!record) return std::nullopt;
  const auto start = ProcessStartTime(static_cast<pid_t>(record->processId));
  if (!start || *start != record->processStartTime) return std::nullopt;
  return record;
}

ServiceStatus FromFields(const std::uint32_t (&f)[7]) {
  ServiceStatus s;
  s.serviceType = f[0];
  s.currentState = f[1];
  s.controlsAccepted = f[2];
  s.win32ExitCode = f[3];
  s.serviceSpecificExitCode = f[4];
  s.checkPoint = f[5];
  s.waitHint = f[6];
  return s;
}

// The inverse of FromFields. This order is also the file's, so changing it in one place misreads
// records already written.
void ToFields(const ServiceStatus& s, std::uint32_t (&f)[7]) {
  f[0] = s.serviceType;
  f[1] = s.currentState;
  f[2] = s.controlsAccepted;
  f[3] = s.win32ExitCode;
  f[4] = s.serviceSpecificExitCode;
  f[5] = s.checkPoint;
  f[6] = s.waitHint;
}

}  // namespace tarnwall::platform::hostsm
