// tarnwall-sc: create, delete, start, stop and query services of the
// system's service manager (on Linux the host service manager), through the
// same client as the control panel.
//
//   tarnwall-sc create  <name> <binary>
//   tarnwall-sc delete  <name>
//   tarnwall-sc start   <name>
//   tarnwall-sc stop    <name>
//   tarnwall-sc query   <name>
//   tarnwall-sc qconfig <name>
//   tarnwall-sc config  <name>
//   tarnwall-sc boot
//
// create registers the protection service's way (kRegistration below):
// automatic start, its display name and description, and failure actions
// that restart it after a few seconds, longer each time, counted afresh
// after a day, also when it stops with a failure code. config gives a service
// registered before (by hand, or by an older release) that same registration.
// boot starts every service registered for automatic start, as the system's
// manager does at boot (the host service manager has no boot of its own: the
// system's service manager runs this at start-up).
//
// Exit status: 0 done, 1 the manager refused (the code is on standard
// error), 2 wrong usage.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "common/ProgramArguments.h"
#include "platform/ServiceManager.h"
#include "platform/Utf16Text.h"

namespace {

using namespace tarnwall::platform;

// Restart after 5 s, then 15 s, then every 60 s; failures counted afresh a
// day after the first.
const ServiceConfig kRegistration{
    kServiceAutoStart,
    u"Tarnwall Protection",
    u"Keeps the packet filter blocking every address on the vendor's block list, in both directions.",
    24 * 60 * 60,
    {{kActionRestart, 5000}, {kActionRestart, 15000}, {kActionRestart, 60000}},
    true};

// PrintConfig prints the number beside this name, so a type that falls to UNKNOWN can still be
// identified.
const char* StartTypeName(std::uint32_t type) {
  switch (type) {
    case kServiceAutoStart: return "AUTO_START";
    case kServiceDemandStart: return "DEMAND_START";
    case kServiceDisabled: return "DISABLED";
    default: return "UNKNOWN";
  }
}

// Prints a registration as one "KEY: value" line per field. The failure actions keep their order,
// since the first applies to the first failure: for kRegistration the lines are RESTART 5000,
// RESTART 15000 and RESTART 60000, after a RESET_PERIOD of 86400. An empty list prints no
// FAILURE_ACTION line.
void PrintConfig(const std::string& name, const ServiceConfig& c) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("START_TYPE: %u %s\n", c.startType, StartTypeName(c.startType));
  std::printf("DISPLAY_NAME: %s\n", Utf16ToUtf8(c.displayName).c_str());
  std::printf("DESCRIPTION: %s\n", Utf16ToUtf8(c.description).c_str());
  std::printf("RESET_PERIOD: %u\n", c.resetPeriodSeconds);
  for (const auto& a : c.actions) {
    std::printf("FAILURE_ACTION: %s %u\n",
                a.type == kActionRestart ? "RESTART"
                : a.type == kActionNone  ? "NONE"
                                         : "OTHER",
                a.delayMs);
  }
  std::printf("FAILURE_ACTIONS_ON_NON_CRASH: %u\n", c.failureActionsOnNonCrash ? 1U : 0U);
}

// As with the start types, Print puts the number in front, so an unlisted state keeps its value in
// the output.
const char* StateName(std::uint32_t state) {
  switch (state) {
    case kServiceStopped: return "STOPPED";
    case kServiceStartPending: return "START_PENDING";
    case kServiceStopPending: return "STOP_PENDING";
    case kServiceRunning: return "RUNNING";
    case kServiceContinuePending: return "CONTINUE_PENDING";
    case kServicePausePending: return "PAUSE_PENDING";
    case kServicePaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

const char* CodeText(Result code) {
  switch (code) {
    case kAccessDenied: return "access denied";
    case kFileNotFound: return "file not found";
    case kInvalidHandle: return "invalid handle";
    case kInvalidParameter: return "invalid parameter";
    case kInvalidName: return "invalid service name";
    case kCallNotImplemented: return "not implemented by the service";
    case kInvalidServiceControl: return "control not accepted by the service";
    case kServiceRequestTimeout: return "the service did not respond in time";
    case kServiceAlreadyRunning: return "the service is running";
    case kServiceDoesNotExist: return "no such service";
    case kServiceCannotAcceptControl: return "the service cannot accept controls now";
    case kServiceNotActive: return "the service is not running";
    case kServiceExists: return "the service exists already";
    case kServiceIsDisabled: return "the service is disabled";
    case kServiceMarkedForDelete: return "the service is marked for deletion";
    default: return "error";
  }
}

// The client whose last call failed, for the detail it can add.
const ServiceManagerClient* lastClient = nullptr;

// The refusal names the command and its service; boot, on none, the command
// alone.
int Fail(const char* command, const std::string& name, Result code) {
  const std::string what = name.empty() ? std::string(command) : std::string(command) + " " + name;
  std::fprintf(stderr, "tarnwall-sc: %s: error %u (%s)\n", what.c_str(), code, CodeText(code));
  if (lastClient != nullptr) {
    if (const std::string detail = lastClient->LastErrorDetail(); !detail.empty()) {
      std::fprintf(stderr, "tarnwall-sc: %s: %s\n", what.c_str(), detail.c_str());
    }
  }
  return 1;
}

const char* RecoveryName(RecoveryState::State state) {
  switch (state) {
    case RecoveryState::kOn: return "ON";
    case RecoveryState::kRestartPending: return "RESTART_PENDING";
    case RecoveryState::kOff: return "OFF";
    default: return "NONE";
  }
}

// The PID line is left out when `havePid` is false, so that a process id nobody supplied is not
// shown as 0. TYPE and CONTROLS_ACCEPTED are in hexadecimal because they are sets of bits.
void Print(const std::string& name, const ServiceStatus& s, std::uint32_t pid, bool havePid) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("STATE: %u %s\n", s.currentState, StateName(s.currentState));
  std::printf("TYPE: 0x%x\n", s.serviceType);
  std::printf("CONTROLS_ACCEPTED: 0x%x\n", s.controlsAccepted);
  std::printf("WIN32_EXIT_CODE: %u\n", s.win32ExitCode);
  std::printf("SERVICE_EXIT_CODE: %u\n", s.serviceSpecificExitCode);
  std::printf("CHECKPOINT: %u\n", s.checkPoint);
  std::printf("WAIT_HINT: %u\n", s.waitHint);
  if (havePid) std::printf("PID: %u\n", pid);
}

// The recovery line(s), where the manager tells them.
void PrintRecovery(const RecoveryState& r) {
  std::printf("RECOVERY: %s", RecoveryName(r.state));
  if (r.state == RecoveryState::kRestartPending) std::printf(" %u", r.delayMs);
  std::printf("\n");
  if (r.failuresInRow != 0) std::printf("FAILURES_IN_A_ROW: %u\n", r.failuresInRow);
}

constexpr const char* kProgram = "tarnwall-sc";
constexpr const char* kUsage =
    "usage: tarnwall-sc create <name> <binary>\n"
    "       tarnwall-sc delete|start|stop|query|qconfig|config <name>\n"
    "       tarnwall-sc boot\n"
    "       tarnwall-sc --help | --version\n"
    "Creates, deletes, starts, stops and queries services of the system's service\n"
    "manager (on Linux the host service manager; its registrations are in\n"
    "TARNWALL_SM_DIR when set), and prints a registration (qconfig). create\n"
    "registers the protection service's way: automatic start, its display name\n"
    "and description, failure actions that restart it; config gives an existing\n"
    "service that registration. boot starts every service registered for\n"
    "automatic start. Start, stop, create, config, delete and boot need\n"
    "administrator rights. Exit status 0 done, 1 the manager refused (the code is on standard\n"
    "error), 2 wrong usage.\n";

// For a wrong command line, found before the manager is contacted; Fail is for what goes wrong
// with the service or its name.
int Refuse(const std::string& problem) { return tarnwall::RefuseArgument(kProgram, problem, kUsage); }

// ---- the commands ----------------------------------------------------------

struct Invocation {
  std::string command;
  std::string name;
  std::u16string wideName;
  const char* binary = nullptr;  // create only
};

// Checks the arguments; an exit status when they are wrong, else nullopt.
std::optional<int> ParseArguments(int argc, char** argv, Invocation& call) {
  if (argc < 2) return Refuse("missing command (create, delete, start, stop, query, qconfig, config or boot)");
  call.command = argv[1];
  const std::string& command = call.command;
  if (command != "create" && command != "delete" && command != "start" && command != "stop" && command != "query" &&
      command != "qconfig" && command != "config" && command != "boot") {
    return Refuse("unknown command " + command);
  }
  const int expected = command == "create" ? 4 : command == "boot" ? 2 : 3;
  if (argc < 3 && expected >= 3) return Refuse(command + ": missing service name");
  if (argc < expected) return Refuse("create: missing binary");
  if (argc > expected) return Refuse(command + ": unexpected argument " + argv[expected]);
  if (expected >= 3) call.name = argv[2];
  if (expected == 4) call.binary = argv[3];
  call.wideName.assign(call.name.begin(), call.name.end());
  for (char c : call.name) {
    if (static_cast<unsigned char>(c) >= 0x80) return Fail(command.c_str(), call.name, kInvalidName);
  }
  return std::nullopt;
}

int Create(ServiceManagerClient& client, ServiceHandle& manager, const Invocation& call) {
  Result code = client.Create(manager, call.wideName, std::filesystem::path(call.binary));
  if (code != kSuccess) return Fail("create", call.name, code);
  auto created = client.OpenService(manager, call.wideName, kServiceChangeConfig | kServiceStart, code);
  if (created) code = client.Configure(*created, kRegistration);
  // A registration without its recovery is no registration: take it back.
  if (code != kSuccess) {
    Result ignored = kSuccess;
    if (auto doomed = client.OpenService(manager, call.wideName, kServiceDelete, ignored)) client.Delete(*doomed);
    return Fail("create", call.name, code);
  }
  return 0;
}

// Starts every service registered for automatic start that is not running;
// one line for each it starts or cannot start.
int Boot(ServiceManagerClient& client, ServiceHandle& manager) {
  std::vector<std::u16string> names;
  Result code = client.EnumerateServices(manager, names);
  if (code != kSuccess) return Fail("boot", "", code);
  int status = 0;
  for (const auto& wide : names) {
    const std::string name = Utf16ToUtf8(wide);
    auto service = client.OpenService(manager, wide, kServiceStart | kServiceQueryStatus | kServiceQueryConfig, code);
    ServiceConfig config;
    if (service) code = client.QueryConfig(*service, config);
    if (!service || code != kSuccess) {
      status = Fail("boot", name, code);
      continue;
    }
    ServiceStatus now;
    if (config.startType != kServiceAutoStart || client.QueryStatus(*service, now) != kSuccess ||
        now.currentState != kServiceStopped) {
      continue;
    }
    code = client.Start(*service);
    if (code != kSuccess) {
      status = Fail("boot", name, code);
      continue;
    }
    std::printf("STARTED: %s\n", name.c_str());
  }
  return status;
}

std::uint32_t AccessFor(const std::string& command) {
  if (command == "delete") return kServiceDelete | kServiceQueryStatus;
  if (command == "start") return kServiceStart | kServiceQueryStatus;
  if (command == "stop") return kServiceStop | kServiceQueryStatus;
  if (command == "qconfig") return kServiceQueryConfig;
  if (command == "config") return kServiceChangeConfig;
  return kServiceQueryStatus;
}

// Prints the service's status, and its recovery where the manager tells it.
int Query(ServiceManagerClient& client, ServiceHandle& service, const std::string& name) {
  ServiceStatus status;
  std::uint32_t pid = 0;
  Result code = client.QueryStatusProcess(service, status, pid);
  const bool havePid = code == kSuccess;
  if (code == kCallNotImplemented) code = client.QueryStatus(service, status);
  if (code != kSuccess) return Fail("query", name, code);
  Print(name, status, pid, havePid);
  RecoveryState recovery;
  if (client.QueryRecovery(service, recovery) == kSuccess) PrintRecovery(recovery);
  return 0;
}

// The commands on one service.
int OnService(ServiceManagerClient& client, ServiceHandle& service, const Invocation& call) {
  const std::string& command = call.command;
  Result code = kSuccess;
  if (command == "config") {
    code = client.Configure(service, kRegistration);
    return code == kSuccess ? 0 : Fail("config", call.name, code);
  }
  if (command == "qconfig") {
    ServiceConfig config;
    code = client.QueryConfig(service, config);
    if (code != kSuccess) return Fail("qconfig", call.name, code);
    PrintConfig(call.name, config);
    return 0;
  }
  if (command == "delete") {
    code = client.Delete(service);
    return code == kSuccess ? 0 : Fail("delete", call.name, code);
  }
  if (command == "start") code = client.Start(service);
  ServiceStatus status;
  if (command == "stop") code = client.Control(service, kServiceControlStop, status);
  if (code != kSuccess) return Fail(command.c_str(), call.name, code);
  return Query(client, service, call.name);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = tarnwall::AnswerHelpOrVersion(argc, argv, kProgram, TARNWALL_VERSION, kUsage)) {
    return *answered;
  }
  Invocation call;
  if (const auto refused = ParseArguments(argc, argv, call)) return *refused;

  auto client = MakeSystemServiceManagerClient();
  lastClient = client.get();
  Result code = kSuccess;
  const bool changesManager = call.command == "create" || call.command == "boot";
  auto manager = client->OpenManager(changesManager ? kManagerCreateService : kManagerConnect, code);
  if (!manager) return Fail(call.command.c_str(), call.name, code);
  if (call.command == "create") return Create(*client, *manager, call);
  if (call.command == "boot") return Boot(*client, *manager);
  auto service = client->OpenService(*manager, call.wideName, AccessFor(call.command), code);
  if (!service) return Fail(call.command.c_str(), call.name, code);
  return OnService(*client, *service, call);
}
