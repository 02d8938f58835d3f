/*
 * Turns the arguments that remain into option values or the first error, and holds the usage text.
 * Parsing is one pass from left to right that ends at the first bad argument. Nothing is printed
 * here and the process is not ended, so the caller has to check `action` before it uses the other
 * fields.
 */
#include "panel/PanelCommandLine.h"

namespace tarnwall::panel {

PanelCommandLine ParsePanelCommandLine(const QStringList& arguments) {
  PanelCommandLine result;
  const auto fail = [&result](const QString& message) {
    result.action = PanelCommandLine::Action::Error;
    result.error = message;
    return result;
  };
  for (int i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments.at(i);
    if (argument == QLatin1String("--language") || argument == QLatin1String("--hand-over")) {
      // An empty value counts as missing, so an empty `language` or `handOver` in the result means
      // the option was not given. A value that looks like an option is still taken as the value:
      // "--language --hand-over" sets `language` to "--hand-over".
      if (i + 1 >= arguments.size() || arguments.at(i + 1).isEmpty()) {
        return fail(QStringLiteral("%1 needs a value").arg(argument));
      }
      (argument == QLatin1String("--language") ? result.language : result.handOver) = arguments.at(++i);
      continue;
    }
    return fail(QStringLiteral("unknown argument %1").arg(argument));
  }
  return result;
}

QString PanelUsage(const QString& program) {
  return QStringLiteral(
             "usage: %1 [--help | --version] [--language CODE] [Qt options]\n"
             "The Tarnwall control panel: shows and switches the protection service.\n"
             "\n"
             "  --language CODE   start in this language (en_US, sv_SE) instead of the\n"
             "                    user's preferred languages\n"
             "  --hand-over NAME  tell the panel listening at NAME that this one runs\n"
             "                    (used by the panel's own restart with administrator rights)\n"
             "  --version         print the version and exit\n"
             "  --help            print this text and exit\n"
             "\n"
             "A second start in the same user session brings the running panel to the front.\n"
             "Exit codes: 0 done, 1 no display to show the window on, 2 bad arguments.\n")
      .arg(program);
}

}  // namespace tarnwall::panel
