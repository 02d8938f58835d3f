// The records of the self-update's system calls, built by pure functions so
// that their exact content is checked by a test of its own.
//
// Sizes on x64: the record sizes the installer check and start are usually
// quoted with (16 for WINTRUST_FILE_INFO, 48 for WINTRUST_DATA up to and
// including dwUIContext, 68 for STARTUPINFOW) are those of 32-bit Windows.
// With 8-byte pointers and their alignment the same records measure 32, 80
// and 104 bytes; cbStruct and cb must carry this build's sizes, which the
// functions below take from the SDK's layout.
#pragma once

#include <windows.h>

#include <wintrust.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tarnwall::platform::windows {

// WINTRUST_DATA counted up to and including dwUIContext: the record as the
// oldest supported WinVerifyTrust knows it, without the later signature
// settings pointer.
inline constexpr DWORD kTrustDataSize = offsetof(WINTRUST_DATA, dwUIContext) + sizeof(DWORD);
inline constexpr DWORD kTrustFileInfoSize = sizeof(WINTRUST_FILE_INFO);

#ifdef _WIN64
static_assert(kTrustDataSize == 80 && kTrustFileInfoSize == 32, "x64 WinVerifyTrust records");
static_assert(sizeof(STARTUPINFOW) == 104 && sizeof(PROCESS_INFORMATION) == 24, "x64 process records");
#else
static_assert(kTrustDataSize == 48 && kTrustFileInfoSize == 16, "x86 WinVerifyTrust records");
static_assert(sizeof(STARTUPINFOW) == 68 && sizeof(PROCESS_INFORMATION) == 16, "x86 process records");
#endif

// The verification records of one installer check. Not copyable: `data`
// points at `file`, which points at the caller's path.
struct TrustRecords {
  WINTRUST_FILE_INFO file;
  WINTRUST_DATA data;
  TrustRecords() = default;
  TrustRecords(const TrustRecords&) = delete;
  TrustRecords& operator=(const TrustRecords&) = delete;
};

// Fills `records` for an Authenticode check of the file at `path` (which must
// outlive them): no UI, revocation of the whole chain (WTD_REVOKE_WHOLECHAIN)
// from what this machine already knows only (WTD_CACHE_ONLY_URL_RETRIEVAL:
// cached CRLs and OCSP answers, never a network fetch, so an offline machine
// never waits on one), the file choice, the verify action, the SAFER flag;
// every other field zero or null.
void FillTrustRecords(const wchar_t* path, TrustRecords& records);

// Whether WinVerifyTrust's status lets the product's own checks go on: 0,
// or a revocation status that nobody could learn from the cache
// (CERT_E_REVOCATION_FAILURE, CRYPT_E_REVOCATION_OFFLINE,
// CRYPT_E_NO_REVOCATION_CHECK), which is no revocation; the signer's chain
// is then judged by SignerChainFaults, which refuses a revoked certificate.
// Every other status (CERT_E_REVOKED among them) refuses the file.
bool PolicyAllowsSignerChecks(LONG status);

// Turns the records of a finished check into those of the call that releases
// its state: only dwStateAction changes, to WTD_STATEACTION_CLOSE.
void MakeCloseRecords(TrustRecords& records);

// The faults of a signer's chain (CERT_CHAIN_CONTEXT's TrustStatus.dwErrorStatus)
// that refuse an installer: an untrusted root, a chain that stops short of a
// root, a revoked or distrusted certificate, one outside its validity, a bad
// signature, one not valid for code signing, a cycle, a non-CA issuer. Zero
// when none of them is set; "revocation unknown" and the like are no fault.
DWORD SignerChainFaults(DWORD chainErrorStatus);

// WINTRUST_ACTION_GENERIC_VERIFY_V2, {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}.
GUID GenericVerifyAction();

// The start-up record: its size, everything else zero.
STARTUPINFOW StartupRecord();

// The command line as CreateProcessW wants it: writable and zero-terminated.
std::vector<wchar_t> CommandLineBuffer(const std::u16string& commandLine);

}  // namespace tarnwall::platform::windows
