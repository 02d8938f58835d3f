// The installer trust check on Windows with real Authenticode signatures:
// the Linux suite signs copies of this program (osslsigncode) with
// certificates of a test CA and runs it under Wine.
//
//   trust_signer_check.exe add-root <ca.der> | remove-root <ca.der>
//       adds the test CA to the current user's ROOT store, or takes it out
//   trust_signer_check.exe verify <file> <signer key>[,<signer key>...]
//       prints "trusted <release> <name>" (exit 0) or "untrusted" (exit 1):
//       the system trust check, trusting exactly the given signer
//       identities, and the release and the name the signed file gives
//   trust_signer_check.exe winverifytrust <file>
//       prints the status of WinVerifyTrust alone, in hex (exit 0): what the
//       system's policy says before the product's own signer checks
//   trust_signer_check.exe phase <dir> <installer> <signer keys> [<offered>]
//       one whole update phase with the system's backends in <dir>, the
//       download being the bytes of <installer> offered as release
//       <offered> (9.0.0 when not given); prints "kept" when the installer
//       stayed (it was trusted and started) or "deleted"
//   trust_signer_check.exe /verysilent ...
//       started as the installer: records its command line in ran.txt
//       beside itself
// Exit status 2 on bad usage or a failed set-up step.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Trust.h"
#include "platform/windows/UpdateRecords.h"
#include "service/SelfUpdate.h"

namespace {

using namespace tarnwall::platform;

int ChangeRoot(const std::filesystem::path& der, bool add) {
  std::ifstream in(der, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return 2;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return 2;
  PCCERT_CONTEXT cert = nullptr;
  BOOL done = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(bytes.data()),
                                                 static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 add ? nullptr : &cert);
  if (done && !add) done = ::CertDeleteCertificateFromStore(cert);  // frees the context
  ::CertCloseStore(store, 0);
  return done ? 0 : 2;
}

int Verify(const std::filesystem::path& file, const std::string& keys) {
  const auto signers = ParseSignerKeys(keys);
  if (!signers) return 2;
  Result error = kSuccess;
  auto held = PinnedFile::Open(file, error);
  if (!held) {
    std::printf("cannot hold the file: %lu\n", static_cast<unsigned long>(error));
    return 2;
  }
  const auto trusted = MakeSystemTrustCheck(*signers)->Check(*held);
  if (trusted) {
    const std::string name = trusted->name ? (trusted->name->empty() ? "(no name)" : *trusted->name) : "(none held)";
    std::printf("trusted %s %s\n", trusted->release.empty() ? "(no release)" : trusted->release.c_str(), name.c_str());
  } else {
    std::printf("untrusted\n");
  }
  return trusted ? 0 : 1;
}

int WinVerifyTrustAlone(const std::filesystem::path& file) {
  const std::wstring path = file.wstring();
  windows::TrustRecords records;
  windows::FillTrustRecords(path.c_str(), records);
  GUID action = windows::GenericVerifyAction();
  const LONG status = ::WinVerifyTrust(nullptr, &action, &records.data);
  windows::MakeCloseRecords(records);
  ::WinVerifyTrust(nullptr, &action, &records.data);
  std::printf("0x%08lx\n", static_cast<unsigned long>(status));
  return 0;
}

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int Phase(const std::filesystem::path& dir, const std::filesystem::path& bytes, const std::string& keys,
          const std::string& offered) {
  const auto signers = ParseSignerKeys(keys);
  const std::string program = ReadAll(bytes);
  if (!signers || program.empty()) return 2;
  tarnwall::UpdateSources sources{[&] { return std::optional<std::string>(offered); },
                                  [&](const std::string&, const std::function<bool(std::string_view)>& sink) {
                                    return sink(program) ? tarnwall::InstallerFetch::kComplete
                                                         : tarnwall::InstallerFetch::kNoReply;
                                  }};
  tarnwall::UpdateSystem system{
      MakeSystemFileSystem(), MakeSystemTrustCheck(*signers), MakeSystemProcessLauncher(), {}};
  const auto installer = dir / "TarnwallUpdate.exe";
  try {
    tarnwall::RunUpdatePhase(sources, "1.0.0", dir / "TarnwallUpdate.tmp", installer, dir / "TarnwallUpdate.ran",
                             system);
  } catch (const std::exception& e) {
    std::printf("the phase raised: %s\n", e.what());
    return 2;
  }
  std::printf("%s\n", std::filesystem::exists(installer) ? "kept" : "deleted");
  return 0;
}

// Started as the installer: leaves its command line beside itself.
int RecordStart() {
  wchar_t own[MAX_PATH + 1] = {};
  ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::ofstream out(std::filesystem::path(own).parent_path() / "ran.txt", std::ios::binary);
  out << std::filesystem::path(::GetCommandLineW()).string() << "\n";
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && argv[1][0] == L'/') return RecordStart();
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"add-root" && argc == 3) return ChangeRoot(argv[2], true);
  if (mode == L"remove-root" && argc == 3) return ChangeRoot(argv[2], false);
  if (mode == L"verify" && argc == 4) return Verify(argv[2], std::filesystem::path(argv[3]).string());
  if (mode == L"winverifytrust" && argc == 3) return WinVerifyTrustAlone(argv[2]);
  if (mode == L"phase" && (argc == 5 || argc == 6)) {
    return Phase(argv[2], argv[3], std::filesystem::path(argv[4]).string(),
                 argc == 6 ? std::filesystem::path(argv[5]).string() : "9.0.0");
  }
  std::printf(
      "usage: trust_signer_check add-root|remove-root <ca.der> | verify <file> <signer keys> | winverifytrust <file> | "
      "phase <dir> <installer> <signer keys> [<offered>]\n");
  return 2;
}
