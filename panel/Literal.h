// A decoded protected literal (common/ProtectedLiteral.h) as a QString.
#pragma once

#include <QString>

namespace tarnwall::panel {

// `text` is UTF-8, as TW_LITERAL(...).Text() gives it.
inline QString Literal(const char* text) { return QString::fromUtf8(text); }

}  // namespace tarnwall::panel
