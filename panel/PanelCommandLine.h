// The panel's own command-line options. Qt's options (-platform, -style, ...)
// are taken by the application object first; what is left must be ours.
#pragma once

#include <QString>
#include <QStringList>

namespace tarnwall::panel {

struct PanelCommandLine {
  enum class Action { Run, Error };
  Action action = Action::Run;
  QString language;  // --language CODE: start in this language
  QString handOver;  // --hand-over NAME: report to the panel listening there
  QString error;     // Action::Error: what was wrong, naming the argument
};

// Reads `arguments` without the program name, after --help and --version
// have been answered (common/ProgramArguments.h). An unknown argument or an option
// without its value is an error that names it.
PanelCommandLine ParsePanelCommandLine(const QStringList& arguments);

// `arguments` (without the program name) less what Qt's application object
// would take: its documented options (single or double dash) with their
// values, and any other single-dash option, which is left to Qt. What
// remains must be the panel's own, so it can be checked before Qt starts.
QStringList WithoutQtOptions(const QStringList& arguments);

// The text --help prints, for `program`.
QString PanelUsage(const QString& program);

}  // namespace tarnwall::panel
