/*
 * Turns a system error code into the system's own message as UTF-8, without trailing line breaks
 * or blanks, or into "Error" and the number when there is no message.
 */
#include <windows.h>

#include <string>

#include "platform/Result.h"
#include "platform/Utf16Text.h"
#include "platform/windows/Handle.h"

namespace tarnwall::platform {

// https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-formatmessagew
std::string ResultText(Result code) {
  wchar_t* raw = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // The system allocates the message, so it needs an owner; on failure the pointer stays null.
  const windows::UniqueLocal<wchar_t> text(raw);
  if (length == 0 || !text) return "Error " + std::to_string(code);
  std::u16string wide(reinterpret_cast<const char16_t*>(text.get()), length);
  while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u' ')) wide.pop_back();
  return Utf16ToUtf8(wide);
}

}  // namespace tarnwall::platform
