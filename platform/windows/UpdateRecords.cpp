#include "platform/windows/UpdateRecords.h"

#include <softpub.h>

#include <cstring>

namespace tarnwall::platform::windows {

void FillTrustRecords(const wchar_t* path, TrustRecords& records) {
  std::memset(&records.file, 0, sizeof records.file);
  std::memset(&records.data, 0, sizeof records.data);

  records.file.cbStruct = kTrustFileInfoSize;
  records.file.pcwszFilePath = path;
  records.file.hFile = nullptr;
  records.file.pgKnownSubject = nullptr;

  records.data.cbStruct = kTrustDataSize;
  records.data.pPolicyCallbackData = nullptr;
  records.data.pSIPClientData = nullptr;
  records.data.dwUIChoice = WTD_UI_NONE;
  records.data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  records.data.dwUnionChoice = WTD_CHOICE_FILE;
  records.data.pFile = &records.file;
  records.data.dwStateAction = WTD_STATEACTION_VERIFY;
  records.data.hWVTStateData = nullptr;
  records.data.pwszURLReference = nullptr;
  records.data.dwProvFlags = WTD_SAFER_FLAG | WTD_CACHE_ONLY_URL_RETRIEVAL;
  records.data.dwUIContext = 0;
}

void MakeCloseRecords(TrustRecords& records) { records.data.dwStateAction = WTD_STATEACTION_CLOSE; }

bool PolicyAllowsSignerChecks(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case 0:
    case CERT_E_REVOCATION_FAILURE:
    case CRYPT_E_REVOCATION_OFFLINE:
    case CRYPT_E_NO_REVOCATION_CHECK: return true;
    default: return false;
  }
}

GUID GenericVerifyAction() {
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return action;
}

DWORD SignerChainFaults(DWORD chainErrorStatus) {
  // Bits outside the mask drop out: 0x60, an untrusted root plus unknown revocation, yields 0x20.
  constexpr DWORD kRefused = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_REVOKED |
                             CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_NOT_TIME_VALID |
                             CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                             CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
  return chainErrorStatus & kRefused;
}

STARTUPINFOW StartupRecord() {
  STARTUPINFOW record;
  std::memset(&record, 0, sizeof record);
  record.cb = sizeof record;
  return record;
}

std::vector<wchar_t> CommandLineBuffer(const std::u16string& commandLine) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
  // The extra element stays zero as the terminator: three characters give four elements and six
  // copied bytes.
  std::vector<wchar_t> buffer(commandLine.size() + 1, L'\0');
  std::memcpy(buffer.data(), commandLine.data(), commandLine.size() * sizeof(char16_t));
  return buffer;
}

}  // namespace tarnwall::platform::windows
