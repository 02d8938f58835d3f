#include <locale.h>
#include <string.h>

#include <string>

#include "platform/Result.h"

namespace tarnwall::platform {

namespace {

// The table of ResultText in Swedish, in the words the Swedish Windows uses
// for the same codes where it has them.
const char* Swedish(Result code) {
  switch (code) {
    case kSuccess: return "Åtgärden har slutförts.";
    case kFileNotFound: return "Det går inte att hitta filen.";
    case kPathNotFound: return "Det går inte att hitta sökvägen.";
    case kAccessDenied: return "Åtkomst nekad.";
    case kInvalidHandle: return "Referensen är ogiltig.";
    case kNotEnoughMemory: return "Det finns inte tillräckligt med minne för att bearbeta kommandot.";
    case kSharingViolation: return "Processen kommer inte åt filen eftersom den används av en annan process.";
    case kNotSupported: return "Begäran stöds inte.";
    case kInvalidParameter: return "Parametern är felaktig.";
    case kDiskFull: return "Det finns inte tillräckligt med utrymme på disken.";
    case kCallNotImplemented: return "Funktionen stöds inte i det här systemet.";
    case kAlreadyExists: return "Det går inte att skapa en fil som redan finns.";
    case kFilenameTooLong: return "Filnamnet eller filnamnstillägget är för långt.";
    case kCancelled: return "Åtgärden avbröts av användaren.";
    case kServiceRequestTimeout: return "Tjänsten svarade inte på start- eller kontrollbegäran i tid.";
    case kServiceAlreadyRunning: return "En instans av tjänsten körs redan.";
    case kServiceIsDisabled:
      return "Det går inte att starta tjänsten, antingen för att den är inaktiverad eller för att den inte har "
             "några aktiverade enheter associerade med sig.";
    case kServiceDoesNotExist: return "Den angivna tjänsten finns inte som en installerad tjänst.";
    case kServiceCannotAcceptControl: return "Tjänsten kan inte ta emot kontrollmeddelanden just nu.";
    case kServiceNotActive: return "Tjänsten har inte startats.";
    case kFailedServiceControllerConnect: return "Tjänstprocessen kunde inte ansluta till tjänststyrenheten.";
    case kProcessAborted: return "Processen avslutades oväntat.";
    default: return nullptr;
  }
}

// The C library's text for `error` in `language`, when that locale is
// installed; empty otherwise.
std::string ErrnoText(int error, const std::string& language) {
  const std::string name = language + ".UTF-8";
  locale_t locale = ::newlocale(LC_MESSAGES_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return {};
  std::string text = ::strerror_l(error, locale);
  ::freelocale(locale);
  return text;
}

}  // namespace

std::string ResultText(Result code, const std::string& language) {
  if (language.rfind("sv", 0) != 0) return ResultText(code);
  if (code & kCustomerCode) {
    const std::string text = ErrnoText(static_cast<int>(code & ~kCustomerCode), language);
    return text.empty() ? ResultText(code) : text;
  }
  if (const char* text = Swedish(code)) return text;
  return "Fel " + std::to_string(code);
}

}  // namespace tarnwall::platform
