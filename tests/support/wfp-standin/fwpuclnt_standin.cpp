// A filter engine behind the WFP management calls of fwpuclnt.dll, for
// Windows programs run under Wine, whose own fwpuclnt only fails. The model,
// its environment variables and the file it publishes are described in the
// README beside this file; the calls keep the declarations of mingw's
// fwpmu.h, so the program imports them exactly as from the system's DLL.
//
// All state belongs to the process, under one lock; the transaction lock of
// the engine is modelled between the sessions of the process.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
#include <rpcdce.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/Handle.h"
#include "tests/support/wfp-standin/SystemKeys.h"

namespace {

// The system's values, written out: mingw's headers do not carry them.
constexpr UINT32 kSessionFlagDynamic = 0x00000001;   // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kSessionFlagReserved = 0x10000000;  // FWPM_SESSION_FLAG_RESERVED
constexpr UINT32 kTxnReadOnly = 0x00000001;          // FWPM_TXN_READ_ONLY
constexpr UINT32 kProviderFlagPersistent = 0x1;      // FWPM_PROVIDER_FLAG_PERSISTENT
constexpr UINT32 kProviderFlagDisabled = 0x10;       // FWPM_PROVIDER_FLAG_DISABLED
constexpr UINT32 kSublayerFlagPersistent = 0x1;      // FWPM_SUBLAYER_FLAG_PERSISTENT
constexpr UINT32 kFilterFlagPersistent = 0x1;        // FWPM_FILTER_FLAG_PERSISTENT
constexpr UINT32 kFilterFlagBoottime = 0x2;          // FWPM_FILTER_FLAG_BOOTTIME
// PERSISTENT, BOOTTIME, HAS_PROVIDER_CONTEXT, CLEAR_ACTION_RIGHT,
// PERMIT_IF_CALLOUT_UNREGISTERED, DISABLED, INDEXED.
constexpr UINT32 kFilterFlagsKnown = 0x7F;
constexpr UINT32 kFilterFlagHasProviderContext = 0x4;

constexpr DWORD kInvalidHandle = ERROR_INVALID_HANDLE;
// What a handle of an engine that has since restarted gets: its RPC context
// names a server instance that is gone (RPC_X_SS_CONTEXT_MISMATCH, which is
// ERROR_INVALID_HANDLE); a transaction that was open at the restart is
// aborted. While the engine is stopped, nothing answers.
constexpr DWORD kStaleContext = ERROR_INVALID_HANDLE;
constexpr DWORD kAbortedSession = 0x80320010;  // FWP_E_SESSION_ABORTED
constexpr DWORD kEngineStopped = RPC_S_SERVER_UNAVAILABLE;
constexpr UINT32 kNotifyOnAdd = 0x1;     // FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD
constexpr UINT32 kNotifyOnDelete = 0x2;  // FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE
// How often the engine's state file and the outside changes are read.
constexpr ULONGLONG kSyncIntervalMs = 100;

using namespace tarnwall::wfp_system;
using tarnwall::platform::windows::OwnHandle;
using tarnwall::platform::windows::UniqueHandle;
using tarnwall::platform::windows::UniqueOwner;

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

struct Layer {
  GUID key;
  const char* name;
  bool v6;
};
constexpr Layer kLayers[] = {
    {kConnectV4, "ALE_AUTH_CONNECT_V4", false},
    {kAcceptV4, "ALE_AUTH_RECV_ACCEPT_V4", false},
    {kConnectV6, "ALE_AUTH_CONNECT_V6", true},
    {kAcceptV6, "ALE_AUTH_RECV_ACCEPT_V6", true},
};
const Layer* FindLayer(const GUID& key) {
  for (const Layer& layer : kLayers) {
    if (Same(layer.key, key)) return &layer;
  }
  return nullptr;
}

// The remote-address condition of a filter, as the engine keeps it.
struct Address {
  enum Kind { kNone, kV4, kV6, kV4Range, kV6Range } kind = kNone;
  UINT32 v4 = 0, v4High = 0;
  UINT32 v4Mask = 0xFFFFFFFF;
  UINT8 v6[16]{}, v6High[16]{};
  UINT8 prefix = 128;
  bool notEqual = false;
};

struct Provider {
  GUID key{};
  UINT32 owner = 0;  // session number; 0 once a non-dynamic owner closed
};

struct Sublayer {
  GUID key{};
  UINT16 weight = 0;
  UINT32 owner = 0;
};

struct Filter {
  UINT64 id = 0;
  GUID key{};
  const Layer* layer = nullptr;
  GUID sublayer{};
  UINT32 action = 0;
  Address address;
  // An FWPM_CONDITION_ALE_APP_ID condition: the program's id, as given.
  bool hasApp = false;
  std::vector<UINT8> appId;
  UINT32 weightType = FWP_EMPTY;
  UINT64 weight = 0;     // the value of an FWP_UINT8 or FWP_UINT64 weight
  UINT64 effective = 0;  // the weight the sublayer's arbitration orders by
  UINT32 owner = 0;
};

// The weight a filter is ordered by within its sublayer: an FWP_UINT64
// weight as given; an FWP_UINT8 one names the top four bits (the weight
// range) and the engine fills the rest; FWP_EMPTY is range 0. Within a
// range the more specific condition weighs more: the address's prefix
// length, one more for an application id.
UINT64 EffectiveWeight(const Filter& f) {
  if (f.weightType == FWP_UINT64) return f.weight;
  UINT64 specific = f.hasApp ? 1 : 0;
  if (f.address.kind == Address::kV6) specific += f.address.prefix;
  if (f.address.kind == Address::kV4) {
    for (UINT32 m = f.address.v4Mask; m != 0; m <<= 1) ++specific;
  }
  const UINT64 range = f.weightType == FWP_UINT8 ? f.weight : 0;
  return (range << 60) | specific;
}

// One change of an open transaction, undone in reverse by an abort.
struct Undo {
  enum Kind { kAddedProvider, kAddedSublayer, kAddedFilter, kDeletedFilter } kind;
  GUID key{};
  Filter filter;  // kAddedFilter: its id; kDeletedFilter: the whole filter
};

// Call numbers to fail: a list, or every call.
struct FailPlan {
  bool all = false;
  std::vector<unsigned> calls;
  bool Hits(unsigned n) const { return all || std::find(calls.begin(), calls.end(), n) != calls.end(); }
};

struct Session {
  UINT32 number = 0;
  bool dynamic = false;
  UINT32 txnWait = 0;
  bool inTxn = false;
  bool readOnly = false;
  bool doomed = false;  // a failed commit: every change fails until the abort
  std::vector<Undo> undo;
  FailPlan failBegin, failCommit, failFilterAdd, failSublayerAdd, failProviderAdd;
  unsigned begins = 0, commits = 0, filterAdds = 0, sublayerAdds = 0, providerAdds = 0;
};

struct Engine {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE txnFree = CONDITION_VARIABLE_INIT;
  UINT32 txnHolder = 0;       // session number holding the transaction lock
  DWORD txnHolderThread = 0;  // the thread that began that transaction
  UINT32 nextSession = 1;
  UINT64 nextFilterId = 1;
  UINT32 nextKey = 1;
  unsigned opens = 0;
  std::map<UINT32, std::unique_ptr<Session>> sessions;
  std::map<GUID, Provider, GuidLess> providers;
  std::map<GUID, Sublayer, GuidLess> sublayers;
  std::map<UINT64, Filter> filters;
  std::map<GUID, UINT64, GuidLess> filterKeys;
  bool publishPending = false;

  // Open filter enumerations: the ids a template selected when the handle
  // was made, handed out from `next` on.
  struct Enumeration {
    UINT32 session = 0;
    std::vector<UINT64> ids;
    std::size_t next = 0;
  };
  std::map<UINT32, Enumeration> enumerations;
  UINT32 nextEnumeration = 1;

  // The engine's life (README: restarts) and the sessions it ended: their
  // handles answer with the code kept here until they are closed.
  bool synced = false;
  ULONGLONG lastSync = 0;
  unsigned long generation = 0;
  bool stopped = false;
  std::map<UINT32, DWORD> endedSessions;

  // Filter-change subscriptions and the notifications on their way, handed
  // to the callbacks by one thread of the engine's, outside the lock.
  struct Subscription {
    UINT32 session = 0;
    UINT32 flags = 0;
    bool anyLayer = true;
    GUID layer{};
    FWPM_FILTER_CHANGE_CALLBACK0 callback = nullptr;
    void* context = nullptr;
  };
  std::map<UINT32, Subscription> subscriptions;
  UINT32 nextSubscription = 1;
  struct Pending {
    UINT32 subscription;
    FWPM_FILTER_CHANGE0 change;
  };
  std::deque<Pending> pending;
  CONDITION_VARIABLE notificationQueued = CONDITION_VARIABLE_INIT;
  CONDITION_VARIABLE notificationDone = CONDITION_VARIABLE_INIT;
  UINT32 delivering = 0;  // the subscription whose callback runs now
  DWORD notifierThread = 0;

  std::wstring moduleDir;
  std::wstring publishDir;
  std::string processLine;  // "process <unix pid> <start time> <windows pid>"
  std::string unixPid;
  std::wstring callLogPath;
  UniqueHandle callLog;
  std::string callLogBuffer;
};

Engine* engine = nullptr;  // made at DLL_PROCESS_ATTACH

class Locked {
 public:
  Locked() { AcquireSRWLockExclusive(&engine->lock); }
  ~Locked() { ReleaseSRWLockExclusive(&engine->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// ---- environment ---------------------------------------------------------

std::optional<std::wstring> Env(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  if (got == 0 || got >= size) return std::nullopt;
  value.resize(got);
  return value;
}

FailPlan ReadPlan(const wchar_t* name) {
  FailPlan plan;
  const auto value = Env(name);
  if (!value) return plan;
  if (*value == L"all") {
    plan.all = true;
    return plan;
  }
  unsigned n = 0;
  bool digits = false;
  for (wchar_t c : *value + L",") {
    if (c >= L'0' && c <= L'9') {
      n = n * 10 + static_cast<unsigned>(c - L'0');
      digits = true;
    } else {
      if (digits && n > 0) plan.calls.push_back(n);
      n = 0;
      digits = false;
    }
  }
  return plan;
}

DWORD FailCode() {
  const auto value = Env(L"TARNWALL_WFP_FAIL_CODE");
  if (!value || value->empty()) return 0x80320010;  // FWP_E_SESSION_ABORTED
  return static_cast<DWORD>(std::wcstoul(value->c_str(), nullptr, 0));
}

// ---- text ----------------------------------------------------------------

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string V4Text(UINT32 a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

// RFC 5952: lower-case hex, no leading zeros, the longest run of two or more
// zero groups (the first of equal runs) as "::", IPv4-mapped in dotted form.
std::string V6Text(const UINT8* b) {
  UINT16 groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<UINT16>((b[2 * i] << 8) | b[2 * i + 1]);
  const bool mapped =
      groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) {
    return "::ffff:" + V4Text((UINT32{b[12]} << 24) | (UINT32{b[13]} << 16) | (UINT32{b[14]} << 8) | b[15]);
  }
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char part[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ":";
    std::snprintf(part, sizeof part, "%x", groups[i]);
    out += part;
  }
  return out;
}

int PrefixOfMask(UINT32 mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
  return n;
}

std::string AddressText(const Address& a) {
  std::string out = a.notEqual ? "!" : "";
  switch (a.kind) {
    case Address::kNone: return "-";  // with an application id: "app"
    case Address::kV4:
      out += V4Text(a.v4);
      if (a.v4Mask != 0xFFFFFFFF) out.append("/").append(std::to_string(PrefixOfMask(a.v4Mask)));
      return out;
    case Address::kV6:
      out += V6Text(a.v6);
      if (a.prefix != 128) out.append("/").append(std::to_string(a.prefix));
      return out;
    case Address::kV4Range: return V4Text(a.v4) + "-" + V4Text(a.v4High);
    case Address::kV6Range: return V6Text(a.v6) + "-" + V6Text(a.v6High);
  }
  return "-";
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// ---- the published file and the call log ---------------------------------

bool WriteAll(HANDLE file, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!WriteFile(file, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

void WriteFileAtomically(const std::wstring& path, const std::string& text) {
  const std::wstring temporary = path + L".tmp";
  UniqueHandle file = OwnHandle(
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  const bool ok = WriteAll(file.get(), text);
  file.reset();  // closed before the rename
  if (!ok || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) DeleteFileW(temporary.c_str());
}

std::wstring PublishedPath() {
  std::wstring dir = engine->publishDir.empty() ? engine->moduleDir : engine->publishDir;
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + L"wfp-" + std::wstring(engine->unixPid.begin(), engine->unixPid.end()) + L".txt";
}

// Rewrites the published file with what is committed. While a transaction is
// open its changes are not committed yet: the file is written at its end.
void Publish(bool exited = false) {
  if (!exited && engine->txnHolder != 0) {
    engine->publishPending = true;
    return;
  }
  engine->publishPending = false;
  std::string text = engine->processLine + "\n";
  text += exited ? "state exited\n" : "state running\n";
  text += "engine " + std::to_string(engine->generation) + "\n";
  // As the process ends, what its dynamic sessions held goes; what the
  // others made stays in the engine, listed with owner 0.
  const auto kept = [exited](UINT32 owner) -> std::optional<UINT32> {
    if (!exited) return owner;
    if (owner == 0) return 0;
    const auto it = engine->sessions.find(owner);
    if (it != engine->sessions.end() && !it->second->dynamic) return 0;
    return std::nullopt;
  };
  if (!exited) {
    for (const auto& [number, session] : engine->sessions) {
      text += "session " + std::to_string(number) + (session->dynamic ? " dynamic\n" : " static\n");
    }
  }
  for (const auto& [key, provider] : engine->providers) {
    if (const auto owner = kept(provider.owner))
      text += "provider " + GuidText(key) + " " + std::to_string(*owner) + "\n";
  }
  for (const auto& [key, sublayer] : engine->sublayers) {
    if (const auto owner = kept(sublayer.owner)) {
      text += "sublayer " + GuidText(key) + " " + std::to_string(sublayer.weight) + " " + std::to_string(*owner) + "\n";
    }
  }
  for (const auto& [id, filter] : engine->filters) {
    if (const auto owner = kept(filter.owner)) {
      std::string address = AddressText(filter.address);
      if (filter.hasApp) address = address == "-" ? "app" : address + "+app";
      text += "filter " + std::to_string(id) + " " + filter.layer->name + " " + address +
              (filter.action == FWP_ACTION_PERMIT ? " permit " : " block ") + std::to_string(*owner) + "\n";
    }
  }
  text += "end\n";
  WriteFileAtomically(PublishedPath(), text);
}

void FlushCallLog() {
  if (engine->callLog && !engine->callLogBuffer.empty()) {
    WriteAll(engine->callLog.get(), engine->callLogBuffer);
  }
  engine->callLogBuffer.clear();
}

void OpenCallLog() {
  const std::wstring path = Env(L"TARNWALL_WFP_CALL_LOG").value_or(L"");
  if (path == engine->callLogPath) return;
  FlushCallLog();
  engine->callLog.reset();
  engine->callLogPath = path;
  if (path.empty()) return;
  engine->callLog =
      OwnHandle(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

DWORD Log(const char* call, UINT32 session, DWORD result, std::optional<UINT64> id = std::nullopt, bool flush = false) {
  if (engine->callLog) {
    std::string line = std::string(call) + " " + std::to_string(session) + " " + Hex(result);
    if (id) line.append(" ").append(std::to_string(*id));
    engine->callLogBuffer.append(line).append("\n");
    if (flush || engine->callLogBuffer.size() > (1 << 16)) FlushCallLog();
  }
  return result;
}

// The Unix process behind this Windows one, so that a reader can tell a live
// process's file from a killed one's. Under Wine every Windows process is a
// Unix process of its own, but its file opens are carried out by wineserver,
// so /proc/self would name the server: the pid comes from the getpid system
// call made directly, and only then is /proc/<pid>/stat read for the start
// time. Outside Wine (no wine_get_version in ntdll) there is no Unix pid.
long UnixPid() {
#if defined(__x86_64__)
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return -1;
  long pid = 0;
  asm volatile("syscall" : "=a"(pid) : "a"(39L) : "rcx", "r11", "memory");  // getpid on x86-64 Linux
  return pid;
#else
  return -1;
#endif
}

void ReadProcessLine() {
  std::string pid = "-", start = "-";
  if (const long unixPid = UnixPid(); unixPid > 0) {
    pid = std::to_string(unixPid);
    const std::wstring path = L"\\\\?\\unix\\proc\\" + std::wstring(pid.begin(), pid.end()) + L"\\stat";
    const UniqueHandle file = OwnHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    nullptr, OPEN_EXISTING, 0, nullptr));
    if (file) {
      char buffer[1024];
      DWORD got = 0;
      const bool ok = ReadFile(file.get(), buffer, sizeof buffer - 1, &got, nullptr);
      // "<pid> (<comm>) <state> ...", comm possibly holding blanks: the
      // fields after the last ')' start with the 3rd; the start time is the 22nd.
      const std::string stat(buffer, ok ? got : 0);
      const std::size_t close = stat.rfind(')');
      std::size_t at = close == std::string::npos ? std::string::npos : close + 2;
      for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = stat.find(' ', at);
        if (at != std::string::npos) ++at;
      }
      if (at != std::string::npos) start = stat.substr(at, stat.find(' ', at) - at);
    }
  }
  engine->unixPid = pid == "-" ? std::string("w").append(std::to_string(GetCurrentProcessId())) : pid;
  engine->processLine = "process " + pid + " " + start + " " + std::to_string(GetCurrentProcessId());
}

// ---- sessions and transactions ------------------------------------------

// A handle is the session number with a tag above it, so that a stray or
// stale value is told apart from an open session.
constexpr UINT_PTR kHandleTag = UINT_PTR{0x57F0} << 32;

Session* Find(HANDLE handle) {
  const auto value = reinterpret_cast<UINT_PTR>(handle);
  if ((value & ~UINT_PTR{0xFFFFFFFF}) != kHandleTag) return nullptr;
  const auto it = engine->sessions.find(static_cast<UINT32>(value & 0xFFFFFFFF));
  return it == engine->sessions.end() ? nullptr : it->second.get();
}

HANDLE HandleOf(const Session& session) { return reinterpret_cast<HANDLE>(kHandleTag | session.number); }

// ---- filter-change notifications -------------------------------------------

// Hands queued notifications to their callbacks, one at a time, outside the
// engine's lock (a callback may call the engine), as the system's engine
// calls them on a thread of its own.
DWORD WINAPI Notifier(void*) {
  AcquireSRWLockExclusive(&engine->lock);
  for (;;) {
    while (engine->pending.empty()) SleepConditionVariableSRW(&engine->notificationQueued, &engine->lock, INFINITE, 0);
    const Engine::Pending next = engine->pending.front();
    engine->pending.pop_front();
    const auto it = engine->subscriptions.find(next.subscription);
    if (it == engine->subscriptions.end()) continue;
    const Engine::Subscription subscription = it->second;
    engine->delivering = next.subscription;
    ReleaseSRWLockExclusive(&engine->lock);
    subscription.callback(subscription.context, &next.change);
    AcquireSRWLockExclusive(&engine->lock);
    engine->delivering = 0;
    WakeAllConditionVariable(&engine->notificationDone);
  }
}

// Queues the change of a committed filter for every subscription that asked
// for its kind (and its layer, when the template names one).
void Notify(FWPM_CHANGE_TYPE type, const Filter& filter) {
  const UINT32 wanted = type == FWPM_CHANGE_ADD ? kNotifyOnAdd : kNotifyOnDelete;
  for (const auto& [number, subscription] : engine->subscriptions) {
    if ((subscription.flags & wanted) == 0) continue;
    if (!subscription.anyLayer && (filter.layer == nullptr || !Same(subscription.layer, filter.layer->key))) continue;
    engine->pending.push_back({number, FWPM_FILTER_CHANGE0{type, filter.key, filter.id}});
  }
  if (!engine->pending.empty()) WakeAllConditionVariable(&engine->notificationQueued);
}

void EndSubscriptionsOf(UINT32 session) {
  for (auto it = engine->subscriptions.begin(); it != engine->subscriptions.end();) {
    it = it->second.session == session ? engine->subscriptions.erase(it) : std::next(it);
  }
  for (auto it = engine->enumerations.begin(); it != engine->enumerations.end();) {
    it = it->second.session == session ? engine->enumerations.erase(it) : std::next(it);
  }
}

// ---- the engine's life and changes from outside ----------------------------

std::wstring StateDir() {
  std::wstring dir = engine->publishDir.empty() ? engine->moduleDir : engine->publishDir;
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir;
}

std::optional<std::string> ReadSmallFile(const std::wstring& path) {
  const UniqueHandle file =
      OwnHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0 && text.size() < (1 << 20))
    text.append(buffer, got);
  return text;
}

// The engine restarts: every session ends and everything any session made
// goes (nothing persistent is modelled); the old handles fail from now on,
// and their subscriptions end without a word.
void Restart() {
  for (const auto& [number, session] : engine->sessions) {
    engine->endedSessions[number] = session->inTxn ? kAbortedSession : kStaleContext;
  }
  engine->sessions.clear();
  engine->providers.clear();
  engine->sublayers.clear();
  engine->filters.clear();
  engine->filterKeys.clear();
  engine->subscriptions.clear();
  engine->enumerations.clear();
  engine->pending.clear();
  engine->txnHolder = 0;
  engine->txnHolderThread = 0;
  WakeAllConditionVariable(&engine->txnFree);
  Publish();
}

std::optional<GUID> ParseGuid(const std::string& text) {
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8]{};
  if (std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7]) != 11) {
    return std::nullopt;
  }
  GUID g{static_cast<unsigned long>(d1), static_cast<USHORT>(d2), static_cast<USHORT>(d3), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UCHAR>(b[i]);
  return g;
}

GUID NewKey();

// `add <layer> <sublayer key> <permit|block> <IPv4 address|-> <64-bit weight|->`:
// a filter of another process's (owner 0), committed at once.
void AddFromOutside(const std::string& line) {
  char layerName[64] = "", sublayerText[64] = "", action[16] = "", address[64] = "", weight[32] = "";
  if (std::sscanf(line.c_str(), "add %63s %63s %15s %63s %31s", layerName, sublayerText, action, address, weight) !=
      5) {
    return;
  }
  Filter made;
  for (const Layer& layer : kLayers) {
    if (std::strcmp(layer.name, layerName) == 0) made.layer = &layer;
  }
  const auto sublayer = ParseGuid(sublayerText);
  if (made.layer == nullptr || !sublayer || (!IsNull(*sublayer) && engine->sublayers.count(*sublayer) == 0)) return;
  made.sublayer = *sublayer;
  made.action = std::strcmp(action, "permit") == 0 ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  unsigned a[4]{};
  if (std::strcmp(address, "-") != 0) {
    if (made.layer->v6 || std::sscanf(address, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4) return;
    made.address.kind = Address::kV4;
    made.address.v4 = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  }
  if (std::strcmp(weight, "-") != 0) {
    made.weightType = FWP_UINT64;
    made.weight = std::strtoull(weight, nullptr, 10);
  }
  made.effective = EffectiveWeight(made);
  made.id = engine->nextFilterId++;
  made.key = NewKey();
  engine->filterKeys[made.key] = made.id;
  engine->filters[made.id] = made;
  Notify(FWPM_CHANGE_ADD, made);
}

// Changes by another process, one a line in wfp-outside-<unix pid>.txt:
// `delete <filter id>`, `drop <filter id>` (deleted, its notification lost),
// or an `add` (AddFromOutside); the file is removed once they are applied.
void ApplyOutsideChanges() {
  const std::wstring path =
      StateDir() + L"wfp-outside-" + std::wstring(engine->unixPid.begin(), engine->unixPid.end()) + L".txt";
  const auto text = ReadSmallFile(path);
  if (!text) return;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = std::min(text->find('\n', at), text->size());
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    if (line.rfind("add ", 0) == 0) AddFromOutside(line);
    // `drop`: a deletion whose notification is lost on its way.
    const bool told = line.rfind("delete ", 0) == 0;
    if (!told && line.rfind("drop ", 0) != 0) continue;
    const UINT64 id = std::strtoull(line.c_str() + (told ? 7 : 5), nullptr, 10);
    const auto found = engine->filters.find(id);
    if (found == engine->filters.end()) continue;
    const Filter gone = found->second;
    engine->filterKeys.erase(gone.key);
    engine->filters.erase(found);
    if (told) Notify(FWPM_CHANGE_DELETE, gone);
  }
  DeleteFileW(path.c_str());
  Publish();
}

// Reads the engine's state file (wfp-engine.txt: `<generation>`, and
// `stopped` after it while the engine is down) and the outside changes, at
// most every kSyncIntervalMs. A new generation is a restart.
void Sync() {
  const ULONGLONG now = GetTickCount64();
  if (engine->synced && now - engine->lastSync < kSyncIntervalMs) return;
  engine->lastSync = now;
  const std::string state = ReadSmallFile(StateDir() + L"wfp-engine.txt").value_or("0");
  const unsigned long generation = std::strtoul(state.c_str(), nullptr, 10);
  const bool stopped = state.find("stopped") != std::string::npos;
  if (!engine->synced) {
    engine->synced = true;
    engine->generation = generation;
  } else if (generation != engine->generation || (stopped && !engine->stopped)) {
    engine->generation = generation;
    Restart();
  }
  engine->stopped = stopped;
  if (!stopped) ApplyOutsideChanges();
}

// Whether the Unix process of a published file still runs as the one that
// wrote it (README: a killed process's file).
bool Alive(const std::string& pid, const std::string& start) {
  if (pid == "-" || pid.empty()) return false;
  const auto stat = ReadSmallFile(L"\\\\?\\unix\\proc\\" + std::wstring(pid.begin(), pid.end()) + L"\\stat");
  if (!stat) return false;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  if (state == 'Z' || state == 'X') return false;
  std::size_t at = close + 2;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = stat->find(' ', at);
    if (at != std::string::npos) ++at;
  }
  return at != std::string::npos && stat->substr(at, stat->find(' ', at) - at) == start;
}

// One engine per machine: whether another process's published objects of
// the current engine hold `key` as a provider or sublayer (`kind`): all of
// a live process's, the non-dynamic ones of a process that has ended.
bool HeldElsewhere(const char* kind, const GUID& key) {
  const std::string wanted = std::string(kind) + " " + GuidText(key) + " ";
  const std::wstring own = PublishedPath();
  WIN32_FIND_DATAW found;
  const HANDLE first = FindFirstFileW((StateDir() + L"wfp-*.txt").c_str(), &found);
  if (first == INVALID_HANDLE_VALUE) return false;
  const UniqueOwner<HANDLE, &::FindClose> search(first);
  bool held = false;
  do {
    const std::wstring path = StateDir() + found.cFileName;
    if (path == own) continue;
    const auto text = ReadSmallFile(path);
    if (!text || text->rfind("process ", 0) != 0 || text->find("\nend\n") == std::string::npos) continue;
    char pid[32] = "", start[32] = "";
    if (std::sscanf(text->c_str(), "process %31s %31s", pid, start) != 2) continue;
    if (text->find("\nengine " + std::to_string(engine->generation) + "\n") == std::string::npos) continue;
    const bool alive = text->find("\nstate running\n") != std::string::npos && Alive(pid, start);
    for (std::size_t at = text->find("\n" + wanted); at != std::string::npos; at = text->find("\n" + wanted, at + 1)) {
      const std::size_t end = text->find('\n', at + 1);
      const std::string owner = text->substr(text->rfind(' ', end) + 1, end - text->rfind(' ', end) - 1);
      if (alive || owner == "0" || text->find("\nsession " + owner + " static\n") != std::string::npos) held = true;
    }
  } while (!held && FindNextFileW(search.get(), &found));
  return held;
}

// The session of a handle, after bringing the engine up to date; 0, or the
// code the call returns: no session, a session the engine ended, or an
// engine that is down.
DWORD Lookup(HANDLE handle, Session*& session) {
  Sync();
  session = Find(handle);
  if (session != nullptr) return engine->stopped ? kEngineStopped : ERROR_SUCCESS;
  const auto value = reinterpret_cast<UINT_PTR>(handle);
  if ((value & ~UINT_PTR{0xFFFFFFFF}) == kHandleTag) {
    const auto ended = engine->endedSessions.find(static_cast<UINT32>(value & 0xFFFFFFFF));
    if (ended != engine->endedSessions.end()) return ended->second;
  }
  return kInvalidHandle;
}

// Waits, up to the session's wait time, until no other session holds the
// transaction lock. false: timed out. A wait that only the waiting thread
// could end (it began the other session's transaction itself) fails at once
// instead of never: the system's engine would wait for ever, which a test
// would see only as a hang.
bool WaitForTransactionLock(const Session& session) {
  if (engine->txnHolder != 0 && engine->txnHolder != session.number &&
      engine->txnHolderThread == GetCurrentThreadId()) {
    return false;
  }
  const DWORD started = GetTickCount();
  while (engine->txnHolder != 0 && engine->txnHolder != session.number) {
    DWORD wait = INFINITE;
    if (session.txnWait != INFINITE) {
      const DWORD spent = GetTickCount() - started;
      if (spent >= session.txnWait) return false;
      wait = session.txnWait - spent;
    }
    SleepConditionVariableSRW(&engine->txnFree, &engine->lock, wait, 0);
  }
  return true;
}

void RollBack(Session& session) {
  for (auto it = session.undo.rbegin(); it != session.undo.rend(); ++it) {
    switch (it->kind) {
      case Undo::kAddedProvider: engine->providers.erase(it->key); break;
      case Undo::kAddedSublayer: engine->sublayers.erase(it->key); break;
      case Undo::kAddedFilter: {
        const auto found = engine->filters.find(it->filter.id);
        if (found != engine->filters.end()) {
          engine->filterKeys.erase(found->second.key);
          engine->filters.erase(found);
        }
        break;
      }
      case Undo::kDeletedFilter:
        // A filter whose dynamic session ended meanwhile stays gone.
        if (it->filter.owner == 0 || engine->sessions.count(it->filter.owner) != 0) {
          engine->filterKeys[it->filter.key] = it->filter.id;
          engine->filters[it->filter.id] = it->filter;
        }
        break;
    }
  }
  session.undo.clear();
}

void EndTransaction(Session& session) {
  session.inTxn = session.readOnly = session.doomed = false;
  session.undo.clear();
  if (engine->txnHolder == session.number) {
    engine->txnHolder = 0;
    WakeAllConditionVariable(&engine->txnFree);
  }
  if (engine->publishPending) Publish();
}

// Tells the subscriptions of a filter change that took effect.
void NotifyCommitted(const Undo& change) {
  if (change.kind == Undo::kAddedFilter) {
    const auto found = engine->filters.find(change.filter.id);
    if (found != engine->filters.end()) Notify(FWPM_CHANGE_ADD, found->second);
  } else if (change.kind == Undo::kDeletedFilter) {
    Notify(FWPM_CHANGE_DELETE, change.filter);
  }
}

// Checks that a change may be made now: not in a read-only or doomed
// transaction, and, outside a transaction, that the lock is free (a change
// outside a transaction is a transaction of its own).
DWORD MayChange(const Session& session) {
  if (session.inTxn) {
    if (session.doomed) return FWP_E_TXN_ABORTED;
    if (session.readOnly) return FWP_E_INCOMPATIBLE_TXN;
    return ERROR_SUCCESS;
  }
  return WaitForTransactionLock(session) ? ERROR_SUCCESS : FWP_E_TIMEOUT;
}

// After a change: kept for an abort inside a transaction, published at once
// outside one.
void Changed(Session& session, Undo undo) {
  if (session.inTxn) {
    session.undo.push_back(std::move(undo));
  } else {
    NotifyCommitted(undo);
    Publish();
  }
}

// The objects of `held` that session `number` made: gone with a dynamic
// session (`gone` sees each first), else kept and owned by no session.
template <typename Held, typename Gone>
void RemoveOrDisown(Held& held, UINT32 number, bool dynamic, Gone gone) {
  for (auto it = held.begin(); it != held.end();) {
    if (it->second.owner == number && dynamic) {
      gone(it->second);
      it = held.erase(it);
    } else {
      if (it->second.owner == number) it->second.owner = 0;
      ++it;
    }
  }
}

void RemoveObjectsOf(UINT32 number, bool dynamic) {
  RemoveOrDisown(engine->filters, number, dynamic, [](const Filter& filter) {
    engine->filterKeys.erase(filter.key);
    Notify(FWPM_CHANGE_DELETE, filter);
  });
  RemoveOrDisown(engine->sublayers, number, dynamic, [](const Sublayer&) {});
  RemoveOrDisown(engine->providers, number, dynamic, [](const Provider&) {});
}

void CloseSession(Session& session) {
  if (session.inTxn) {
    RollBack(session);
    EndTransaction(session);
  }
  const UINT32 number = session.number;
  const bool dynamic = session.dynamic;
  EndSubscriptionsOf(number);
  engine->sessions.erase(number);  // `session` is gone from here on
  RemoveObjectsOf(number, dynamic);
  Publish();
}

// The call log is held open while a session is: the last close lets it go,
// so a test can remove it, and the next open takes it up again.
void ReleaseCallLogWhenIdle() {
  if (!engine->sessions.empty()) return;
  FlushCallLog();
  engine->callLog.reset();
  engine->callLogPath.clear();
}

GUID NewKey() {
  GUID key{};
  key.Data1 = 0x7a570000u | (engine->nextKey & 0xFFFFu);
  key.Data2 = static_cast<USHORT>(engine->nextKey >> 16);
  key.Data3 = 0x4000;
  const DWORD pid = GetCurrentProcessId();
  std::memcpy(key.Data4, &pid, sizeof pid);
  key.Data4[0] = static_cast<UCHAR>((key.Data4[0] & 0x3F) | 0x80);
  ++engine->nextKey;
  return key;
}

// ---- filter records --------------------------------------------------------

DWORD CheckV4Value(const FWP_CONDITION_VALUE0& value, FWP_MATCH_TYPE match, Address& out);

bool IsAddressMatch(FWP_MATCH_TYPE match) { return match == FWP_MATCH_EQUAL || match == FWP_MATCH_NOT_EQUAL; }

// The value of a remote-address condition on a layer of the given family.
DWORD CheckAddress(const FWPM_FILTER_CONDITION0& condition, bool v6, Address& out) {
  const FWP_CONDITION_VALUE0& value = condition.conditionValue;
  const FWP_MATCH_TYPE match = condition.matchType;
  if (static_cast<UINT32>(match) >= FWP_MATCH_TYPE_MAX) return FWP_E_INVALID_ENUMERATOR;
  const UINT32 type = value.type;
  const bool single = type <= FWP_BYTE_ARRAY6_TYPE;
  if (!single && type != FWP_V4_ADDR_MASK && type != FWP_V6_ADDR_MASK && type != FWP_RANGE_TYPE) {
    return FWP_E_INVALID_ENUMERATOR;
  }
  out.notEqual = match == FWP_MATCH_NOT_EQUAL;
  switch (type) {
    case FWP_UINT32:
    case FWP_V4_ADDR_MASK:
      if (v6) return FWP_E_INCOMPATIBLE_LAYER;
      return CheckV4Value(value, match, out);
    case FWP_BYTE_ARRAY16_TYPE:
      if (!v6) return FWP_E_INCOMPATIBLE_LAYER;
      if (!IsAddressMatch(match)) return FWP_E_MATCH_TYPE_MISMATCH;
      if (value.byteArray16 == nullptr) return FWP_E_NULL_POINTER;
      out.kind = Address::kV6;
      std::memcpy(out.v6, value.byteArray16->byteArray16, 16);
      return ERROR_SUCCESS;
    case FWP_V6_ADDR_MASK:
      if (!v6) return FWP_E_INCOMPATIBLE_LAYER;
      if (!IsAddressMatch(match)) return FWP_E_MATCH_TYPE_MISMATCH;
      if (value.v6AddrMask == nullptr) return FWP_E_NULL_POINTER;
      if (value.v6AddrMask->prefixLength > 128) return FWP_E_INVALID_NET_MASK;
      out.kind = Address::kV6;
      std::memcpy(out.v6, value.v6AddrMask->addr, 16);
      out.prefix = value.v6AddrMask->prefixLength;
      return ERROR_SUCCESS;
    case FWP_RANGE_TYPE: {
      if (match != FWP_MATCH_RANGE) return FWP_E_MATCH_TYPE_MISMATCH;
      if (value.rangeValue == nullptr) return FWP_E_NULL_POINTER;
      const FWP_VALUE0& low = value.rangeValue->valueLow;
      const FWP_VALUE0& high = value.rangeValue->valueHigh;
      if (low.type != high.type) return FWP_E_TYPE_MISMATCH;
      if (low.type == FWP_UINT32) {
        if (v6) return FWP_E_INCOMPATIBLE_LAYER;
        if (low.uint32 > high.uint32) return FWP_E_INVALID_RANGE;
        out.kind = Address::kV4Range;
        out.v4 = low.uint32;
        out.v4High = high.uint32;
        return ERROR_SUCCESS;
      }
      if (low.type == FWP_BYTE_ARRAY16_TYPE) {
        if (!v6) return FWP_E_INCOMPATIBLE_LAYER;
        if (low.byteArray16 == nullptr || high.byteArray16 == nullptr) return FWP_E_NULL_POINTER;
        if (std::memcmp(low.byteArray16->byteArray16, high.byteArray16->byteArray16, 16) > 0) {
          return FWP_E_INVALID_RANGE;
        }
        out.kind = Address::kV6Range;
        std::memcpy(out.v6, low.byteArray16->byteArray16, 16);
        std::memcpy(out.v6High, high.byteArray16->byteArray16, 16);
        return ERROR_SUCCESS;
      }
      return FWP_E_TYPE_MISMATCH;
    }
    default:
      // A data type, but not one an address takes.
      return FWP_E_TYPE_MISMATCH;
  }
}

DWORD CheckV4Value(const FWP_CONDITION_VALUE0& value, FWP_MATCH_TYPE match, Address& out) {
  if (value.type == FWP_UINT32) {
    // A plain number also orders: greater, less and their or-equal forms.
    const bool orders = match >= FWP_MATCH_GREATER && match <= FWP_MATCH_LESS_OR_EQUAL;
    if (!IsAddressMatch(match) && !orders) return FWP_E_MATCH_TYPE_MISMATCH;
    out.kind = Address::kV4;
    out.v4 = value.uint32;
    return ERROR_SUCCESS;
  }
  if (!IsAddressMatch(match)) return FWP_E_MATCH_TYPE_MISMATCH;
  if (value.v4AddrMask == nullptr) return FWP_E_NULL_POINTER;
  const UINT32 mask = value.v4AddrMask->mask;
  // Contiguous: the inverted mask plus one is a power of two (or zero).
  const UINT32 inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) return FWP_E_INVALID_NET_MASK;
  out.kind = Address::kV4;
  out.v4 = value.v4AddrMask->addr;
  out.v4Mask = mask;
  return ERROR_SUCCESS;
}

DWORD CheckFilter(const Session& session, const FWPM_FILTER0& in, Filter& out) {
  if (in.displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  if ((in.flags & ~kFilterFlagsKnown) != 0) return FWP_E_INVALID_FLAGS;
  if ((in.flags & (kFilterFlagPersistent | kFilterFlagBoottime)) != 0) {
    return session.dynamic ? FWP_E_DYNAMIC_SESSION_IN_PROGRESS : FWP_E_INVALID_FLAGS;
  }
  // No provider context is held, so none can be named.
  if ((in.flags & kFilterFlagHasProviderContext) != 0) return FWP_E_PROVIDER_CONTEXT_NOT_FOUND;
  if (!IsNull(in.filterKey) && engine->filterKeys.count(in.filterKey) != 0) return FWP_E_ALREADY_EXISTS;
  if (in.providerKey != nullptr && engine->providers.count(*in.providerKey) == 0) return FWP_E_PROVIDER_NOT_FOUND;
  if (in.providerData.size != 0 && in.providerData.data == nullptr) return FWP_E_NULL_POINTER;
  const Layer* layer = FindLayer(in.layerKey);
  if (layer == nullptr) return FWP_E_LAYER_NOT_FOUND;
  if (!IsNull(in.subLayerKey) && engine->sublayers.count(in.subLayerKey) == 0) return FWP_E_SUBLAYER_NOT_FOUND;
  switch (in.weight.type) {
    case FWP_EMPTY: break;
    case FWP_UINT8:
      if (in.weight.uint8 > 15) return FWP_E_INVALID_WEIGHT;
      break;
    case FWP_UINT64:
      if (in.weight.uint64 == nullptr) return FWP_E_NULL_POINTER;
      break;
    default: return FWP_E_INVALID_WEIGHT;
  }
  if (in.numFilterConditions != 0 && in.filterCondition == nullptr) return FWP_E_NULL_POINTER;
  Address address;
  bool haveAddress = false;
  for (UINT32 i = 0; i < in.numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& condition = in.filterCondition[i];
    if (Same(condition.fieldKey, kAppId)) {
      const FWP_CONDITION_VALUE0& value = condition.conditionValue;
      if (static_cast<UINT32>(condition.matchType) >= FWP_MATCH_TYPE_MAX) return FWP_E_INVALID_ENUMERATOR;
      if (value.type != FWP_BYTE_BLOB_TYPE) return FWP_E_TYPE_MISMATCH;
      if (condition.matchType != FWP_MATCH_EQUAL) return FWP_E_MATCH_TYPE_MISMATCH;
      if (value.byteBlob == nullptr || (value.byteBlob->size != 0 && value.byteBlob->data == nullptr)) {
        return FWP_E_NULL_POINTER;
      }
      if (!out.hasApp) out.appId.assign(value.byteBlob->data, value.byteBlob->data + value.byteBlob->size);
      out.hasApp = true;
      continue;
    }
    if (!Same(condition.fieldKey, kRemoteAddress)) return FWP_E_CONDITION_NOT_FOUND;
    Address parsed;
    const DWORD result = CheckAddress(condition, layer->v6, parsed);
    if (result != ERROR_SUCCESS) return result;
    if (!haveAddress) address = parsed;  // several are OR-ed; the first is shown
    haveAddress = true;
  }
  switch (in.action.type) {
    case FWP_ACTION_BLOCK:
    case FWP_ACTION_PERMIT: break;
    case FWP_ACTION_CALLOUT_TERMINATING:
    case FWP_ACTION_CALLOUT_INSPECTION:
    case FWP_ACTION_CALLOUT_UNKNOWN: return FWP_E_CALLOUT_NOT_FOUND;
    default: return FWP_E_INVALID_ACTION_TYPE;
  }
  out.key = in.filterKey;
  out.layer = layer;
  out.sublayer = in.subLayerKey;
  out.action = in.action.type;
  out.address = address;
  out.weightType = in.weight.type;
  out.weight = in.weight.type == FWP_UINT8 ? in.weight.uint8 : in.weight.type == FWP_UINT64 ? *in.weight.uint64 : 0;
  out.effective = EffectiveWeight(out);
  out.owner = session.number;
  return ERROR_SUCCESS;
}

// Objects handed out by the engine are one heap block each, released by
// FwpmFreeMemory0.
template <typename Record>
Record* HandOut(const wchar_t* name) {
  const std::size_t length = std::wcslen(name) + 1;
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Record) + length * sizeof(wchar_t));
  if (block == nullptr) return nullptr;
  auto* record = static_cast<Record*>(block);
  auto* text = reinterpret_cast<wchar_t*>(static_cast<char*>(block) + sizeof(Record));
  std::memcpy(text, name, length * sizeof(wchar_t));
  record->displayData.name = text;
  return record;
}

// The look-up of a provider or sublayer by its key (`call`): the object of
// the engine's `held` handed out as a record the caller frees with
// FwpmFreeMemory0, its fields written by `fill`; `notFound` where no object
// has the key.
template <typename Record, typename Object, typename Fill>
DWORD GetByKey(const char* call, HANDLE engineHandle, const GUID* key, Record** record,
               std::map<GUID, Object, GuidLess> Engine::*held, DWORD notFound, Fill fill) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) return Log(call, 0, found);
  auto result = [&](DWORD code) { return Log(call, session->number, code); };
  if (key == nullptr || record == nullptr) return result(FWP_E_NULL_POINTER);
  *record = nullptr;
  const auto it = (engine->*held).find(*key);
  if (it == (engine->*held).end()) return result(notFound);
  Record* out = HandOut<Record>(L"");
  if (out == nullptr) return result(ERROR_NOT_ENOUGH_MEMORY);
  fill(*out, it->first, it->second);
  *record = out;
  return result(ERROR_SUCCESS);
}

// A change handle is the subscription number with a tag of its own.
constexpr UINT_PTR kChangeTag = UINT_PTR{0x57F1} << 32;
// An enumeration handle likewise.
constexpr UINT_PTR kEnumTag = UINT_PTR{0x57E2} << 32;

// Whether a filter's conditions hold for a connection of `appId` with the
// remote address `v4` (host order) or `v6`, on the filter's layer.
bool Matches(const Filter& f, const std::vector<UINT8>& appId, UINT32 v4, const UINT8* v6) {
  if (f.hasApp && f.appId != appId) return false;
  const Address& a = f.address;
  bool hit = true;
  switch (a.kind) {
    case Address::kNone: return true;
    case Address::kV4: hit = (v4 & a.v4Mask) == (a.v4 & a.v4Mask); break;
    case Address::kV4Range: hit = v4 >= a.v4 && v4 <= a.v4High; break;
    case Address::kV6: {
      const int whole = a.prefix / 8, rest = a.prefix % 8;
      hit = std::memcmp(v6, a.v6, whole) == 0 &&
            (rest == 0 || ((v6[whole] ^ a.v6[whole]) & static_cast<UINT8>(0xFF00 >> rest)) == 0);
      break;
    }
    case Address::kV6Range: hit = std::memcmp(v6, a.v6, 16) >= 0 && std::memcmp(v6, a.v6High, 16) <= 0; break;
  }
  return hit != a.notEqual;
}

// One filter as an enumeration hands it out: the record and what it points
// at, inside the one heap block of the page.
struct HandedFilter {
  FWPM_FILTER0 filter;
  FWPM_FILTER_CONDITION0 conditions[2];
  FWP_V4_ADDR_AND_MASK v4;
  FWP_V6_ADDR_AND_MASK v6;
  FWP_RANGE0 range;
  FWP_BYTE_ARRAY16 low, high;
  FWP_BYTE_BLOB app;
  UINT64 weight;
  UINT64 effective;
};

void FillHanded(const Filter& f, HandedFilter& h, UINT8* appBytes, const wchar_t* name) {
  FWPM_FILTER0& r = h.filter;
  r.filterKey = f.key;
  r.displayData.name = const_cast<wchar_t*>(name);
  r.layerKey = f.layer->key;
  r.subLayerKey = f.sublayer;
  r.weight.type = static_cast<FWP_DATA_TYPE>(f.weightType);
  h.weight = f.weight;
  if (f.weightType == FWP_UINT8) r.weight.uint8 = static_cast<UINT8>(f.weight);
  if (f.weightType == FWP_UINT64) r.weight.uint64 = &h.weight;
  h.effective = f.effective;
  r.effectiveWeight.type = FWP_UINT64;
  r.effectiveWeight.uint64 = &h.effective;
  r.action.type = f.action;
  r.filterId = f.id;
  r.filterCondition = h.conditions;
  UINT32 n = 0;
  const Address& a = f.address;
  if (a.kind != Address::kNone) {
    FWPM_FILTER_CONDITION0& c = h.conditions[n++];
    c.fieldKey = kRemoteAddress;
    c.matchType = a.notEqual ? FWP_MATCH_NOT_EQUAL : FWP_MATCH_EQUAL;
    if (a.kind == Address::kV4) {
      h.v4 = {a.v4, a.v4Mask};
      c.conditionValue.type = FWP_V4_ADDR_MASK;
      c.conditionValue.v4AddrMask = &h.v4;
    } else if (a.kind == Address::kV6) {
      std::memcpy(h.v6.addr, a.v6, 16);
      h.v6.prefixLength = a.prefix;
      c.conditionValue.type = FWP_V6_ADDR_MASK;
      c.conditionValue.v6AddrMask = &h.v6;
    } else {
      c.matchType = FWP_MATCH_RANGE;
      c.conditionValue.type = FWP_RANGE_TYPE;
      c.conditionValue.rangeValue = &h.range;
      if (a.kind == Address::kV4Range) {
        h.range.valueLow.type = h.range.valueHigh.type = FWP_UINT32;
        h.range.valueLow.uint32 = a.v4;
        h.range.valueHigh.uint32 = a.v4High;
      } else {
        std::memcpy(h.low.byteArray16, a.v6, 16);
        std::memcpy(h.high.byteArray16, a.v6High, 16);
        h.range.valueLow.type = h.range.valueHigh.type = FWP_BYTE_ARRAY16_TYPE;
        h.range.valueLow.byteArray16 = &h.low;
        h.range.valueHigh.byteArray16 = &h.high;
      }
    }
  }
  if (f.hasApp) {
    FWPM_FILTER_CONDITION0& c = h.conditions[n++];
    c.fieldKey = kAppId;
    c.matchType = FWP_MATCH_EQUAL;
    std::memcpy(appBytes, f.appId.data(), f.appId.size());
    h.app.size = static_cast<UINT32>(f.appId.size());
    h.app.data = f.appId.empty() ? nullptr : appBytes;
    c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
    c.conditionValue.byteBlob = &h.app;
  }
  r.numFilterConditions = n;
}

}  // namespace

// ---- the exported calls ----------------------------------------------------

extern "C" {

DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                             const FWPM_SESSION0* session, HANDLE* engineHandle) {
  (void)authIdentity;
  Locked locked;
  OpenCallLog();
  engine->publishDir = Env(L"TARNWALL_WFP_DIR").value_or(L"");
  const unsigned open = ++engine->opens;
  auto result = [&](DWORD code, UINT32 number = 0) {
    Log("FwpmEngineOpen0", number, code, {}, true);
    ReleaseCallLogWhenIdle();
    return code;
  };
  if (engineHandle == nullptr) return result(ERROR_INVALID_PARAMETER);
  if (serverName != nullptr && serverName[0] != L'\0') return result(RPC_S_SERVER_UNAVAILABLE);
  if (authnService != RPC_C_AUTHN_WINNT && authnService != static_cast<UINT32>(RPC_C_AUTHN_DEFAULT)) {
    return result(RPC_S_UNKNOWN_AUTHN_SERVICE);
  }
  if (session != nullptr && (session->flags & ~(kSessionFlagDynamic | kSessionFlagReserved)) != 0) {
    return result(FWP_E_INVALID_FLAGS);
  }
  Sync();
  if (engine->stopped) return result(kEngineStopped);
  if (ReadPlan(L"TARNWALL_WFP_FAIL_OPEN").Hits(open)) return result(FailCode());

  auto made = std::make_unique<Session>();
  made->number = engine->nextSession++;
  made->dynamic = session != nullptr && (session->flags & kSessionFlagDynamic) != 0;
  made->txnWait = session != nullptr ? session->txnWaitTimeoutInMSec : INFINITE;
  made->failBegin = ReadPlan(L"TARNWALL_WFP_FAIL_BEGIN");
  made->failCommit = ReadPlan(L"TARNWALL_WFP_FAIL_COMMIT");
  made->failFilterAdd = ReadPlan(L"TARNWALL_WFP_FAIL_FILTER_ADD");
  made->failSublayerAdd = ReadPlan(L"TARNWALL_WFP_FAIL_SUBLAYER_ADD");
  made->failProviderAdd = ReadPlan(L"TARNWALL_WFP_FAIL_PROVIDER_ADD");
  const UINT32 number = made->number;
  *engineHandle = HandleOf(*made);
  engine->sessions.emplace(number, std::move(made));
  Publish();
  return result(ERROR_SUCCESS, number);
}

DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); session == nullptr) {
    // A handle the engine ended is let go all the same.
    engine->endedSessions.erase(static_cast<UINT32>(reinterpret_cast<UINT_PTR>(engineHandle) & 0xFFFFFFFF));
    return Log("FwpmEngineClose0", 0, found, {}, true);
  }
  const UINT32 number = session->number;
  CloseSession(*session);
  Log("FwpmEngineClose0", number, ERROR_SUCCESS, {}, true);
  ReleaseCallLogWhenIdle();
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) {
  (void)sd;
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmProviderAdd0", 0, found);
  }
  auto result = [&](DWORD code) { return Log("FwpmProviderAdd0", session->number, code); };
  const unsigned n = ++session->providerAdds;
  if (provider == nullptr) return result(FWP_E_NULL_POINTER);
  if (provider->displayData.name == nullptr) return result(FWP_E_NULL_DISPLAY_NAME);
  if ((provider->flags & ~(kProviderFlagPersistent | kProviderFlagDisabled)) != 0) return result(FWP_E_INVALID_FLAGS);
  if ((provider->flags & kProviderFlagPersistent) != 0) {
    return result(session->dynamic ? FWP_E_DYNAMIC_SESSION_IN_PROGRESS : FWP_E_INVALID_FLAGS);
  }
  if (provider->providerData.size != 0 && provider->providerData.data == nullptr) return result(FWP_E_NULL_POINTER);
  if (!IsNull(provider->providerKey) &&
      (engine->providers.count(provider->providerKey) != 0 || HeldElsewhere("provider", provider->providerKey))) {
    return result(FWP_E_ALREADY_EXISTS);
  }
  if (const DWORD may = MayChange(*session); may != ERROR_SUCCESS) return result(may);
  if (session->failProviderAdd.Hits(n)) return result(FailCode());
  Provider added;
  added.key = IsNull(provider->providerKey) ? NewKey() : provider->providerKey;
  added.owner = session->number;
  engine->providers[added.key] = added;
  Changed(*session, Undo{Undo::kAddedProvider, added.key, {}});
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) {
  (void)sd;
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmSubLayerAdd0", 0, found);
  }
  auto result = [&](DWORD code) { return Log("FwpmSubLayerAdd0", session->number, code); };
  const unsigned n = ++session->sublayerAdds;
  if (subLayer == nullptr) return result(FWP_E_NULL_POINTER);
  if (subLayer->displayData.name == nullptr) return result(FWP_E_NULL_DISPLAY_NAME);
  if ((subLayer->flags & ~kSublayerFlagPersistent) != 0) return result(FWP_E_INVALID_FLAGS);
  if ((subLayer->flags & kSublayerFlagPersistent) != 0) {
    return result(session->dynamic ? FWP_E_DYNAMIC_SESSION_IN_PROGRESS : FWP_E_INVALID_FLAGS);
  }
  if (subLayer->providerKey != nullptr && engine->providers.count(*subLayer->providerKey) == 0) {
    return result(FWP_E_PROVIDER_NOT_FOUND);
  }
  if (subLayer->providerData.size != 0 && subLayer->providerData.data == nullptr) return result(FWP_E_NULL_POINTER);
  if (!IsNull(subLayer->subLayerKey) &&
      (engine->sublayers.count(subLayer->subLayerKey) != 0 || HeldElsewhere("sublayer", subLayer->subLayerKey))) {
    return result(FWP_E_ALREADY_EXISTS);
  }
  if (const DWORD may = MayChange(*session); may != ERROR_SUCCESS) return result(may);
  if (session->failSublayerAdd.Hits(n)) return result(FailCode());
  Sublayer added;
  added.key = IsNull(subLayer->subLayerKey) ? NewKey() : subLayer->subLayerKey;
  added.weight = subLayer->weight;
  added.owner = session->number;
  engine->sublayers[added.key] = added;
  Changed(*session, Undo{Undo::kAddedSublayer, added.key, {}});
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmTransactionBegin0", 0, found, {}, true);
  }
  auto result = [&](DWORD code) { return Log("FwpmTransactionBegin0", session->number, code, {}, true); };
  const unsigned n = ++session->begins;
  if ((flags & ~kTxnReadOnly) != 0) return result(FWP_E_INVALID_FLAGS);
  if (session->inTxn) return result(FWP_E_TXN_IN_PROGRESS);
  if (!WaitForTransactionLock(*session)) return result(FWP_E_TIMEOUT);
  if (session->failBegin.Hits(n)) return result(FailCode());
  session->inTxn = true;
  session->readOnly = (flags & kTxnReadOnly) != 0;
  engine->txnHolder = session->number;
  engine->txnHolderThread = GetCurrentThreadId();
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmTransactionCommit0", 0, found, {}, true);
  }
  auto result = [&](DWORD code) { return Log("FwpmTransactionCommit0", session->number, code, {}, true); };
  const unsigned n = ++session->commits;
  if (!session->inTxn) return result(FWP_E_NO_TXN_IN_PROGRESS);
  if (session->doomed) return result(FWP_E_TXN_ABORTED);
  if (session->failCommit.Hits(n)) {
    // The batch is lost; the transaction stays until the caller aborts it.
    RollBack(*session);
    session->doomed = true;
    return result(FailCode());
  }
  for (const Undo& change : session->undo) NotifyCommitted(change);
  engine->publishPending = true;
  EndTransaction(*session);
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmTransactionAbort0", 0, found, {}, true);
  }
  auto result = [&](DWORD code) { return Log("FwpmTransactionAbort0", session->number, code, {}, true); };
  if (!session->inTxn) return result(FWP_E_NO_TXN_IN_PROGRESS);
  RollBack(*session);
  engine->publishPending = true;
  EndTransaction(*session);
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) {
  (void)sd;
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmFilterAdd0", 0, found, UINT64{0});
  }
  const unsigned n = ++session->filterAdds;
  auto result = [&](DWORD code, UINT64 added = 0) { return Log("FwpmFilterAdd0", session->number, code, added); };
  if (filter == nullptr) return result(FWP_E_NULL_POINTER);
  Filter made;
  if (const DWORD checked = CheckFilter(*session, *filter, made); checked != ERROR_SUCCESS) return result(checked);
  if (const DWORD may = MayChange(*session); may != ERROR_SUCCESS) return result(may);
  if (session->failFilterAdd.Hits(n)) return result(FailCode());
  made.id = engine->nextFilterId++;
  if (IsNull(made.key)) made.key = NewKey();
  engine->filterKeys[made.key] = made.id;
  engine->filters[made.id] = made;
  if (id != nullptr) *id = made.id;
  Undo undo{Undo::kAddedFilter, made.key, {}};
  undo.filter.id = made.id;
  Changed(*session, std::move(undo));
  return result(ERROR_SUCCESS, made.id);
}

DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmFilterDeleteById0", 0, found, id);
  }
  auto result = [&](DWORD code) { return Log("FwpmFilterDeleteById0", session->number, code, id); };
  const auto found = engine->filters.find(id);
  if (found == engine->filters.end()) return result(FWP_E_FILTER_NOT_FOUND);
  if (const DWORD may = MayChange(*session); may != ERROR_SUCCESS) return result(may);
  Undo undo{Undo::kDeletedFilter, found->second.key, found->second};
  engine->filterKeys.erase(found->second.key);
  engine->filters.erase(found);
  Changed(*session, std::move(undo));
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmProviderGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_PROVIDER0** provider) {
  return GetByKey("FwpmProviderGetByKey0", engineHandle, key, provider, &Engine::providers, FWP_E_PROVIDER_NOT_FOUND,
                  [](FWPM_PROVIDER0& out, const GUID& found, const Provider&) { out.providerKey = found; });
}

DWORD WINAPI FwpmSubLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_SUBLAYER0** subLayer) {
  return GetByKey("FwpmSubLayerGetByKey0", engineHandle, key, subLayer, &Engine::sublayers, FWP_E_SUBLAYER_NOT_FOUND,
                  [](FWPM_SUBLAYER0& out, const GUID& found, const Sublayer& held) {
                    out.subLayerKey = found;
                    out.weight = held.weight;
                  });
}

void WINAPI FwpmFreeMemory0(void** p) {
  if (p == nullptr || *p == nullptr) return;
  HeapFree(GetProcessHeap(), 0, *p);
  *p = nullptr;
}

DWORD WINAPI FwpmFilterSubscribeChanges0(HANDLE engineHandle, const FWPM_FILTER_SUBSCRIPTION0* subscription,
                                         FWPM_FILTER_CHANGE_CALLBACK0 callback, void* context, HANDLE* changeHandle) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmFilterSubscribeChanges0", 0, found);
  }
  auto result = [&](DWORD code) { return Log("FwpmFilterSubscribeChanges0", session->number, code); };
  if (subscription == nullptr || callback == nullptr || changeHandle == nullptr) return result(FWP_E_NULL_POINTER);
  if ((subscription->flags & ~(kNotifyOnAdd | kNotifyOnDelete)) != 0) return result(FWP_E_INVALID_FLAGS);
  Engine::Subscription made;
  made.session = session->number;
  // No flag asks for both kinds, as on the system.
  made.flags = subscription->flags == 0 ? (kNotifyOnAdd | kNotifyOnDelete) : subscription->flags;
  if (subscription->enumTemplate != nullptr) {
    made.anyLayer = false;
    made.layer = subscription->enumTemplate->layerKey;
  }
  made.callback = callback;
  made.context = context;
  if (engine->notifierThread == 0) {
    const UniqueHandle thread(CreateThread(nullptr, 0, Notifier, nullptr, 0, &engine->notifierThread));
    if (!thread) return result(GetLastError());
  }
  const UINT32 number = engine->nextSubscription++;
  engine->subscriptions[number] = made;
  *changeHandle = reinterpret_cast<HANDLE>(kChangeTag | number);
  return result(ERROR_SUCCESS);
}

// Returns once no callback of the subscription runs (unless called from
// that callback, which would wait for itself).
DWORD WINAPI FwpmFilterUnsubscribeChanges0(HANDLE engineHandle, HANDLE changeHandle) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmFilterUnsubscribeChanges0", 0, found);
  }
  auto result = [&](DWORD code) { return Log("FwpmFilterUnsubscribeChanges0", session->number, code); };
  const auto value = reinterpret_cast<UINT_PTR>(changeHandle);
  const UINT32 number = static_cast<UINT32>(value & 0xFFFFFFFF);
  const auto it = engine->subscriptions.find(number);
  if ((value & ~UINT_PTR{0xFFFFFFFF}) != kChangeTag || it == engine->subscriptions.end() ||
      it->second.session != session->number) {
    return result(ERROR_INVALID_HANDLE);
  }
  engine->subscriptions.erase(it);
  while (engine->delivering == number && GetCurrentThreadId() != engine->notifierThread) {
    SleepConditionVariableSRW(&engine->notificationDone, &engine->lock, INFINITE, 0);
  }
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) {
  Locked locked;
  auto result = [&](DWORD code) { return Log("FwpmGetAppIdFromFileName0", 0, code); };
  if (fileName == nullptr || appId == nullptr) return result(ERROR_INVALID_PARAMETER);
  *appId = nullptr;
  wchar_t full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(fileName, static_cast<DWORD>(std::size(full)), full, nullptr);
  if (length == 0 || length >= std::size(full)) return result(ERROR_INVALID_PARAMETER);
  if (GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES) return result(GetLastError());
  CharLowerBuffW(full, length);
  const UINT32 bytes = (length + 1) * sizeof(wchar_t);
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(FWP_BYTE_BLOB) + bytes);
  if (block == nullptr) return result(ERROR_NOT_ENOUGH_MEMORY);
  auto* blob = static_cast<FWP_BYTE_BLOB*>(block);
  blob->size = bytes;
  blob->data = static_cast<UINT8*>(block) + sizeof(FWP_BYTE_BLOB);
  std::memcpy(blob->data, full, bytes);
  *appId = blob;
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                         HANDLE* enumHandle) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmFilterCreateEnumHandle0", 0, found);
  }
  auto result = [&](DWORD code) { return Log("FwpmFilterCreateEnumHandle0", session->number, code); };
  if (enumHandle == nullptr) return result(FWP_E_NULL_POINTER);
  const Layer* layer = nullptr;
  UINT32 actionMask = 0xFFFFFFFF;
  if (enumTemplate != nullptr) {
    if (enumTemplate->providerKey != nullptr || enumTemplate->providerContextTemplate != nullptr ||
        enumTemplate->numFilterConditions != 0 || enumTemplate->calloutKey != nullptr) {
      return result(ERROR_NOT_SUPPORTED);
    }
    if (static_cast<UINT32>(enumTemplate->enumType) >= FWP_FILTER_ENUM_TYPE_MAX) {
      return result(FWP_E_INVALID_ENUMERATOR);
    }
    if ((enumTemplate->flags & ~0x1Fu) != 0) return result(FWP_E_INVALID_FLAGS);
    if (!IsNull(enumTemplate->layerKey)) {
      layer = FindLayer(enumTemplate->layerKey);
      if (layer == nullptr) return result(FWP_E_LAYER_NOT_FOUND);
    }
    actionMask = enumTemplate->actionMask;
  }
  Engine::Enumeration made;
  made.session = session->number;
  for (const auto& [id, filter] : engine->filters) {
    if ((layer == nullptr || filter.layer == layer) && (filter.action & actionMask) != 0) made.ids.push_back(id);
  }
  const UINT32 number = engine->nextEnumeration++;
  engine->enumerations[number] = std::move(made);
  *enumHandle = reinterpret_cast<HANDLE>(kEnumTag | number);
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                             FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmFilterEnum0", 0, found);
  }
  auto result = [&](DWORD code) { return Log("FwpmFilterEnum0", session->number, code); };
  if (entries == nullptr || numEntriesReturned == nullptr) return result(FWP_E_NULL_POINTER);
  *entries = nullptr;
  *numEntriesReturned = 0;
  const auto value = reinterpret_cast<UINT_PTR>(enumHandle);
  const auto it = engine->enumerations.find(static_cast<UINT32>(value & 0xFFFFFFFF));
  if ((value & ~UINT_PTR{0xFFFFFFFF}) != kEnumTag || it == engine->enumerations.end() ||
      it->second.session != session->number) {
    return result(ERROR_INVALID_HANDLE);
  }
  Engine::Enumeration& e = it->second;
  // The filters of the page that still exist, and the room they take.
  std::vector<const Filter*> page;
  std::size_t appBytes = 0;
  while (e.next < e.ids.size() && page.size() < numEntriesRequested) {
    const auto found = engine->filters.find(e.ids[e.next++]);
    if (found == engine->filters.end()) continue;
    page.push_back(&found->second);
    appBytes += found->second.appId.size();
  }
  if (page.empty()) return result(ERROR_SUCCESS);
  const std::size_t pointers = page.size() * sizeof(FWPM_FILTER0*);
  const std::size_t records = page.size() * sizeof(HandedFilter);
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, pointers + records + sizeof(wchar_t) + appBytes);
  if (block == nullptr) return result(ERROR_NOT_ENOUGH_MEMORY);
  auto* list = static_cast<FWPM_FILTER0**>(block);
  auto* handed = reinterpret_cast<HandedFilter*>(static_cast<char*>(block) + pointers);
  auto* name = reinterpret_cast<wchar_t*>(static_cast<char*>(block) + pointers + records);
  auto* app = reinterpret_cast<UINT8*>(name + 1);
  for (std::size_t i = 0; i < page.size(); ++i) {
    FillHanded(*page[i], handed[i], app, name);
    app += page[i]->appId.size();
    list[i] = &handed[i].filter;
  }
  *entries = list;
  *numEntriesReturned = static_cast<UINT32>(page.size());
  return result(ERROR_SUCCESS);
}

DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  Locked locked;
  Session* session = nullptr;
  if (const DWORD found = Lookup(engineHandle, session); found != ERROR_SUCCESS) {
    return Log("FwpmFilterDestroyEnumHandle0", 0, found);
  }
  auto result = [&](DWORD code) { return Log("FwpmFilterDestroyEnumHandle0", session->number, code); };
  const auto value = reinterpret_cast<UINT_PTR>(enumHandle);
  const auto it = engine->enumerations.find(static_cast<UINT32>(value & 0xFFFFFFFF));
  if ((value & ~UINT_PTR{0xFFFFFFFF}) != kEnumTag || it == engine->enumerations.end() ||
      it->second.session != session->number) {
    return result(ERROR_INVALID_HANDLE);
  }
  engine->enumerations.erase(it);
  return result(ERROR_SUCCESS);
}

// The model's own call (no system DLL has it): what the committed filters
// decide for a connection of the program `appId` (null: none) on `layerKey`
// with the remote address `v4` (host order; IPv4 layers) or `v6` (16
// bytes; IPv6 layers). Each sublayer's matching filter of the highest
// effective weight decides for that sublayer (a block where a block and a
// permit weigh the same); a block of any sublayer wins; nothing matching
// permits. FWP_ACTION_BLOCK or FWP_ACTION_PERMIT; 0 for a layer not modelled.
UINT32 WINAPI TarnwallStandinClassify(const GUID* layerKey, const FWP_BYTE_BLOB* appId, UINT32 v4, const UINT8* v6) {
  Locked locked;
  Sync();
  const Layer* layer = layerKey != nullptr ? FindLayer(*layerKey) : nullptr;
  if (layer == nullptr || (layer->v6 && v6 == nullptr)) return 0;
  std::vector<UINT8> app;
  if (appId != nullptr && appId->data != nullptr) app.assign(appId->data, appId->data + appId->size);
  const UINT8 none[16]{};
  struct Best {
    UINT64 weight;
    UINT32 action;
  };
  std::map<GUID, Best, GuidLess> bySublayer;
  for (const auto& [id, f] : engine->filters) {
    // A filter of an open transaction counts only once committed.
    if (f.layer != layer || !Matches(f, app, v4, v6 != nullptr ? v6 : none)) continue;
    if (engine->txnHolder != 0 && f.owner == engine->txnHolder) {
      const Session& holder = *engine->sessions.at(f.owner);
      const bool pending = std::any_of(holder.undo.begin(), holder.undo.end(), [&](const Undo& u) {
        return u.kind == Undo::kAddedFilter && u.filter.id == f.id;
      });
      if (pending) continue;
    }
    const auto [it, fresh] = bySublayer.emplace(f.sublayer, Best{f.effective, f.action});
    if (!fresh &&
        (f.effective > it->second.weight || (f.effective == it->second.weight && f.action == FWP_ACTION_BLOCK))) {
      it->second = {f.effective, f.action};
    }
  }
  for (const auto& [key, best] : bySublayer) {
    if (best.action == FWP_ACTION_BLOCK) return FWP_ACTION_BLOCK;
  }
  return FWP_ACTION_PERMIT;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    engine = new Engine();
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(instance, path, static_cast<DWORD>(std::size(path)));
    std::wstring module(path, length);
    const std::size_t slash = module.find_last_of(L"\\/");
    engine->moduleDir = slash == std::wstring::npos ? L"." : module.substr(0, slash);
    ReadProcessLine();
  } else if (reason == DLL_PROCESS_DETACH && engine != nullptr) {
    // The process ends (or unloads the DLL): every session ends with it. A
    // killed process never gets here; readers tell by its pid (README).
    if (!engine->sessions.empty() || engine->opens != 0) {
      if (reserved == nullptr) {
        // Unloaded while the process goes on: the sessions end now.
        while (!engine->sessions.empty()) CloseSession(*engine->sessions.begin()->second);
      }
      Publish(true);
    }
    FlushCallLog();
    engine->callLog.reset();
    if (reserved == nullptr) {
      delete engine;
      engine = nullptr;
    }
  }
  return TRUE;
}

}  // extern "C"
