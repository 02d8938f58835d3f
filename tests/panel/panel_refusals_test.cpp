// A click that cannot be carried out: the switch goes back to the reported
// state at once (and never moves while the elevation question is open), and
// the status area under it says why, in the panel's language. Each case is
// rendered to a PNG in the test's output folder, once per language; the
// paths are printed.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <mutex>

#include "panel/FittedText.h"
#include "panel/Render.h"
#include "panel/ServiceControl.h"
#include "panel/StatusLine.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"

using tarnwall::test::kServiceName;
using tarnwall::test::PanelDoubles;
namespace platform = tarnwall::platform;

namespace {

enum class Case { NoService, AccessDenied, ManagerError, ElevationCancelled, ElevationFailed, NoAgent };

QString Tr(const char* source) { return QCoreApplication::translate("TarnwallGUI", source); }

// Every line of the panel's own words shows whole in its label: wrapped
// within the label's height or on one line within its width. The
// statistics text is the server's and is read whole in its tip.
void CheckEveryLineFits(QWidget& window) {
  for (QLabel* label : window.findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty() || label->objectName() == QLatin1String("lblStatistics")) {
      continue;
    }
    QVERIFY2(tarnwall::panel::LabelTextFits(*label),
             qPrintable(label->objectName() + QStringLiteral(": ") + label->text()));
  }
}

// The window as a PNG in the test's output folder, named after the row;
// the path is printed for the end of the suite's run.
void Screenshot(QWidget& window) {
  const QString dir = QStringLiteral(PANEL_REFUSALS_OUTPUT);
  QDir().mkpath(dir);
  const QString path = dir + QLatin1Char('/') + QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".png");
  QVERIFY(tarnwall::panel::RenderToPng(window, path));
  qInfo("screenshot: %s", qPrintable(path));
  // The Swedish lines are listed at the end of the suite's run.
  if (path.endsWith(QLatin1String("-sv.png"))) {
    std::printf("  sv: Linux panel line %-24s %s\n", QTest::currentDataTag(), qPrintable(path));
    std::fflush(stdout);
  }
}

}  // namespace

class PanelRefusalsTest : public tarnwall::test::PanelWindowCase {
  Q_OBJECT

 private slots:
  void cleanup() { window.reset(); }

  void refusedClick_data() {
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("language");
    struct Row {
      const char* name;
      Case which;
    };
    const Row rows[] = {{"no-service", Case::NoService},
                        {"access-denied", Case::AccessDenied},
                        {"manager-error", Case::ManagerError},
                        {"elevation-cancelled", Case::ElevationCancelled},
                        {"elevation-failed", Case::ElevationFailed},
                        {"no-agent", Case::NoAgent}};
    for (const Row& row : rows) {
      for (const char* language : {"en", "sv"}) {
        QTest::addRow("%s-%s", row.name, language) << int(row.which) << QString::fromLatin1(language);
      }
    }
  }
  void refusedClick() {
    QFETCH(int, which);
    QFETCH(QString, language);
    const Case scenario = Case(which);
    doubles = PanelDoubles{};
    const bool elevation =
        scenario == Case::ElevationCancelled || scenario == Case::ElevationFailed || scenario == Case::NoAgent;
    doubles.privileges->administrator = !elevation;
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    switch (scenario) {
      case Case::NoService: doubles.manager->services.clear(); break;
      case Case::AccessDenied: doubles.manager->controlAccessError = platform::kAccessDenied; break;
      case Case::ManagerError: doubles.manager->actionError = platform::kServiceRequestTimeout; break;
      case Case::ElevationCancelled:
        doubles.dialogs->answers = {true};
        doubles.privileges->failure = platform::kCancelled;  // the consent prompt was dismissed
        break;
      case Case::ElevationFailed:
        doubles.dialogs->answers = {true};
        doubles.privileges->restartResult = platform::kFileNotFound;  // no helper on this host
        break;
      case Case::NoAgent:
        doubles.dialogs->answers = {true};
        doubles.privileges->failure = platform::kNoAuthenticationAgent;  // nobody to ask in this session
        break;
    }
    window = std::make_unique<TarnwallGUI>(doubles.Services(), nullptr,
                                           PanelOptions{QString(), QStringLiteral("unused-instance-name")});
    window->show();
    if (language == QLatin1String("sv")) widget<QPushButton>("btnLanguageSV")->click();
    auto* toggle = widget<QCheckBox>("cbxServiceControl");
    auto* message = widget<QLabel>("lblServiceMessage");
    if (scenario != Case::NoService) {
      QTRY_COMPARE(widget<QLabel>("lblServiceStatus")->text(), tarnwall::panel::StatusLine(platform::kServiceStopped));
    }
    QVERIFY(!toggle->isChecked());
    QVERIFY(!message->isVisible());

    bool movedWhileAsking = false;
    doubles.dialogs->whileAsking = [&] { movedWhileAsking = toggle->isChecked(); };
    toggle->click();  // the user switches it on
    QVERIFY(!movedWhileAsking);
    QVERIFY(!toggle->isChecked());  // back at once, before any report
    QCOMPARE(doubles.manager->starts, scenario == Case::ManagerError ? 1 : 0);

    QString expected;
    switch (scenario) {
      case Case::NoService: expected = Tr("The protection service is not installed."); break;
      case Case::AccessDenied: expected = Tr("Access denied: the service manager needs administrator rights."); break;
      case Case::ManagerError:
        // The system's words in the panel's language too.
        expected = Tr("The service manager refused: %1 (%2)")
                       .arg(language == QLatin1String("sv")
                                ? QStringLiteral("Tjänsten svarade inte på start- eller kontrollbegäran i tid.")
                                : QStringLiteral("The service did not respond to the start or control request in a "
                                                 "timely fashion."))
                       .arg(platform::kServiceRequestTimeout);
        break;
      case Case::ElevationCancelled: expected = Tr("The restart with administrator rights was cancelled."); break;
      case Case::ElevationFailed:
        expected = Tr("No way to get administrator rights is installed on this computer.");
        break;
      case Case::NoAgent:
        expected = Tr("No authentication agent could ask for administrator rights in this session.");
        break;
    }
    if (language == QLatin1String("sv")) QVERIFY2(!expected.startsWith(QLatin1String("The")), qPrintable(expected));
    // The whole line for readers and in the tool tip; on the screen it fits
    // the label, cut before the code where it must be.
    QTRY_COMPARE(message->accessibleDescription(), expected);
    QCOMPARE(message->toolTip(), expected);
    if (scenario == Case::ManagerError) {
      QVERIFY2(message->text().endsWith(QStringLiteral("(1053)")), qPrintable(message->text()));
    }
    QVERIFY(message->isVisible());
    CheckEveryLineFits(*window);
    QVERIFY(!toggle->isChecked());
    QVERIFY(window->isVisible());  // the panel stays, whatever went wrong
    if (elevation) {
      QCOMPARE(doubles.dialogs->warnings.size(), std::size_t(1));
      const auto code = scenario == Case::ElevationCancelled ? platform::kCancelled
                        : scenario == Case::NoAgent          ? platform::kNoAuthenticationAgent
                                                             : platform::kFileNotFound;
      QCOMPARE(doubles.dialogs->warnings.front().text,
               Tr("Failed to restart the application with elevated privileges. Error code: %1").arg(code));
      QCOMPARE(doubles.dialogs->warnings.front().title, Tr("Elevation"));
    }

    Screenshot(*window);

    // The next report puts the words away once a click went through.
    if (scenario == Case::ManagerError) {
      doubles.manager->actionError = platform::kSuccess;
      toggle->click();
      QVERIFY(toggle->isChecked());
      QVERIFY(!message->isVisible());
    }
  }

  // The line under the statistics box after a failed refresh fits in each
  // language.
  void staleLineFits_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("stale-en") << QStringLiteral("en");
    QTest::newRow("stale-sv") << QStringLiteral("sv");
  }
  void staleLineFits() {
    QFETCH(QString, language);
    doubles = PanelDoubles{};
    doubles.privileges->administrator = true;
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    doubles.statistics->answer = std::nullopt;
    makeWindow();
    window->show();
    if (language == QLatin1String("sv")) widget<QPushButton>("btnLanguageSV")->click();
    auto* stale = widget<QLabel>("lblStatisticsStale");
    QTRY_VERIFY(stale->isVisible());
    QCOMPARE(stale->accessibleName(), Tr("Not updated: the last refresh failed."));
    CheckEveryLineFits(*window);
    Screenshot(*window);
  }

  // A refusal is said beside the state it refused to change and goes when
  // the state changes (here: someone else started the service).
  void refusalGoesWithItsState() {
    doubles = PanelDoubles{};
    doubles.privileges->administrator = true;
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    doubles.manager->actionError = platform::kServiceAlreadyRunning;
    makeWindow();
    window->show();
    auto* message = widget<QLabel>("lblServiceMessage");
    QTRY_COMPARE(widget<QLabel>("lblServiceStatus")->text(), tarnwall::panel::StatusLine(platform::kServiceStopped));
    widget<QCheckBox>("cbxServiceControl")->click();
    QVERIFY(message->isVisible());
    QVERIFY(message->text().contains(QStringLiteral("(1056)")));
    serviceControl->getStatus(false);  // the same state: the words stay
    QVERIFY(message->isVisible());
    doubles.manager->SetState(kServiceName, platform::kServiceRunning);
    serviceControl->getStatus(false);
    QCOMPARE(widget<QLabel>("lblServiceStatus")->text(), tarnwall::panel::StatusLine(platform::kServiceRunning));
    QVERIFY(!message->isVisible());
  }

  // A service that stops by itself right after the start this panel asked
  // for is said to have done so, with its exit code, in the panel's
  // language; a stop the user asked for is not; the words go with the next
  // state.
  void quickStopIsTold_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<quint32>("win32ExitCode");
    QTest::addColumn<quint32>("specificExitCode");
    QTest::addColumn<quint32>("shownCode");
    QTest::addColumn<bool>("stopAsked");
    for (const char* language : {"en", "sv"}) {
      const QString l = QString::fromLatin1(language);
      QTest::addRow("aborted-%s", language)
          << l << quint32(platform::kProcessAborted) << 0u << quint32(platform::kProcessAborted) << false;
      QTest::addRow("service-specific-%s", language) << l << 1066u << 3u << 3u << false;
      QTest::addRow("stop-asked-%s", language) << l << 0u << 0u << 0u << true;
    }
  }
  void quickStopIsTold() {
    QFETCH(QString, language);
    QFETCH(quint32, win32ExitCode);
    QFETCH(quint32, specificExitCode);
    QFETCH(quint32, shownCode);
    QFETCH(bool, stopAsked);
    doubles = PanelDoubles{};
    doubles.privileges->administrator = true;
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    makeWindow();
    window->show();
    if (language == QLatin1String("sv")) widget<QPushButton>("btnLanguageSV")->click();
    auto* toggle = widget<QCheckBox>("cbxServiceControl");
    auto* message = widget<QLabel>("lblServiceMessage");
    QTRY_COMPARE(widget<QLabel>("lblServiceStatus")->text(), tarnwall::panel::StatusLine(platform::kServiceStopped));
    toggle->click();
    QVERIFY(toggle->isChecked());
    if (stopAsked) toggle->click();
    {
      std::lock_guard lock(doubles.manager->mutex);
      doubles.manager->services[kServiceName] = platform::kServiceStopped;
      doubles.manager->win32ExitCode = win32ExitCode;
      doubles.manager->serviceSpecificExitCode = specificExitCode;
    }
    serviceControl->getStatus(false);
    QVERIFY(!toggle->isChecked());
    if (stopAsked) {
      QVERIFY(!message->isVisible());
      return;
    }
    QVERIFY(message->isVisible());
    QCOMPARE(message->text(), Tr("The service stopped right after it started (exit code %1).").arg(shownCode));
    CheckEveryLineFits(*window);
    if (language == QLatin1String("sv"))
      QVERIFY2(message->text().startsWith(QStringLiteral("Tjänsten")), qPrintable(message->text()));
    Screenshot(*window);
    toggle->click();  // started again: the words belong to the stop before
    QVERIFY(toggle->isChecked());
    QVERIFY(!message->isVisible());
  }
};

TARNWALL_PANEL_TEST_MAIN(PanelRefusalsTest)

#include "panel_refusals_test.moc"
