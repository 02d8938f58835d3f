// The host service manager's pieces: service names, status records, the
// liveness check behind every query, the supervisor's count of failures, and
// the client's refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/linux/service-manager/HostServiceManager.h"
#include "platform/linux/service-manager/Supervisor.h"
#include "platform/linux/service-manager/TrustedPaths.h"
#include "tests/support/TempDir.h"

namespace tarnwall::platform {
namespace {

namespace fs = std::filesystem;

// One row of the name table. The label becomes part of the generated test's name, so it must be
// unique in the table and made of letters, digits and underscores.
struct NameCase {
  const char* label;
  std::u16string name;
  bool valid;
};

class ServiceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServiceNames, OnlyPlainPathComponentsAreNames) {
  EXPECT_EQ(hostsm::ValidServiceName(GetParam().name), GetParam().valid);
}

// The length limit is tested from both sides: 256 characters pass and 257 fail. The nul row passes
// its length of 3 explicitly, because a string built from the bare literal would end at the nul
// and become "a", which is a valid name.
INSTANTIATE_TEST_SUITE_P(Table, ServiceNames,
                         ::testing::Values(NameCase{"product", u"Tarnwall", true}, NameCase{"one_letter", u"a", true},
                                           NameCase{"punctuation", u"x-y_z.1", true},
                                           NameCase{"longest", std::u16string(256, u'n'), true},
                                           NameCase{"too_long", std::u16string(257, u'n'), false},
                                           NameCase{"empty", u"", false}, NameCase{"dot", u".", false},
                                           NameCase{"dot_dot", u"..", false}, NameCase{"hidden", u".status", false},
                                           NameCase{"slash", u"a/b", false}, NameCase{"climb", u"../etc", false},
                                           NameCase{"backslash", u"a\\b", false}, NameCase{"space", u"a b", false},
                                           NameCase{"non_ascii", u"\u00e4", false},
                                           NameCase{"nul", std::u16string(u"a\0b", 3), false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Gives each test a state directory of its own with one service directory in it. No service is
// registered here, so tests can place and read status records without a client and without root.
class HostServiceManagerState : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/tarnwall-smu-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // The client fixture below registers its service under this same name, so this path is also
    // that service's directory.
    serviceDir = dir / "Svc";
    fs::create_directory(serviceDir);
    ::setenv("TARNWALL_SM_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARNWALL_SM_DIR");
    // With an error code, a failed removal does not throw out of the teardown. A service directory
    // that the test has already deleted is no problem either.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Writes the record file directly, so that a test can store text WriteStatusRecord would not
  // produce. The temporary stream closes at the end of the statement, so the text is on file
  // before the next read.
  void WriteText(const std::string& text) { std::ofstream(serviceDir / "status") << text; }

  // A record that names this very process, so that it is alive.
  hostsm::StatusRecord OwnRecord(std::uint32_t state) {
    hostsm::StatusRecord r;
    r.status.serviceType = kServiceWin32OwnProcess;
    r.status.currentState = state;
    r.status.controlsAccepted = kServiceAcceptStop;
    r.processId = static_cast<std::uint32_t>(::getpid());
    // The start time can be read without a check because this process is running. Together with
    // the id it identifies the process; the id alone could later belong to another one.
    r.processStartTime = *hostsm::ProcessStartTime(::getpid());
    return r;
  }

  fs::path dir;
  fs::path serviceDir;
};

// All nine values differ, so two fields swapped on the way out or back would show. The check point
// is the largest 32-bit value, and the start time needs more than 32 bits, so a narrower type
// would lose part of it.
TEST_F(HostServiceManagerState, ARecordReadsBackFieldForField) {
  hostsm::StatusRecord r;
  r.status = {0x10, 3, 1, 7, 9, 4294967295u, 250};
  r.processId = 4242;
  r.processStartTime = 123456789012345ull;
  ASSERT_EQ(hostsm::WriteStatusRecord(serviceDir, r), kSuccess);
  const auto back = hostsm::ReadStatusRecord(serviceDir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status.serviceType, 0x10u);
  EXPECT_EQ(back->status.currentState, 3u);
  EXPECT_EQ(back->status.controlsAccepted, 1u);
  EXPECT_EQ(back->status.win32ExitCode, 7u);
  EXPECT_EQ(back->status.serviceSpecificExitCode, 9u);
  EXPECT_EQ(back->status.checkPoint, 4294967295u);
  EXPECT_EQ(back->status.waitHint, 250u);
  EXPECT_EQ(back->processId, 4242u);
  EXPECT_EQ(back->processStartTime, 123456789012345ull);
  // Readable by every user, and no temporary file left beside it.
  EXPECT_EQ(fs::status(serviceDir / "status").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(serviceDir), fs::directory_iterator()), 1);
}

TEST_F(HostServiceManagerState, AMalformedRecordReadsAsNoneAndThusStopped) {
  // A record is exactly nine unsigned numbers. The rows are an empty file, eight numbers, ten
  // numbers, a letter for the process id, a negative state, a state of 2^32 (one past the 32-bit
  // range) and a last number with a letter after it.
  for (const char* text : {"", "16 4 1 0 0 0 0 1\n", "16 4 1 0 0 0 0 1 2 3\n", "16 4 1 0 0 0 0 x 2\n",
                           "16 -4 1 0 0 0 0 1 2\n", "16 4294967296 1 0 0 0 0 1 2\n", "16 4 1 0 0 0 0 1 2x\n"}) {
    WriteText(text);
    EXPECT_FALSE(hostsm::ReadStatusRecord(serviceDir)) << "'" << text << "'";
    // The null pointer stands for a caller that does not want the process id. A missing record
    // takes the same path as a malformed one: both reach EffectiveStatus as an empty optional.
    EXPECT_EQ(hostsm::EffectiveStatus(hostsm::ReadStatusRecord(serviceDir), nullptr).currentState, kServiceStopped);
  }
}

TEST_F(HostServiceManagerState, OnlyTheRecordedProcessItselfReadsAsRunning) {
  std::uint32_t pid = 1;
  auto live = OwnRecord(kServiceRunning);
  EXPECT_EQ(hostsm::EffectiveStatus(live, &pid).currentState, kServiceRunning);
  EXPECT_EQ(pid, live.processId);

  // The same process id with another start time is a later process that
  // reused the id: the recorded one has gone.
  auto reused = live;
  // One unit of difference is enough: the start times must be equal, not merely close.
  reused.processStartTime += 1;
  // The record still says RUNNING, but its process is gone, so the answer becomes STOPPED with
  // kProcessAborted. The id is set to 0 as well, which keeps the caller from taking the later
  // process for the service.
  const auto s = hostsm::EffectiveStatus(reused, &pid);
  EXPECT_EQ(s.currentState, kServiceStopped);
  EXPECT_EQ(s.win32ExitCode, kProcessAborted);
  EXPECT_EQ(pid, 0u);

  auto gone = live;
  gone.processId = 0x7ffffffe;  // beyond any pid_max
  EXPECT_EQ(hostsm::EffectiveStatus(gone, nullptr).currentState, kServiceStopped);

  // A service that reported STOPPED reads as it reported, exit code included.
  auto stopped = reused;
  // This copy keeps the wrong start time, so its process counts as gone. The reported STOPPED must
  // still win over the liveness check, or the exit code would read as kProcessAborted instead of
  // the reported 164.
  stopped.status.currentState = kServiceStopped;
  stopped.status.win32ExitCode = kMaxThreadsReached;
  EXPECT_EQ(hostsm::EffectiveStatus(stopped, nullptr).win32ExitCode, 164u);
}

TEST(ProcessStartTime, IsSteadyForALiveProcessAndAbsentForNone) {
  const auto first = hostsm::ProcessStartTime(::getpid());
  ASSERT_TRUE(first);
  EXPECT_EQ(hostsm::ProcessStartTime(::getpid()), first);
  // Zero and negative numbers are not ids of a single process, so they give an empty result and
  // not some other process's time.
  EXPECT_FALSE(hostsm::ProcessStartTime(0));
  EXPECT_FALSE(hostsm::ProcessStartTime(-1));
}

// /proc/<pid>/stat texts, one row each: whether they parse, and whether
// the process they describe is ending (a zombie, or its exit begun: a
// killed service may take long to release its filter table, and runs
// nothing more meanwhile).
struct StatRow {
  const char* label;
  std::string text;
  bool parses;
  bool ending;
  std::uint64_t startTime;
};

std::string StatText(const std::string& comm, char state, std::uint64_t flags, std::uint64_t start) {
  std::string text = "4242 (" + comm + ") " + state + " 1 4242 4242 0 -1 " + std::to_string(flags);
  for (int field = 10; field < 22; ++field) text += field == 19 ? " -5" : " 0";
  return text + " " + std::to_string(start) + " 2400256 104\n";
}

TEST(ProcessState, TheStatLineTellsTheStartTimeAndAnEndingProcess) {
  const StatRow rows[] = {
      {"sleeping", StatText("tarnwall-servic", 'S', 0x400040, 107950), true, false, 107950},
      {"running", StatText("x", 'R', 0x400000, 1), true, false, 1},
      {"zombie", StatText("x", 'Z', 0x400000, 7), true, true, 7},
      {"exit_begun", StatText("x", 'D', 0x400044, 7), true, true, 7},
      {"parentheses_and_spaces_in_the_name", StatText("a) R 1 (b", 'S', 0, 99), true, false, 99},
      {"cut_before_the_start_time", StatText("x", 'S', 0, 5).substr(0, 40), false, false, 0},
      {"no_name", "4242 S 1 2 3", false, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    hostsm::ProcessState state;
    ASSERT_EQ(hostsm::ParseProcessState(row.text.data(), row.text.size(), state), row.parses);
    if (!row.parses) continue;
    EXPECT_EQ(state.Ending(), row.ending);
    EXPECT_EQ(state.startTime, row.startTime);
  }
}

// A supervisor's failures, one row each: when it failed, in seconds on the
// supervisor's clock, and the action it takes.
struct FailureRow {
  std::int64_t at;
  std::uint32_t type;
  std::uint32_t delayMs;
};

// The period runs from the first failure in it, not from the latest one. At 1059 it is 59 s old
// and the count goes on; at 1060 it is 60 s old, so a new period starts although the last failure
// was a second ago. That one lasts through 1119, again 59 s in. The rows share one count and must
// stay in order of time.
TEST(FailureCount, TheNthFailureOfAResetPeriodTakesTheNthActionTheLastRepeating) {
  hostsm::Recovery recovery;
  recovery.actions[0] = {kActionRestart, 100};
  recovery.actions[1] = {kActionRestart, 300};
  recovery.actions[2] = {kActionNone, 0};
  recovery.count = 3;
  recovery.resetPeriodSeconds = 60;
  hostsm::FailureCount count;
  const FailureRow rows[] = {
      {1000, kActionRestart, 100},  // the first
      {1010, kActionRestart, 300},  // the second
      {1020, kActionNone, 0},       // the third
      {1059, kActionNone, 0},       // the last action repeats within the period
      {1060, kActionRestart, 100},  // a period after the first failure: the first again
      {1061, kActionRestart, 300},  // the period now runs from 1060 ...
      {1119, kActionNone, 0},       // ... to its last second
      {5000, kActionRestart, 100},  // long after
  };
  for (const auto& row : rows) {
    const ServiceRecoveryAction action = count.Next(recovery, row.at);
    EXPECT_EQ(action.type, row.type) << "failure at " << row.at;
    EXPECT_EQ(action.delayMs, row.delayMs) << "failure at " << row.at;
  }
}

// With a period of zero, even two failures in the same second each start a new period, since an
// elapsed time of 0 already reaches it. The reset period is left at its default for this first
// part, which therefore relies on that default being zero.
TEST(FailureCount, AResetPeriodOfZeroMakesEveryFailureTheFirstAndAnInfiniteOneNone) {
  hostsm::Recovery recovery;
  recovery.actions[0] = {kActionRestart, 5000};
  recovery.actions[1] = {kActionNone, 0};
  recovery.count = 2;
  hostsm::FailureCount often;
  for (std::int64_t at : {0, 0, 1, 2}) EXPECT_EQ(often.Next(recovery, at).type, kActionRestart) << at;
  recovery.resetPeriodSeconds = 0xFFFFFFFFu;  // INFINITE
  // A fresh count is needed, because the other one has already seen failures. The second failure
  // comes 10,000,000 s after the first, about 115 days, and still takes the second action.
  hostsm::FailureCount never;
  EXPECT_EQ(never.Next(recovery, 0).type, kActionRestart);
  EXPECT_EQ(never.Next(recovery, 10'000'000).type, kActionNone);
}

// Adds a client, a manager handle and a registered service to the state directory. The tests can
// then compare what the client answers with the files in serviceDir, or plant a record there to
// put the service in a chosen state.
class HostServiceManagerClient : public HostServiceManagerState {
 protected:
  void SetUp() override {
    // The base setup comes first because it points TARNWALL_SM_DIR at the temporary directory;
    // without that, the service would be registered in the machine's own state. The teardown also
    // runs after a skip, so the directory is removed in that case too.
    HostServiceManagerState::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "creating services needs root";
    client = MakeSystemServiceManagerClient();
    Result error;
    manager = client->OpenManager(kManagerAllAccess, error);
    ASSERT_NE(manager, nullptr) << error;
    // The base setup has already made the directory for this name, and the create still succeeds:
    // a bare directory does not count as a registration. The program ends at once, so a start of
    // it never gets as far as a running service.
    ASSERT_EQ(client->Create(*manager, u"Svc", "/bin/true"), kSuccess);
  }

  std::unique_ptr<ServiceHandle> Open(std::uint32_t access, Result& error) {
    return client->OpenService(*manager, u"Svc", access, error);
  }

  // The answers to a start, a stop and a delete through `service`, in that
  // order.
  using Changes = std::array<Result, 3>;
  // The delete has to come last: if it succeeded earlier, the other two calls would find no
  // service and their answers would say nothing about access or state.
  Changes StartStopDelete(ServiceHandle& service) {
    ServiceStatus s;
    const Result start = client->Start(service);
    const Result stop = client->Control(service, kServiceControlStop, s);
    return {start, stop, client->Delete(service)};
  }

  std::unique_ptr<ServiceManagerClient> client;
  std::unique_ptr<ServiceHandle> manager;
};

TEST_F(HostServiceManagerClient, NamesThatAreTakenMissingOrMalformedAreRefused) {
  EXPECT_EQ(client->Create(*manager, u"Svc", "/bin/false"), kServiceExists);
  // A malformed name gets its own error, distinct from the one for a taken name here and from the
  // one for a missing service below.
  EXPECT_EQ(client->Create(*manager, u"../Svc", "/bin/false"), kInvalidName);
  Result error = 0;
  EXPECT_EQ(client->OpenService(*manager, u"Other", kServiceQueryStatus, error), nullptr);
  EXPECT_EQ(error, kServiceDoesNotExist);
  EXPECT_EQ(client->OpenService(*manager, u"..", kServiceQueryStatus, error), nullptr);
  EXPECT_EQ(error, kInvalidName);
  // A service handle is no manager handle.
  auto service = Open(kServiceQueryStatus, error);
  ASSERT_NE(service, nullptr);
  // The name is valid and the service exists, so the kind of handle is the one reason left for a
  // refusal.
  EXPECT_EQ(client->OpenService(*service, u"Svc", kServiceQueryStatus, error), nullptr);
  EXPECT_EQ(error, kInvalidHandle);
}

TEST_F(HostServiceManagerClient, AHandleAllowsOnlyWhatItWasOpenedFor) {
  Result error;
  auto service = Open(kServiceQueryStatus, error);
  ASSERT_NE(service, nullptr);
  // The service is not running, yet the stop answers kAccessDenied and not kServiceNotActive: the
  // handle's rights are checked before the service's state.
  EXPECT_EQ(StartStopDelete(*service), (Changes{kAccessDenied, kAccessDenied, kAccessDenied}));
  auto stopper = Open(kServiceStop, error);
  ASSERT_NE(stopper, nullptr);
  ServiceStatus s;
  EXPECT_EQ(client->QueryStatus(*stopper, s), kAccessDenied);
  // Control code 0 is refused as a parameter although the service is stopped, so the code too is
  // checked before the state. The real stop on the next line passes both checks and then fails on
  // the state.
  EXPECT_EQ(client->Control(*stopper, 0, s), kInvalidParameter);
  EXPECT_EQ(client->Control(*stopper, kServiceControlStop, s), kServiceNotActive);
}

// The planted record names the test's own live process, so the service reads as running, but
// nothing listens for its controls. Start and delete go by the record and answer
// kServiceAlreadyRunning; the stop needs the socket and answers kServiceNotActive.
TEST_F(HostServiceManagerClient, ARunningServiceWithoutItsSocketIsNotActiveAndCannotBeDeleted) {
  ASSERT_EQ(hostsm::WriteStatusRecord(serviceDir, OwnRecord(kServiceRunning)), kSuccess);
  Result error;
  auto service = Open(kServiceAllAccess, error);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(StartStopDelete(*service), (Changes{kServiceAlreadyRunning, kServiceNotActive, kServiceAlreadyRunning}));

  ServiceStatus s;
  // The process in the record is still alive; the reported STOPPED state alone is what lets the
  // delete through.
  ASSERT_EQ(hostsm::WriteStatusRecord(serviceDir, OwnRecord(kServiceStopped)), kSuccess);
  EXPECT_EQ(client->Delete(*service), kSuccess);
  EXPECT_FALSE(fs::exists(serviceDir));
  // The handle was opened before the delete and stays usable as an object, but each call looks the
  // service up again and reports that it is gone.
  EXPECT_EQ(client->QueryStatus(*service, s), kServiceDoesNotExist);
  EXPECT_EQ(client->OpenService(*manager, u"Svc", kServiceQueryStatus, error), nullptr);
  EXPECT_EQ(error, kServiceDoesNotExist);
}

TEST_F(HostServiceManagerClient, AConfigurationItCannotKeepIsRefusedAndTheLastOneStays) {
  Result error;
  auto service = Open(kServiceChangeConfig | kServiceQueryConfig, error);
  ASSERT_NE(service, nullptr);
  ServiceConfig back;
  // Never configured: a demand start named by its name, without actions.
  ASSERT_EQ(client->QueryConfig(*service, back), kSuccess);
  EXPECT_EQ(back.startType, kServiceDemandStart);
  EXPECT_EQ(back.displayName, u"Svc");
  EXPECT_TRUE(back.actions.empty());

  // Texts are one setting a line: a line break in one cannot add another.
  const ServiceConfig kept{kServiceDisabled,
                           u"name\naction 1 5",
                           u"\u00e5tta\nnon_crash 1",
                           60,
                           std::vector<ServiceRecoveryAction>(8, {kActionRestart, 1}),
                           false};
  ASSERT_EQ(client->Configure(*service, kept), kSuccess);
  // Builds a configuration that differs from the accepted one in what the given change touches, so
  // each refusal below has a single cause. The change works on a copy, and kept stays as it was
  // stored.
  const auto with = [&kept](auto change) {
    ServiceConfig c = kept;
    change(c);
    return c;
  };
  const std::pair<const char*, ServiceConfig> refused[] = {
      {"boot start", with([](ServiceConfig& c) { c.startType = 0; })},
      {"system start", with([](ServiceConfig& c) { c.startType = 1; })},
      {"no such start type", with([](ServiceConfig& c) { c.startType = 5; })},
      {"reboot action", with([](ServiceConfig& c) { c.actions[0].type = 2; })},
      {"run-command action", with([](ServiceConfig& c) { c.actions[7].type = 3; })},
      {"nine actions", with([](ServiceConfig& c) {
         // The eight actions already in kept were accepted, so this ninth one is what exceeds the
         // limit.
         c.actions.push_back({kActionNone, 0});
       })},
  };
  for (const auto& [label, config] : refused)
    EXPECT_EQ(client->Configure(*service, config), kInvalidParameter) << label;

  // Reading back after all the refusals shows that a refused call leaves no part of its settings
  // behind.
  ASSERT_EQ(client->QueryConfig(*service, back), kSuccess);
  EXPECT_EQ(back.startType, kServiceDisabled);
  // Each line break comes back as a single space. Had it been stored as it was, the rest of the
  // name would have been read as one more action, and the rest of the description would have
  // turned on the flag checked last.
  EXPECT_EQ(back.displayName, u"name action 1 5");
  EXPECT_EQ(back.description, u"\u00e5tta non_crash 1");
  EXPECT_EQ(back.resetPeriodSeconds, 60u);
  ASSERT_EQ(back.actions.size(), 8u);
  EXPECT_EQ(back.actions[7].type, kActionRestart);
  EXPECT_EQ(back.actions[7].delayMs, 1u);
  EXPECT_FALSE(back.failureActionsOnNonCrash);
}

TEST_F(HostServiceManagerClient, ADisabledServiceIsRefusedAStartUntilItsStartTypeChanges) {
  Result error;
  // Each call in this test needs its own right: starting, configuring and querying. With one
  // missing, the answer would be kAccessDenied instead of the one under test.
  auto service = Open(kServiceStart | kServiceChangeConfig | kServiceQueryStatus, error);
  ASSERT_NE(service, nullptr);
  ServiceConfig config{kServiceDisabled, u"Svc", {}, 0, {}, false};
  ASSERT_EQ(client->Configure(*service, config), kSuccess);
  EXPECT_EQ(client->Start(*service), kServiceIsDisabled);
  ServiceStatus s;
  ASSERT_EQ(client->QueryStatus(*service, s), kSuccess);
  EXPECT_EQ(s.currentState, kServiceStopped);
  // A stopped state alone could also come from a program that ran and ended. The absent record
  // shows that the start was refused before anything was launched.
  EXPECT_FALSE(hostsm::ReadStatusRecord(serviceDir)) << "nothing was started";

  // On demand it is started again: /bin/true ends before it is a service.
  config.startType = kServiceDemandStart;
  ASSERT_EQ(client->Configure(*service, config), kSuccess);
  EXPECT_EQ(client->Start(*service), kServiceRequestTimeout);
}

// A relative path is resolved against the working directory of the process that creates the
// service. A later start may come from a process in another directory, where the same relative
// path would name a different file.
TEST_F(HostServiceManagerClient, TheRegistrationHoldsTheAbsoluteProgramPath) {
  ASSERT_EQ(client->Create(*manager, u"Relative", "bin/prog"), kSuccess);
  std::ifstream in(dir / "Relative" / "binary");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole file is compared, so it must hold the path and nothing else; even a line break at
  // its end would fail here.
  EXPECT_EQ(fs::path(text), fs::absolute("bin/prog"));
  // The mode is exactly 0755: other users can enter the directory and read the service's state,
  // but only the owner can replace its files.
  EXPECT_EQ(fs::status(dir / "Relative").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

// A registration an earlier release made in the runtime folder is kept
// where it outlives a boot as soon as an administrator opens it.
TEST_F(HostServiceManagerClient, ARegistrationInTheRuntimeFolderMovesWhereItIsKept) {
  const fs::path run = dir / "run";
  fs::create_directories(run / "Old");
  std::ofstream(run / "Old" / "binary") << "/bin/true";
  std::ofstream(run / "Old" / "config") << "start_type 2\ndisplay_name Old one\n";
  ::setenv("TARNWALL_SM_RUN_DIR", run.c_str(), 1);
  Result error;
  auto both = client->OpenManager(kManagerAllAccess, error);
  ASSERT_NE(both, nullptr);
  auto old = client->OpenService(*both, u"Old", kServiceQueryConfig, error);
  ::unsetenv("TARNWALL_SM_RUN_DIR");
  ASSERT_NE(old, nullptr) << error;
  ServiceConfig config;
  ASSERT_EQ(client->QueryConfig(*old, config), kSuccess);
  EXPECT_EQ(config.startType, kServiceAutoStart);
  EXPECT_EQ(config.displayName, u"Old one");
  EXPECT_EQ(test::ReadWholeFile(dir / "Old" / "binary"), "/bin/true");
  EXPECT_FALSE(fs::exists(run / "Old" / "binary"));
}

// Folders the manager makes have their own modes, whatever the umask of the
// one who asks.
TEST_F(HostServiceManagerClient, FoldersItMakesUnderAPermissiveUmaskAreOpenToNoWriterButRoot) {
  const fs::path deep = dir / "fresh" / "services";
  ::setenv("TARNWALL_SM_DIR", deep.c_str(), 1);
  const mode_t previous = ::umask(0);
  Result error;
  auto fresh = client->OpenManager(kManagerAllAccess, error);
  ASSERT_NE(fresh, nullptr);
  const Result created = client->Create(*fresh, u"Open", "/bin/true");
  auto service = client->OpenService(*fresh, u"Open", kServiceStart, error);
  const Result started = service ? client->Start(*service) : error;
  ::umask(previous);
  ASSERT_EQ(created, kSuccess);
  // /bin/true is trusted, so it is started, and ends before it connects.
  EXPECT_EQ(started, kServiceRequestTimeout) << client->LastErrorDetail();
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  for (const fs::path& folder : {dir / "fresh", deep, deep / "Open"}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, open) << folder;
  }
  EXPECT_EQ(fs::status(deep / "Open" / "binary").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(deep / "Open" / "lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Before it runs anything as root, a start checks that nobody but root
// could have put or changed the program, its registration or a folder above
// them. Each row plants one fault.
struct PlantedFault {
  const char* label;
  // What the row changes, given the program's and the registration's folders.
  void (*plant)(const fs::path& programs, const fs::path& registration);
  const char* named;  // the path the refusal names, relative to the test's folder; null: accepted
};

void Chmod(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
void Chown(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; }

const PlantedFault kPlantedFaults[] = {
    {"program_writable_by_its_group", [](const fs::path& p, const fs::path&) { Chmod(p / "true", 0775); },
     "programs/true"},
    {"program_of_another_user", [](const fs::path& p, const fs::path&) { Chown(p / "true"); }, "programs/true"},
    {"program_folder_writable_by_all", [](const fs::path& p, const fs::path&) { Chmod(p, 0777); }, "programs"},
    {"program_folder_of_another_user", [](const fs::path& p, const fs::path&) { Chown(p); }, "programs"},
    {"registration_writable_by_all", [](const fs::path&, const fs::path& r) { Chmod(r / "binary", 0666); },
     "Planted/binary"},
    {"configuration_of_another_user", [](const fs::path&, const fs::path& r) { Chown(r / "config"); },
     "Planted/config"},
    {"registration_folder_writable_by_its_group", [](const fs::path&, const fs::path& r) { Chmod(r, 0775); },
     "Planted"},
    {"registrations_writable_by_all", [](const fs::path&, const fs::path& r) { Chmod(r.parent_path(), 0777); }, ""},
    {"sticky_folder_open_to_all", [](const fs::path& p, const fs::path&) { Chmod(p, 01777); }, nullptr},
    {"link_to_a_trusted_program",
     [](const fs::path& p, const fs::path&) {
       fs::remove(p / "true");
       fs::create_symlink("/bin/true", p / "true");
     },
     nullptr},
};

class StartChecks : public HostServiceManagerClient, public ::testing::WithParamInterface<PlantedFault> {};

TEST_P(StartChecks, APlantedFaultIsRefusedNamingThePath) {
  const fs::path programs = dir / "programs";
  fs::create_directory(programs);
  Chmod(programs, 0755);
  fs::copy_file("/bin/true", programs / "true");
  Chmod(programs / "true", 0755);
  ASSERT_EQ(client->Create(*manager, u"Planted", programs / "true"), kSuccess);
  Result error;
  auto service = client->OpenService(*manager, u"Planted", kServiceStart | kServiceChangeConfig, error);
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(client->Configure(*service, ServiceConfig{}), kSuccess);
  ASSERT_NO_FATAL_FAILURE(GetParam().plant(programs, dir / "Planted"));

  const Result started = client->Start(*service);
  const std::string detail = client->LastErrorDetail();
  if (GetParam().named == nullptr) {
    EXPECT_EQ(started, kServiceRequestTimeout) << detail;  // started: /bin/true ends before it connects
    return;
  }
  EXPECT_EQ(started, kAccessDenied);
  const fs::path named = std::string(GetParam().named).empty() ? dir : dir / GetParam().named;
  EXPECT_NE(detail.find(named.string() + " is"), std::string::npos) << detail;
  EXPECT_FALSE(hostsm::ReadStatusRecord(dir / "Planted")) << "something was started";
}

INSTANTIATE_TEST_SUITE_P(Table, StartChecks, ::testing::ValuesIn(kPlantedFaults),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarnwall::platform
