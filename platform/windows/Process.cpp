#include "platform/Process.h"

#include <windows.h>

#include "platform/windows/Handle.h"
#include "platform/windows/UpdateRecords.h"

namespace tarnwall::platform {

namespace {

// https://learn.microsoft.com/windows/win32/api/processthreadsapi/nf-processthreadsapi-createprocessw
class CreateProcessLauncher final : public ProcessLauncher {
 public:
  Result StartDetached(const PinnedFile&, const std::u16string& commandLine) override {
    // The program is named by the command line; the caller's hold keeps the
    // file under that name unchanged until the call has returned.
    std::vector<wchar_t> buffer = windows::CommandLineBuffer(commandLine);  // CreateProcessW may write to it
    STARTUPINFOW startup = windows::StartupRecord();
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      return ::GetLastError();
    }
    // Detached: nothing waits for the process or its first thread, so their
    // handles close on the way out.
    const windows::UniqueHandle thread(process.hThread);
    const windows::UniqueHandle child(process.hProcess);
    return kSuccess;
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> MakeSystemProcessLauncher() { return std::make_unique<CreateProcessLauncher>(); }

}  // namespace tarnwall::platform
