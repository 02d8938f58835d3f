// Checks of the self-update on Windows, with no test framework so that the
// cross build can make it: the exact trust and start records, then the real
// calls (move, delete, hold, start, trust) and one whole update phase.
//
//   update_records_check.exe         runs every check (tests/windows/Check.h)
//   update_records_check.exe <marker> /verysilent ...
//                                    child mode: writes its command line to <marker>
#include <windows.h>

#include <softpub.h>
#include <wintrust.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Trust.h"
#include "platform/windows/UpdateRecords.h"
#include "service/SelfUpdate.h"
#include "tests/support/SelfUpdateDoubles.h"
#include "tests/windows/Check.h"

namespace {

using namespace tarnwall;
using namespace tarnwall::platform;

bool IsZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

void CheckRecords() {
  static const wchar_t path[] = L"C:\\Program Files\\Tarnwall\\TarnwallUpdate.exe";
  windows::TrustRecords r;
  std::memset(static_cast<void*>(&r), 0xCC, sizeof r);  // stale bytes must not survive
  windows::FillTrustRecords(path, r);

  TW_CHECK(r.file.cbStruct == sizeof(WINTRUST_FILE_INFO));
  TW_CHECK(r.file.pcwszFilePath == path);
  TW_CHECK(r.file.hFile == nullptr);
  TW_CHECK(r.file.pgKnownSubject == nullptr);

  TW_CHECK(r.data.cbStruct == offsetof(WINTRUST_DATA, dwUIContext) + sizeof(DWORD));
  TW_CHECK(r.data.pPolicyCallbackData == nullptr);
  TW_CHECK(r.data.pSIPClientData == nullptr);
  TW_CHECK(r.data.dwUIChoice == 2 && r.data.dwUIChoice == WTD_UI_NONE);
  TW_CHECK(r.data.fdwRevocationChecks == WTD_REVOKE_WHOLECHAIN);
  TW_CHECK(r.data.dwUnionChoice == 1 && r.data.dwUnionChoice == WTD_CHOICE_FILE);
  TW_CHECK(r.data.pFile == &r.file);
  TW_CHECK(r.data.dwStateAction == 1);
  TW_CHECK(r.data.hWVTStateData == nullptr);
  TW_CHECK(r.data.pwszURLReference == nullptr);
  TW_CHECK(r.data.dwProvFlags == (0x100 | WTD_CACHE_ONLY_URL_RETRIEVAL));
  TW_CHECK(r.data.dwUIContext == 0);
  // Padding included, nothing else is set.
  WINTRUST_DATA expected;
  std::memset(&expected, 0, sizeof expected);
  expected.cbStruct = r.data.cbStruct;
  expected.dwUIChoice = WTD_UI_NONE;
  expected.dwUnionChoice = WTD_CHOICE_FILE;
  expected.pFile = &r.file;
  expected.dwStateAction = WTD_STATEACTION_VERIFY;
  expected.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  expected.dwProvFlags = WTD_SAFER_FLAG | WTD_CACHE_ONLY_URL_RETRIEVAL;
  TW_CHECK(std::memcmp(&expected, &r.data, sizeof expected) == 0);

  WINTRUST_DATA before = r.data;
  windows::MakeCloseRecords(r);
  TW_CHECK(r.data.dwStateAction == 2);
  before.dwStateAction = WTD_STATEACTION_CLOSE;
  TW_CHECK(std::memcmp(&before, &r.data, sizeof before) == 0);

  const GUID action = windows::GenericVerifyAction();
  const GUID v2 = {0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
  TW_CHECK(std::memcmp(&action, &v2, sizeof v2) == 0);

  const STARTUPINFOW startup = windows::StartupRecord();
  TW_CHECK(startup.cb == sizeof(STARTUPINFOW));
  TW_CHECK(IsZero(reinterpret_cast<const char*>(&startup) + sizeof startup.cb, sizeof startup - sizeof startup.cb));

  const auto buffer = windows::CommandLineBuffer(u"\"a b\" /x");
  TW_CHECK(buffer.size() == 9 && buffer.back() == L'\0' && std::wstring(buffer.data()) == L"\"a b\" /x");

  std::printf("records: WINTRUST_FILE_INFO %u, WINTRUST_DATA %u (sizeof %u), STARTUPINFOW %u, PROCESS_INFORMATION %u\n",
              static_cast<unsigned>(windows::kTrustFileInfoSize), static_cast<unsigned>(windows::kTrustDataSize),
              static_cast<unsigned>(sizeof(WINTRUST_DATA)), static_cast<unsigned>(sizeof(STARTUPINFOW)),
              static_cast<unsigned>(sizeof(PROCESS_INFORMATION)));
}

// Which chain states refuse a signer: each fault alone and among harmless
// information bits, and the states that are no fault (a revocation status
// nobody could learn offline is not a revocation).
void CheckSignerChainFaults() {
  struct Case {
    const char* name;
    DWORD status;
    bool refused;
  };
  const Case cases[] = {
      {"sound", 0, false},
      {"untrusted root", CERT_TRUST_IS_UNTRUSTED_ROOT, true},
      {"partial chain", CERT_TRUST_IS_PARTIAL_CHAIN, true},
      {"revoked", CERT_TRUST_IS_REVOKED, true},
      {"explicitly distrusted", CERT_TRUST_IS_EXPLICIT_DISTRUST, true},
      {"expired or not yet valid", CERT_TRUST_IS_NOT_TIME_VALID, true},
      {"bad signature", CERT_TRUST_IS_NOT_SIGNATURE_VALID, true},
      {"not for code signing", CERT_TRUST_IS_NOT_VALID_FOR_USAGE, true},
      {"cyclic", CERT_TRUST_IS_CYCLIC, true},
      {"issuer not a CA", CERT_TRUST_INVALID_BASIC_CONSTRAINTS, true},
      {"revocation unknown, offline", CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, false},
      {"untrusted root among harmless bits",
       CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, true},
  };
  for (const Case& c : cases) {
    const DWORD faults = windows::SignerChainFaults(c.status);
    TW_CHECK((faults != 0) == c.refused, c.name);
    TW_CHECK((faults & ~c.status) == 0, c.name);
  }
}

// Which WinVerifyTrust statuses let the signer checks go on: a revocation
// status the cache could not tell is none; a revoked certificate, like any
// other failure, refuses the file.
void CheckPolicyStatuses() {
  struct Case {
    const char* name;
    HRESULT status;
    bool goesOn;
  };
  const Case cases[] = {
      {"trusted", 0, true},
      {"revocation not in the cache", CERT_E_REVOCATION_FAILURE, true},
      {"revocation server offline", CRYPT_E_REVOCATION_OFFLINE, true},
      {"no revocation check made", CRYPT_E_NO_REVOCATION_CHECK, true},
      {"revoked", CERT_E_REVOKED, false},
      {"revoked, as a crypt32 code", CRYPT_E_REVOKED, false},
      {"no signature", TRUST_E_NOSIGNATURE, false},
      {"altered bytes", TRUST_E_BAD_DIGEST, false},
      {"untrusted root", CERT_E_UNTRUSTEDROOT, false},
      {"expired", CERT_E_EXPIRED, false},
      {"explicitly distrusted", TRUST_E_EXPLICIT_DISTRUST, false},
  };
  for (const Case& c : cases) TW_CHECK(windows::PolicyAllowsSignerChecks(c.status) == c.goesOn, c.name);
}

std::wstring OwnPath() {
  wchar_t buffer[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return buffer;
}

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WaitFor(const std::filesystem::path& file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (ReadAll(file).find('\n') != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void CheckCalls(const std::filesystem::path& dir) {
  auto files = MakeSystemFileSystem();
  const auto a = dir / "a.bin";
  const auto b = dir / "b.bin";
  std::ofstream(a, std::ios::binary) << "new";
  std::ofstream(b, std::ios::binary) << "old";
  TW_CHECK(files->MoveReplacing(a, b) == kSuccess);
  TW_CHECK(ReadAll(b) == "new");
  TW_CHECK(files->MoveReplacing(a, b) == kFileNotFound);
  TW_CHECK(files->Delete(a) == kFileNotFound);
  TW_CHECK(ResultErrorCode(kAccessDenied) == std::errc::permission_denied);
  TW_CHECK(ResultErrorCode(kFileNotFound) == std::errc::no_such_file_or_directory);
  std::printf("message of 5: %s\n", ResultErrorCode(kAccessDenied).message().c_str());

  // While held, the file can be neither deleted nor replaced.
  Result error = kSuccess;
  {
    auto held = PinnedFile::Open(b, error);
    TW_CHECK(held.has_value());
    const Result deleting = files->Delete(b);
    TW_CHECK(deleting == kSharingViolation || deleting == kAccessDenied);
    std::ofstream(a, std::ios::binary) << "swap";
    TW_CHECK(files->MoveReplacing(a, b) != kSuccess);
    TW_CHECK(ReadAll(b) == "new");
  }
  TW_CHECK(files->Delete(b) == kSuccess);

  // A real start: a copy of this program records the command line it got.
  const auto child = dir / "child program.exe";
  TW_CHECK(::CopyFileW(OwnPath().c_str(), child.c_str(), FALSE) != 0);
  const auto marker = dir / "marker.txt";
  {
    auto held = PinnedFile::Open(child, error);
    TW_CHECK(held.has_value());
    const std::u16string line =
        std::u16string(u"\"") + child.u16string() + u"\" \"" + marker.u16string() + u"\"" + InstallerArguments();
    TW_CHECK(MakeSystemProcessLauncher()->StartDetached(*held, line) == kSuccess);
    TW_CHECK(WaitFor(marker));
    TW_CHECK(ReadAll(marker) == std::filesystem::path(line).string() + "\n");
  }

  // An unsigned program is not trusted.
  {
    auto held = PinnedFile::Open(child, error);
    TW_CHECK(held.has_value() && !MakeSystemTrustCheck(tarnwall::VendorSignerKeys())->IsTrusted(*held));
  }
}

// Whole phases through the real backends: an unsigned installer is deleted
// (the hold must be released first), a trusted one started with the switches.
void CheckPhase(const std::filesystem::path& dir) {
  const auto download = dir / "TarnwallUpdate.tmp";
  const auto installer = dir / "TarnwallUpdate.exe";
  const std::string program = ReadAll(std::filesystem::path(OwnPath()));
  UpdateSources sources{[] { return std::optional<std::string>("9.0.0"); },
                        [&](const std::string&, const std::function<bool(std::string_view)>& sink) {
                          return sink(program) ? InstallerFetch::kComplete : InstallerFetch::kNoReply;
                        }};

  UpdateSystem real = SystemUpdateSystem();
  try {
    RunUpdatePhase(sources, "1.0.0", download, installer, dir / "TarnwallUpdate.ran", real);
  } catch (const std::exception& e) {
    TW_CHECK(!"untrusted phase raised");
    std::printf("  %s\n", e.what());
  }
  TW_CHECK(!std::filesystem::exists(installer));

  auto launcher = std::make_unique<tarnwall::test::RecordingLauncher>(kSuccess, MakeSystemProcessLauncher());
  auto* recording = launcher.get();
  auto trust = std::make_unique<tarnwall::test::FakeTrustCheck>(true);
  trust->release = "9.0.0";
  UpdateSystem trusting{MakeSystemFileSystem(), std::move(trust), std::move(launcher), {}};
  RunUpdatePhase(sources, "1.0.0", download, installer, dir / "TarnwallUpdate.ran", trusting);
  TW_CHECK(recording->starts.size() == 1);
  // Child mode without a marker argument: nothing to wait for, but the start
  // must have succeeded with the exact line.
  TW_CHECK(!recording->starts.empty() && recording->starts[0].commandLine == std::u16string(u"\"") +
                                                                                 installer.u16string() + u"\"" +
                                                                                 InstallerArguments());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2) {
    // Child mode: the first argument names the marker (when it is not a switch).
    if (argv[1][0] != L'/') {
      std::ofstream out(std::filesystem::path(argv[1]), std::ios::binary);
      out << std::filesystem::path(::GetCommandLineW()).string() << "\n";
    }
    return 0;
  }
  CheckRecords();
  CheckSignerChainFaults();
  CheckPolicyStatuses();
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const auto dir = std::filesystem::path(temp) / ("tarnwall update check " + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  CheckCalls(dir);
  CheckPhase(dir);
  std::error_code ignored;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the children end before cleaning up
  std::filesystem::remove_all(dir, ignored);
  return tarnwall::checks::CheckSummary("update_records_check");
}
