#include "platform/Trust.h"

#include <windows.h>

#include <softpub.h>
#include <wintrust.h>

#include "platform/windows/UpdateRecords.h"

namespace tarnwall::platform {

namespace {

// Authenticode through WinVerifyTrust: https://learn.microsoft.com/windows/win32/api/wintrust/nf-wintrust-winverifytrust
class AuthenticodeTrustCheck final : public TrustCheck {
 public:
  bool IsTrusted(const PinnedFile& file) override {
    // The path names the held file: while it is held nothing can replace it.
    const std::wstring path = file.Path().wstring();
    windows::TrustRecords records;
    windows::FillTrustRecords(path.c_str(), records);
    GUID action = windows::GenericVerifyAction();
    const LONG status = ::WinVerifyTrust(nullptr, &action, &records.data);
    // The state of the first call is released whatever it returned.
    windows::MakeCloseRecords(records);
    ::WinVerifyTrust(nullptr, &action, &records.data);
    return status == 0;
  }
};

}  // namespace

std::unique_ptr<TrustCheck> MakeSystemTrustCheck() { return std::make_unique<AuthenticodeTrustCheck>(); }

}  // namespace tarnwall::platform
