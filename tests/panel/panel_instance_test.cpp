// One panel per user session and the panel's command line: PanelInstance
// on sockets of a temporary directory, the option table, and the real
// programs started as a user would (a second start raises the first; --help,
// --version, a bad argument and a missing display each get their answer and
// exit code).
#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "BuildSettings.h"
#include "panel/PanelCommandLine.h"
#include "panel/PanelInstance.h"
#include "panel/PanelLog.h"

using tarnwall::panel::PanelCommandLine;
using tarnwall::panel::PanelInstance;

namespace {

// The outcome of one run of a program. A code of -1 stands for a run that crashed or was killed,
// so it can't be mistaken for an exit code a case expects.
struct Ran {
  int code = -1;
  QString out;
  QString err;
};

// Runs `program` with `arguments` in `environment` and waits for its end.
Ran RunProgram(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  // A program that hangs is killed after a minute. The second wait lets the process end, so that
  // its exit status and the rest of its output are there to be read below.
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
  }
  // QProcess gives a meaningful exit code only after a normal exit; a killed or crashed run is
  // reported as -1 instead.
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          QString::fromLocal8Bit(process.readAllStandardOutput()),
          QString::fromLocal8Bit(process.readAllStandardError())};
}

}  // namespace

class PanelInstanceTest : public QObject {
  Q_OBJECT

 private:
  // Shared by all cases: it holds the sockets of the in-process cases and serves as the runtime
  // directory of the started panels. Each case therefore uses a socket name of its own.
  QTemporaryDir dir;

  // Starts from the system's environment so that the child keeps its other settings, then
  // overrides the two that would tie it to the real desktop session.
  QProcessEnvironment offscreen() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The user's runtime directory, where the panel's socket lives.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    return environment;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir.isValid());
    // The XDG specification wants a runtime directory that only its owner can access, mode 0700.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }

  void secondInstanceRaisesTheFirst() {
    const QString name = dir.filePath(QStringLiteral("socket-a"));
    PanelInstance first(name);
    QCOMPARE(first.listen(), PanelInstance::Start::First);
    // The spy must be attached before the second instance listens, or the signal could go
    // uncounted. Both instances live in this thread, so QTRY_COMPARE keeps the event loop running
    // until the request has arrived.
    QSignalSpy raised(&first, &PanelInstance::raiseRequested);
    PanelInstance second(name);
    QCOMPARE(second.listen(), PanelInstance::Start::Raised);
    QTRY_COMPARE(raised.count(), 1);
  }

  void socketOfADeadPanelIsTakenOver() {
    const QString name = dir.filePath(QStringLiteral("socket-b"));
    {
      // An ordinary file takes the place of the socket, so a connection to it fails. The inner
      // scope closes it before the instance looks at the path.
      QFile stale(name);  // left behind, nobody listening
      QVERIFY(stale.open(QIODevice::WriteOnly));
    }
    PanelInstance instance(name);
    QCOMPARE(instance.listen(), PanelInstance::Start::First);
  }

  void noNameRunsAlone() {
    // The braces matter: with parentheses around QString() this line would declare a function.
    PanelInstance instance{QString()};
    QCOMPARE(instance.listen(), PanelInstance::Start::Alone);
  }

  // Each row gives the bytes sent and how often each of the two signals must follow. The last two
  // rows have no line end, so neither may count as a request, however long the text is.
  void messages_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("raises");
    QTest::addColumn<int>("elevated");
    QTest::newRow("raise") << PanelInstance::kRaise << 1 << 0;
    QTest::newRow("elevated copy runs") << PanelInstance::kElevatedStarted << 0 << 1;
    QTest::newRow("unknown line") << QByteArray("quit\n") << 0 << 0;
    QTest::newRow("no line end") << QByteArray("raise") << 0 << 0;
    QTest::newRow("endless line") << QByteArray(100000, 'r') << 0 << 0;
  }
  void messages() {
    QFETCH(QByteArray, message);
    QFETCH(int, raises);
    QFETCH(int, elevated);
    // Every row reuses this name. The instance of the row before is destroyed by then, so listen()
    // must come out as First again.
    PanelInstance instance(dir.filePath(QStringLiteral("socket-c")));
    QCOMPARE(instance.listen(), PanelInstance::Start::First);
    QSignalSpy raised(&instance, &PanelInstance::raiseRequested);
    QSignalSpy started(&instance, &PanelInstance::elevatedCopyStarted);
    // Tell must succeed for the unknown messages too: it reports the sending, not whether the
    // receiver acted on it. The wait after it also runs the event loop that delivers the expected
    // signals.
    QVERIFY(PanelInstance::Tell(instance.serverName(), message));
    QTest::qWait(100);  // room for a wrong signal to arrive
    QCOMPARE(raised.count(), raises);
    QCOMPARE(started.count(), elevated);
  }

  // In the error rows the language and the hand-over name stay empty. An empty value counts as a
  // missing one, and "both" puts --hand-over first to show that the order of the options is free.
  void commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("handOver");
    QTest::addColumn<QString>("error");
    using A = PanelCommandLine::Action;
    QTest::newRow("nothing") << QStringList{} << int(A::Run) << ""
                             << ""
                             << "";
    QTest::newRow("language") << QStringList{"--language", "sv_SE"} << int(A::Run) << "sv_SE"
                              << ""
                              << "";
    QTest::newRow("both") << QStringList{"--hand-over", "/run/x", "--language", "en_US"} << int(A::Run) << "en_US"
                          << "/run/x"
                          << "";
    QTest::newRow("bad one") << QStringList{"--bogus"} << int(A::Error) << ""
                             << ""
                             << "unknown argument --bogus";
    QTest::newRow("language without value") << QStringList{"--language"} << int(A::Error) << ""
                                            << ""
                                            << "--language needs a value";
    QTest::newRow("empty value") << QStringList{"--hand-over", ""} << int(A::Error) << ""
                                 << ""
                                 << "--hand-over needs a value";
    QTest::newRow("stray word") << QStringList{"sv_SE"} << int(A::Error) << ""
                                << ""
                                << "unknown argument sv_SE";
  }
  void commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, language);
    QFETCH(QString, handOver);
    QFETCH(QString, error);
    const PanelCommandLine parsed = tarnwall::panel::ParsePanelCommandLine(arguments);
    QCOMPARE(int(parsed.action), action);
    QCOMPARE(parsed.language, language);
    QCOMPARE(parsed.handOver, handOver);
    QCOMPARE(parsed.error, error);
  }

  // The log beside the program where it may write there, else in the
  // user's state directory.
  void logFileLocation_data() {
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QString>("stateHome");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("writable program directory") << true << "/s"
                                                << "/home/u"
                                                << "/opt/tw/bin/P.log";
    QTest::newRow("state home") << false << "/s"
                                << "/home/u"
                                << "/s/tarnwall/P.log";
    QTest::newRow("home's default state directory") << false << ""
                                                    << "/home/u"
                                                    << "/home/u/.local/state/tarnwall/P.log";
    QTest::newRow("relative state home ignored") << false << "s"
                                                 << "/home/u"
                                                 << "/home/u/.local/state/tarnwall/P.log";
    QTest::newRow("neither") << false << ""
                             << ""
                             << "/opt/tw/bin/P.log";
  }
  void logFileLocation() {
    QFETCH(bool, writable);
    QFETCH(QString, stateHome);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    QProcessEnvironment environment;
    if (!stateHome.isEmpty()) environment.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
    if (!home.isEmpty()) environment.insert(QStringLiteral("HOME"), home);
    QCOMPARE(
        tarnwall::panel::PanelLogFile(QStringLiteral("/opt/tw/bin"), writable, environment, QStringLiteral("P.log")),
        expected);
  }

  // The real programs answer their options and refuse what they do not know.
  void programsExplainThemselves_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    const QString panel = QStringLiteral(TARNWALL_PANEL_PROGRAM);
    const QString render = QStringLiteral(TARNWALL_PANEL_RENDER_PROGRAM);
    QTest::newRow("panel --help") << panel << QStringList{"--help"} << false << 0 << "usage: tarnwall-panel";
    QTest::newRow("panel --version") << panel << QStringList{"--version"} << false << 0
                                     << "tarnwall-panel " TARNWALL_VERSION;
    QTest::newRow("panel --help after a bad one")
        << panel << QStringList{"--colour", "--help"} << false << 0 << "usage: tarnwall-panel";
    QTest::newRow("panel bad argument") << panel << QStringList{"--colour", "red"} << true << 2
                                        << "unknown argument --colour";
    QTest::newRow("panel without a display") << panel << QStringList{} << false << 1 << "no display";
    // The arguments are checked before the display.
    QTest::newRow("panel bad argument without a display")
        << panel << QStringList{"--bogus"} << false << 2 << "unknown argument --bogus";
    QTest::newRow("panel word without a display")
        << panel << QStringList{"bogus"} << false << 2 << "unknown argument bogus";
    QTest::newRow("panel Qt option without a display")
        << panel << QStringList{"-style", "fusion"} << false << 1 << "no display";
    QTest::newRow("render --help") << render << QStringList{"--help"} << false << 0 << "usage: tarnwall-panel-render";
    QTest::newRow("render --version") << render << QStringList{"--version"} << false << 0
                                      << "tarnwall-panel-render " TARNWALL_VERSION;
    QTest::newRow("render bad option") << render << QStringList{"--fast"} << false << 2 << "unknown option --fast";
    QTest::newRow("render bad wait") << render << QStringList{"x.png", "soon"} << false << 2 << "bad WAIT_MS: soon";
    QTest::newRow("render no output") << render << QStringList{} << false << 2 << "OUT.png";
  }
  void programsExplainThemselves() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);
    QFETCH(int, code);
    QFETCH(QString, says);
    QProcessEnvironment environment = display ? offscreen() : QProcessEnvironment::systemEnvironment();
    if (!display) {
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    }
    const Ran ran = RunProgram(program, arguments, environment);
    QCOMPARE(ran.code, code);
    QVERIFY2((ran.out + ran.err).contains(says), qPrintable(ran.out + ran.err));
  }

  // Without a display the render tool picks the offscreen platform itself.
  void renderNeedsNoDisplay() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    // Names a path in the temporary directory that this test never creates.
    environment.insert(QStringLiteral("TARNWALL_SM_DIR"), dir.filePath(QStringLiteral("no-manager")));
    const QString png = dir.filePath(QStringLiteral("render.png"));
    const Ran ran = RunProgram(QStringLiteral(TARNWALL_PANEL_RENDER_PROGRAM), {png, QStringLiteral("0")}, environment);
    QVERIFY2(ran.code == 0, qPrintable(ran.err));
    // A missing or unreadable picture loads as a null image of width 0, so this check also fails
    // when no file was written.
    QVERIFY(QImage(png).width() > 700);
  }

  // A second panel in the same session brings the first forward and ends;
  // the first keeps running until the installer's quit message ends it.
  void secondPanelProgramEnds() {
    QProcess first;
    first.setProcessEnvironment(offscreen());
    first.start(QStringLiteral(TARNWALL_PANEL_PROGRAM), QStringList{});
    QVERIFY(first.waitForStarted());
    // The first is up once its socket answers.
    QTRY_VERIFY_WITH_TIMEOUT(PanelInstance::Tell(dir.filePath(QStringLiteral("tarnwall-panel")), PanelInstance::kRaise),
                             30000);
    const Ran second = RunProgram(QStringLiteral(TARNWALL_PANEL_PROGRAM), {}, offscreen());
    QCOMPARE(second.code, 0);
    QVERIFY2(second.out.contains(QStringLiteral("already running")), qPrintable(second.out + second.err));
    QCOMPARE(first.state(), QProcess::Running);
    QVERIFY(PanelInstance::Tell(dir.filePath(QStringLiteral("tarnwall-panel")), PanelInstance::kQuit));
    const bool ended = first.waitForFinished(30000);
    if (!ended) {
      first.kill();
      first.waitForFinished();
    }
    QVERIFY(ended);
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
  }
};

// Runs on a QCoreApplication: the test needs no display itself, yet has the event loop that the
// sockets and spies depend on.
QTEST_GUILESS_MAIN(PanelInstanceTest)

#include "panel_instance_test.moc"
