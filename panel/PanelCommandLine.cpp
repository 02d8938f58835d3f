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

QStringList WithoutQtOptions(const QStringList& arguments) {
  // The options of QGuiApplication and QApplication that take a value.
  static const QStringList withValue{QStringLiteral("platform"),
                                     QStringLiteral("platformpluginpath"),
                                     QStringLiteral("platformtheme"),
                                     QStringLiteral("plugin"),
                                     QStringLiteral("qwindowgeometry"),
                                     QStringLiteral("qwindowicon"),
                                     QStringLiteral("qwindowtitle"),
                                     QStringLiteral("session"),
                                     QStringLiteral("style"),
                                     QStringLiteral("stylesheet"),
                                     QStringLiteral("display"),
                                     QStringLiteral("geometry"),
                                     QStringLiteral("title"),
                                     QStringLiteral("name"),
                                     QStringLiteral("visual"),
                                     QStringLiteral("ncols"),
                                     QStringLiteral("fn"),
                                     QStringLiteral("font"),
                                     QStringLiteral("bg"),
                                     QStringLiteral("background"),
                                     QStringLiteral("fg"),
                                     QStringLiteral("foreground"),
                                     QStringLiteral("btn"),
                                     QStringLiteral("button"),
                                     QStringLiteral("im"),
                                     QStringLiteral("inputstyle")};
  static const QStringList ours{QStringLiteral("--language"), QStringLiteral("--hand-over")};
  QStringList rest;
  for (int i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments.at(i);
    if (ours.contains(argument)) {
      rest << argument;
      if (i + 1 < arguments.size()) rest << arguments.at(++i);
      continue;
    }
    if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
      rest << argument;
      continue;
    }
    const QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    if (withValue.contains(name)) {
      ++i;  // and its value
    } else if (!argument.startsWith(QLatin1String("--"))) {
      continue;  // a flag of Qt's (-reverse, -sync, ...), or Qt's to refuse
    } else if (!name.contains(QLatin1Char('=')) &&
               !QStringList{QStringLiteral("reverse"), QStringLiteral("sync"), QStringLiteral("nograb"),
                            QStringLiteral("dograb"), QStringLiteral("cmap"), QStringLiteral("widgetcount")}
                    .contains(name)) {
      rest << argument;  // a double-dash option Qt does not know
    }
  }
  return rest;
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
