#include <windows.h>

#include <string>

#include "platform/Result.h"
#include "platform/Utf16Text.h"
#include "platform/windows/Handle.h"

namespace tarnwall::platform {

// https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-formatmessagew
// https://learn.microsoft.com/windows/win32/api/winnls/nf-winnls-localenametolcid
std::string ResultText(Result code, const std::string& language) {
  std::string tag = language;
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  const std::u16string wideTag = Utf8ToUtf16(tag);
  const LCID locale = ::LocaleNameToLCID(reinterpret_cast<const wchar_t*>(wideTag.c_str()), 0);
  if (locale == 0) return ResultText(code);
  wchar_t* raw = nullptr;
  // Fails with ERROR_RESOURCE_LANG_NOT_FOUND where the language's messages
  // are not installed: then the system's own language speaks.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, LANGIDFROMLCID(locale), reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  const windows::UniqueLocal<wchar_t> text(raw);
  if (length == 0 || !text) return ResultText(code);
  std::u16string wide(reinterpret_cast<const char16_t*>(text.get()), length);
  while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u' ')) wide.pop_back();
  return Utf16ToUtf8(wide);
}

}  // namespace tarnwall::platform
