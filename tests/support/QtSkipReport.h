// Runs a Qt Test object and tells CTest about skips, as SkipReport.h does for
// GoogleTest: a run whose test functions all passed but some skipped (QSKIP)
// exits with kSkipExitCode (CTest's SKIP_RETURN_CODE) after one
// "SKIPPED: <function>: <reason>" line per skipped function. A failure
// outranks a skip: the result is then Qt Test's own. The usual text log still
// goes to standard output; the skips are read from a second, TAP log that
// Qt Test writes beside it into a temporary file.
#pragma once

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include "tests/support/SkipCode.h"

namespace tarnwall::test {

inline int RunQtTestReportingSkips(QObject& test, int argc, char** argv) {
  QTemporaryDir dir;
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const bool ownLogs = arguments.contains(QStringLiteral("-o"));
  const QString tap = dir.filePath(QStringLiteral("run.tap"));
  // Given logs of its own, the run is somebody's by hand: left as it is.
  if (!ownLogs && dir.isValid()) {
    arguments << QStringLiteral("-o") << QStringLiteral("-,txt") << QStringLiteral("-o")
              << tap + QStringLiteral(",tap");
  }
  const int rc = QTest::qExec(&test, arguments);
  if (rc != 0 || ownLogs) return rc;
  QFile file(tap);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return rc;
  // TAP marks a skipped function "ok <n> - <function>() # SKIP <reason>".
  static const QRegularExpression skip(QStringLiteral(R"(^ok \d+ - (\S+) # SKIP ?(.*)$)"));
  int skipped = 0;
  int functions = 0;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.startsWith(QStringLiteral("ok ")) || line.startsWith(QStringLiteral("not ok "))) ++functions;
    const auto match = skip.match(line);
    if (!match.hasMatch()) continue;
    ++skipped;
    std::printf("SKIPPED: %s: %s\n", qPrintable(match.captured(1)), qPrintable(match.captured(2)));
  }
  if (skipped == 0) return rc;
  std::printf("SKIPPED: %d of %d test functions did not run\n", skipped, functions);
  std::fflush(stdout);
  return kSkipExitCode;
}

}  // namespace tarnwall::test

// QTEST_MAIN for a widgets test, with its skips reported to CTest.
#define TARNWALL_QT_TEST_MAIN(TestClass)                              \
  int main(int argc, char* argv[]) {                                  \
    QApplication app(argc, argv);                                     \
    app.setAttribute(Qt::AA_Use96Dpi, true);                          \
    TestClass test;                                                   \
    QTEST_SET_MAIN_SOURCE_PATH                                        \
    return tarnwall::test::RunQtTestReportingSkips(test, argc, argv); \
  }
