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
//
// create registers the protection service's way (kRegistration below):
// automatic start, its display name and description, and failure actions
// that restart it after a few seconds, longer each time, counted afresh
// after a day, also when it stops with a failure code. config gives a service
// registered before (by hand, or by an older release) that same registration.
//
// Exit status: 0 done, 1 the manager refused (the code is on standard
// error), 2 wrong usage.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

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

const char* StartTypeName(std::uint32_t type) {
  switch (type) {
    case kServiceAutoStart: return "AUTO_START";
    case kServiceDemandStart: return "DEMAND_START";
    case kServiceDisabled: return "DISABLED";
    default: return "UNKNOWN";
  }
}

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
    case kServiceMarkedForDelete: return "the service is marked for deletion";
    default: return "error";
  }
}

int Fail(const char* command, const std::string& name, Result code) {
  std::fprintf(stderr, "tarnwall-sc: %s %s: error %u (%s)\n", command, name.c_str(), code, CodeText(code));
  return 1;
}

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

constexpr const char* kProgram = "tarnwall-sc";
constexpr const char* kUsage =
    "usage: tarnwall-sc create <name> <binary>\n"
    "       tarnwall-sc delete|start|stop|query|qconfig|config <name>\n"
    "       tarnwall-sc --help | --version\n"
    "Creates, deletes, starts, stops and queries services of the system's service\n"
    "manager (on Linux the host service manager; its state directory is\n"
    "TARNWALL_SM_DIR when set), and prints a registration (qconfig). create\n"
    "registers the protection service's way: automatic start, its display name\n"
    "and description, failure actions that restart it; config gives an existing\n"
    "service that registration. Start, stop, create, config and delete need\n"
    "administrator rights. Exit status 0 done, 1 the manager refused (the code is on standard\n"
    "error), 2 wrong usage.\n";

int Refuse(const std::string& problem) { return tarnwall::RefuseArgument(kProgram, problem, kUsage); }

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = tarnwall::AnswerHelpOrVersion(argc, argv, kProgram, TARNWALL_VERSION, kUsage)) {
    return *answered;
  }
  if (argc < 2) return Refuse("missing command (create, delete, start, stop, query, qconfig or config)");
  const std::string command = argv[1];
  if (command != "create" && command != "delete" && command != "start" && command != "stop" && command != "query" &&
      command != "qconfig" && command != "config") {
    return Refuse("unknown command " + command);
  }
  if (argc < 3) return Refuse(command + ": missing service name");
  if (command == "create" && argc < 4) return Refuse("create: missing binary");
  if (argc > (command == "create" ? 4 : 3))
    return Refuse(command + ": unexpected argument " + argv[command == "create" ? 4 : 3]);
  const std::string name = argv[2];
  const std::u16string wideName(name.begin(), name.end());
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return Fail(command.c_str(), name, kInvalidName);
  }

  auto client = MakeSystemServiceManagerClient();
  Result code = kSuccess;
  const std::uint32_t managerAccess = command == "create" ? kManagerCreateService : kManagerConnect;
  auto manager = client->OpenManager(managerAccess, code);
  if (!manager) return Fail(command.c_str(), name, code);

  if (command == "create") {
    code = client->Create(*manager, wideName, std::filesystem::path(argv[3]));
    if (code != kSuccess) return Fail("create", name, code);
    auto created = client->OpenService(*manager, wideName, kServiceChangeConfig | kServiceStart, code);
    if (created) code = client->Configure(*created, kRegistration);
    // A registration without its recovery is no registration: take it back.
    if (code != kSuccess) {
      Result ignored = kSuccess;
      if (auto doomed = client->OpenService(*manager, wideName, kServiceDelete, ignored)) client->Delete(*doomed);
      return Fail("create", name, code);
    }
    return 0;
  }

  std::uint32_t access;
  if (command == "delete") {
    access = kServiceDelete | kServiceQueryStatus;
  } else if (command == "start") {
    access = kServiceStart | kServiceQueryStatus;
  } else if (command == "stop") {
    access = kServiceStop | kServiceQueryStatus;
  } else if (command == "qconfig") {
    access = kServiceQueryConfig;
  } else if (command == "config") {
    access = kServiceChangeConfig;
  } else {
    access = kServiceQueryStatus;
  }
  auto service = client->OpenService(*manager, wideName, access, code);
  if (!service) return Fail(command.c_str(), name, code);

  if (command == "config") {
    code = client->Configure(*service, kRegistration);
    return code == kSuccess ? 0 : Fail("config", name, code);
  }
  ServiceStatus status;
  if (command == "qconfig") {
    ServiceConfig config;
    code = client->QueryConfig(*service, config);
    if (code != kSuccess) return Fail("qconfig", name, code);
    PrintConfig(name, config);
    return 0;
  }
  if (command == "delete") {
    code = client->Delete(*service);
    return code == kSuccess ? 0 : Fail("delete", name, code);
  }
  if (command == "start") {
    code = client->Start(*service);
    if (code != kSuccess) return Fail("start", name, code);
  } else if (command == "stop") {
    code = client->Control(*service, kServiceControlStop, status);
    if (code != kSuccess) return Fail("stop", name, code);
  }
  std::uint32_t pid = 0;
  code = client->QueryStatusProcess(*service, status, pid);
  const bool havePid = code == kSuccess;
  if (code == kCallNotImplemented) code = client->QueryStatus(*service, status);
  if (code != kSuccess) return Fail("query", name, code);
  Print(name, status, pid, havePid);
  return 0;
}
