// Where the panel writes its diagnostic log: beside its program, as it
// always has, where that directory is writable (a build tree, a per-user
// install); else in the user's state directory, since an installed panel
// (<prefix>/bin) cannot write beside itself.
#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace tarnwall::panel {

// The log file's path for a program in `programDir`: `programDir`/`fileName`
// when `programDirWritable`; else `fileName` in $XDG_STATE_HOME/tarnwall/,
// or ~/.local/state/tarnwall/ ($HOME) without it; beside the program again
// when `environment` names neither. Pure: makes no directory.
QString PanelLogFile(const QString& programDir, bool programDirWritable, const QProcessEnvironment& environment,
                     const QString& fileName);

// PanelLogFile for this process (its program's directory and environment),
// with the state directory made (owner only) when it is chosen.
QString ThisPanelLogFile(const QString& fileName);

}  // namespace tarnwall::panel
