// The Windows backends of platform/ run for real: built by the mingw-w64
// cross compiler and run under Wine by the Linux suite, or natively by CTest
// on Windows.
//
//   platform_check               run every check
//   platform_check --print-path  print ExecutablePath() as UTF-8 and exit
//   platform_check --hold-log-mutex <ms> <file>
//                                hold the log mutex for <ms>, creating <file>
//                                once it is held
// Before <windows.h>, which it includes, as every header below does.
#include <winsock2.h>
// <windows.h> maps OpenService to OpenServiceW; here it is the client's member.
#undef OpenService

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "common/HostHelpers.h"
#include "common/Log.h"
#include "platform/Connection.h"
#include "platform/EventLog.h"
#include "platform/Host.h"
#include "platform/NamedMutex.h"
#include "platform/ServiceManager.h"
#include "platform/Utf16Text.h"
#include "platform/windows/Handle.h"
#include "platform/windows/ServiceStatusRecord.h"
#include "tests/windows/Check.h"

namespace {

using tarnwall::platform::NamedMutex;
using tarnwall::platform::WaitOutcome;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string ReadBinary(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void HostQueries() {
  const std::u16string path = tarnwall::ExecutablePath();
  const std::string utf8 = tarnwall::platform::Utf16ToUtf8(path);
  TW_CHECK(utf8.size() > 18 && utf8.compare(utf8.size() - 18, 18, "platform_check.exe") == 0,
           "ExecutablePath names this program: " + utf8);

  // A buffer too small: the path is cut, the call reports the buffer size.
  char16_t small[5] = {};
  TW_CHECK(tarnwall::platform::ModuleFileName(small, 5) == 5, "ModuleFileName reports a cut path with the buffer size");

  const auto name = tarnwall::platform::ComputerName();
  TW_CHECK(name.has_value() && !name->empty(), "ComputerName is read: " + name.value_or("(none)"));
  if (name) {
    TW_CHECK(tarnwall::HostQuerySuffix("2.1.14") == "&name=" + *name + "&version=2.1.14",
             "HostQuerySuffix names the computer");
  }
}

void Mutex() {
  // Runs of this program may share a Wine prefix, and so a name space.
  const std::string mutexName = "TarnwallPlatformCheck-" + std::to_string(std::random_device{}());
  auto first = NamedMutex::Open(mutexName.c_str());
  auto second = NamedMutex::Open(mutexName.c_str());
  TW_CHECK(first && second, "NamedMutex opens one name twice");
  if (!first || !second) return;
  TW_CHECK(first->Wait(0) == WaitOutcome::Obtained, "a free mutex is obtained at once");

  // Windows mutexes are recursive within their owner thread: contend from another.
  WaitOutcome whileHeld = WaitOutcome::Failed, afterRelease = WaitOutcome::Failed;
  std::chrono::milliseconds waited{};
  std::thread other([&] {
    const auto start = Clock::now();
    whileHeld = second->Wait(150);
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  });
  other.join();
  TW_CHECK(whileHeld == WaitOutcome::TimedOut, "a held mutex times out for another thread");
  TW_CHECK(waited >= std::chrono::milliseconds(140),
           "the wait lasts its time-out: " + std::to_string(waited.count()) + " ms");
  first->Release();
  std::thread([&] {
    afterRelease = second->Wait(1000);
    second->Release();
  }).join();
  TW_CHECK(afterRelease == WaitOutcome::Obtained, "a released mutex is obtained by another thread");

  // An owner thread that ends without releasing abandons the mutex; the next
  // waiter gets it and is told so.
  auto owner = NamedMutex::Open(mutexName.c_str());
  std::thread([&] { owner->Wait(1000); }).join();
  auto next = NamedMutex::Open(mutexName.c_str());
  TW_CHECK(next && next->Wait(1000) == WaitOutcome::Abandoned,
           "a mutex whose owner thread ended is abandoned to the next waiter");
}

void Log() {
  const fs::path dir = fs::temp_directory_path() /
                       ("tarnwall-platform-check-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path log = dir / "check.log";
  tarnwall::WriteLogLine(log.string(), "one\ntwo");
  const std::string text = ReadBinary(log);
  // "[YYYY-MM-DD HH:MM:SS] tarnwall: " is 32 characters.
  TW_CHECK(text.size() == 32 + 10 && text.compare(32, 10, "one\r\ntwo\r\n") == 0,
           "a log line reaches the file with CR LF line ends: " + std::to_string(text.size()) + " bytes");
  // The path overload, which the service uses, goes through the same
  // opener: text mode, appended.
  const fs::path byPath = dir / "by-path.log";
  tarnwall::WriteLogLine(byPath, "one");
  tarnwall::WriteLogLine(byPath, "two");
  const std::string both = ReadBinary(byPath);
  TW_CHECK(
      both.size() == 2 * 32 + 10 && both.compare(32, 5, "one\r\n") == 0 && both.compare(2 * 32 + 5, 5, "two\r\n") == 0,
      "the path overload appends in text mode: " + std::to_string(both.size()) + " bytes");

  // NOTE: the name is read here, not in the holding thread. In the mingw-w64
  // build a thread_local object's destructor runs after the emulated TLS
  // block was freed, so a protected literal first used by a short-lived
  // thread wipes freed memory at that thread's exit (heap corruption under
  // Wine; GCC bug 80816). Native TLS (MSVC) has no such order problem.
  const std::string logMutex = tarnwall::LogMutexName();
  std::thread hold([&] {
    auto busy = NamedMutex::Open(logMutex.c_str());
    busy->Wait(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  tarnwall::WriteLogLine(log.string(), "late", 200);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  hold.join();
  const std::string after = ReadBinary(log);
  TW_CHECK(waited >= std::chrono::milliseconds(190),
           "a writer waits for a held log mutex: " + std::to_string(waited.count()) + " ms");
  TW_CHECK(after.size() == text.size() + 32 + 6 && after.compare(after.size() - 6, 6, "late\r\n") == 0,
           "a writer whose wait timed out still writes its line");

  // A folder whose name no single-byte code page spells: the line still
  // arrives when the log is named by its path.
  const fs::path wide = dir / fs::path(u"\u65e5\u672c \u2713 \u0416");
  fs::create_directories(wide);
  tarnwall::WriteLogLine(wide / "check.log", "wide");
  const std::string widely = ReadBinary(wide / "check.log");
  TW_CHECK(widely.size() == 32 + 6 && widely.compare(32, 6, "wide\r\n") == 0,
           "a log in a folder outside the code page gets its line: " + std::to_string(widely.size()) + " bytes");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// A failed control leaves the caller's record alone, except on the three
// failures for which the system reports the service's latest status.
void ServiceControlFailures() {
  using namespace tarnwall::platform;
  auto client = MakeSystemServiceManagerClient();
  Result error = kSuccess;
  auto manager = client->OpenManager(kManagerConnect, error);
  TW_CHECK(manager != nullptr, "the service manager opens: " + std::to_string(error));
  if (!manager) return;
  // A service every system runs, opened for queries only.
  auto service = client->OpenService(*manager, u"PlugPlay", kServiceQueryStatus, error);
  TW_CHECK(service != nullptr, "PlugPlay opens for queries: " + std::to_string(error));
  if (!service) return;
  ServiceStatus status;
  status.currentState = 0xA5A5A5A5;
  status.checkPoint = 0xA5A5A5A5;
  const Result refused = client->Control(*service, kServiceControlStop, status);
  TW_CHECK(refused == kAccessDenied, "stop without the right is refused: " + std::to_string(refused));
  TW_CHECK(status.currentState == 0xA5A5A5A5 && status.checkPoint == 0xA5A5A5A5,
           "the refused control wrote no status: state " + std::to_string(status.currentState));
  ServiceStatus queried;
  TW_CHECK(client->QueryStatus(*service, queried) == kSuccess && queried.currentState == kServiceRunning,
           "the service still runs: " + std::to_string(queried.currentState));
}

// The status record travels field for field in both directions: every
// field holds a value of its own, so a field paired with the wrong one shows.
void StatusRecords() {
  using namespace tarnwall::platform;
  const ServiceStatus status{1, 2, 3, 4, 5, 6, 7};  // in the order of the fields
  const SERVICE_STATUS s = windows::ToSystemStatus(status);
  TW_CHECK(s.dwServiceType == 1 && s.dwCurrentState == 2 && s.dwControlsAccepted == 3 && s.dwWin32ExitCode == 4 &&
           s.dwServiceSpecificExitCode == 5 && s.dwCheckPoint == 6 && s.dwWaitHint == 7);
  // The process record's two further fields (process id, flags) are not the status's.
  const SERVICE_STATUS_PROCESS p{11, 12, 13, 14, 15, 16, 17, 18, 19};
  const ServiceStatus back = windows::FromSystemStatus(p);
  TW_CHECK(back.serviceType == 11 && back.currentState == 12 && back.controlsAccepted == 13 &&
           back.win32ExitCode == 14 && back.serviceSpecificExitCode == 15 && back.checkPoint == 16 &&
           back.waitHint == 17);
  TW_CHECK(windows::FromSystemStatus(s).waitHint == 7 && windows::FromSystemStatus(s).serviceType == 1);
}

using Socket = tarnwall::platform::windows::UniqueNumber<SOCKET, INVALID_SOCKET, &::closesocket>;

// A connected loopback pair: `client` and the listener's accepted `server`.
struct LoopbackPair {
  Socket client, server;
  LoopbackPair() {
    const Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      server.reset(accept(listener.get(), nullptr, nullptr));
    }
    // A receive that the cut did not end gives up instead of blocking the check.
    const DWORD timeoutMs = 10000;
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
  }
  bool Connected() const { return client && server; }
  // What a receive on the client ends with: the byte count, or minus the
  // socket error.
  int ClientReceive() {
    char byte = 0;
    const int got = recv(client.get(), &byte, 1, 0);
    return got >= 0 ? got : -WSAGetLastError();
  }
};

// The cutter ends a receive on the socket it watches, through its own
// reference to that socket; a socket watched after the cut is cut at once.
void ConnectionCut() {
  WSADATA data;
  if (!TW_CHECK(WSAStartup(MAKEWORD(2, 2), &data) == 0)) return;
  {
    tarnwall::platform::ConnectionCutter cutter;
    LoopbackPair first;
    TW_CHECK(first.Connected(), "the loopback pair connects: " + std::to_string(WSAGetLastError()));
    cutter.Watch(first.client.get());
    TW_CHECK(send(first.server.get(), "x", 1, 0) == 1 && first.ClientReceive() == 1,
             "a watched connection still carries data");
    cutter.Cut();
    const int cut = first.ClientReceive();
    TW_CHECK(cut == 0 || cut == -WSAESHUTDOWN || cut == -WSAECONNABORTED || cut == -WSAECONNRESET,
             "the cut ends the receive: " + std::to_string(cut));

    LoopbackPair second;
    TW_CHECK(second.Connected());
    cutter.Watch(second.client.get());
    send(second.server.get(), "y", 1, 0);
    const int later = second.ClientReceive();
    TW_CHECK(later <= 0 && later != -WSAETIMEDOUT, "a socket watched after the cut is cut: " + std::to_string(later));
  }
  WSACleanup();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--hold-log-mutex") == 0) {
    // Holds the log mutex for argv[2] ms, with argv[3] created once it holds
    // it: the end-to-end test sees another program's writer wait.
    auto mutex = NamedMutex::Open(tarnwall::LogMutexName().c_str());
    if (!mutex || mutex->Wait(30000) == WaitOutcome::Failed) return 1;
    std::ofstream(argv[3]) << "held\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    mutex->Release();
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "--event") == 0) {
    // One event of the system's log, for event-log-check.sh to see traced:
    // --event <id> <error|warning|information> <text>.
    using tarnwall::platform::EventLevel;
    const std::string level = argv[3];
    tarnwall::platform::WriteSystemEvent(static_cast<std::uint16_t>(std::atoi(argv[2])),
                                         level == "error"     ? EventLevel::Error
                                         : level == "warning" ? EventLevel::Warning
                                                              : EventLevel::Information,
                                         argv[4]);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--print-path") == 0) {
    std::fputs(tarnwall::platform::Utf16ToUtf8(tarnwall::ExecutablePath()).c_str(), stdout);
    return 0;
  }
  HostQueries();
  Mutex();
  Log();
  ServiceControlFailures();
  StatusRecords();
  ConnectionCut();
  return tarnwall::checks::CheckSummary("platform_check");
}
