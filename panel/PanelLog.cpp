#include "panel/PanelLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnwall::panel {

QString PanelLogFile(const QString& programDir, bool programDirWritable, const QProcessEnvironment& environment,
                     const QString& fileName) {
  if (programDirWritable) return programDir + QLatin1Char('/') + fileName;
  // The XDG base directory rules: a relative XDG_STATE_HOME is to be ignored.
  QString state = environment.value(QStringLiteral("XDG_STATE_HOME"));
  if (state.isEmpty() || QDir::isRelativePath(state)) {
    const QString home = environment.value(QStringLiteral("HOME"));
    if (home.isEmpty() || QDir::isRelativePath(home)) return programDir + QLatin1Char('/') + fileName;
    state = home + QStringLiteral("/.local/state");
  }
  return state + QStringLiteral("/tarnwall/") + fileName;
}

QString ThisPanelLogFile(const QString& fileName) {
  const QString programDir = QCoreApplication::applicationDirPath();
  const QString path =
      PanelLogFile(programDir, QFileInfo(programDir).isWritable(), QProcessEnvironment::systemEnvironment(), fileName);
  const QString dir = QFileInfo(path).absolutePath();
  if (dir != QDir(programDir).absolutePath() && !QFileInfo::exists(dir) && QDir().mkpath(dir)) {
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  return path;
}

}  // namespace tarnwall::panel
