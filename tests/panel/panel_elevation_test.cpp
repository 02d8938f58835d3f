// requireAdministrator with its boxes answered through the dialog seam and
// the restart recorded by a privileges double. Whether the application was
// told to quit shows in the event loop's exit code: 0 when quit() ended it,
// kStillRunning when the fallback timer did. The panel quits only once the
// elevated copy reports through the panel's socket that it runs.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include "common/HostHelpers.h"
#include "panel/AdministratorRights.h"
#include "panel/PanelInstance.h"
#include "panel/ServiceControl.h"
#include "panel/Startup.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"

using tarnwall::test::kServiceName;
using tarnwall::test::PanelDoubles;
namespace platform = tarnwall::platform;

namespace {

constexpr int kStillRunning = 7;

// Runs `work` inside the application's event loop and returns the loop's exit
// code.
int RunInEventLoop(const std::function<void()>& work, int fallbackMs = 300) {
  QTimer::singleShot(0, work);
  QTimer fallback;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(kStillRunning); });
  fallback.start(fallbackMs);
  return QApplication::exec();
}

// The rights as the service control sees them, every question counted.
class CountingRights final : public tarnwall::panel::AdministratorRights {
 public:
  bool administrator = false;
  bool allow = false;
  int asked = 0;
  bool hasAdministratorRights() const override { return administrator; }
  bool requireAdministrator() override {
    ++asked;
    return allow;
  }
};

const QString kTitle = QStringLiteral("Administrator Privileges Required");
const QString kQuestion = QStringLiteral(
    "This action requires administrator privileges. Do you want to restart the application with elevated "
    "privileges?");

}  // namespace

class PanelElevationTest : public tarnwall::test::PanelWindowCase {
  Q_OBJECT

 private slots:
  void init() { doubles = PanelDoubles{}; }
  void cleanup() { window.reset(); }

  void elevatedGoesAheadWithoutAsking() {
    doubles.privileges->administrator = true;
    window = std::make_unique<TarnwallGUI>(doubles.Services());
    QVERIFY(window->hasAdministratorRights());
    const int code = RunInEventLoop([&] {
      for (int i = 0; i < 3; ++i) QVERIFY(window->requireAdministrator());
    });
    QCOMPARE(code, kStillRunning);
    QVERIFY(doubles.dialogs->questions.empty());
    QVERIFY(doubles.privileges->restarts.empty());
    // With rights the manager is opened for enumeration, lock status and boot
    // configuration.
    QTRY_VERIFY(!doubles.manager->ManagerAccess().empty());
    QCOMPARE(doubles.manager->ManagerAccess().front(), 0x34u);
  }

  void notElevatedAsksEveryTimeAndNoKeepsRunning() {
    window = std::make_unique<TarnwallGUI>(doubles.Services());
    QVERIFY(!window->hasAdministratorRights());
    doubles.dialogs->answers = {false, false, false};
    const int code = RunInEventLoop([&] {
      for (int i = 0; i < 3; ++i) QVERIFY(!window->requireAdministrator());
    });
    QCOMPARE(code, kStillRunning);
    QCOMPARE(doubles.dialogs->questions.size(), std::size_t(3));
    for (const auto& box : doubles.dialogs->questions) {
      QCOMPARE(box.parent, window.get());
      QCOMPARE(box.title, kTitle);
      QCOMPARE(box.text, kQuestion);
    }
    QVERIFY(doubles.privileges->restarts.empty());
    QVERIFY(doubles.dialogs->warnings.empty());
  }

  // Yes: the restart is asked for with the panel's own path, its language
  // and where to report; the panel keeps running until the report comes,
  // and then quits.
  void yesRestartsAndQuitsOnceTheElevatedCopyRuns() {
    const QString name =
        QDir::temp().filePath(QStringLiteral("tarnwall-elevation-test-%1").arg(QCoreApplication::applicationPid()));
    tarnwall::panel::PanelInstance instance(name);
    QCOMPARE(instance.listen(), tarnwall::panel::PanelInstance::Start::First);
    window = std::make_unique<TarnwallGUI>(doubles.Services(), nullptr, PanelOptions{QString(), instance.serverName()});
    connect(&instance, &tarnwall::panel::PanelInstance::elevatedCopyStarted, window.get(),
            &TarnwallGUI::onElevatedCopyStarted);
    window->switchLanguage(QStringLiteral("sv_SE"));
    doubles.dialogs->answers = {true};
    bool result = true;
    QCOMPARE(RunInEventLoop([&] { result = window->requireAdministrator(); }), kStillRunning);
    QVERIFY(!result);
    QCOMPARE(doubles.privileges->restarts.size(), std::size_t(1));
    const auto& restart = doubles.privileges->restarts.front();
    QVERIFY(restart.path == tarnwall::ExecutablePath());
    const std::vector<std::u16string> arguments{u"--language", u"sv_SE", u"--hand-over",
                                                instance.serverName().toStdU16String()};
    QVERIFY(restart.arguments == arguments);
    QVERIFY(window->findChild<QLabel*>(QStringLiteral("lblServiceMessage"))->isVisibleTo(window.get()));

    // A second click while waiting asks nothing and starts nothing.
    QCOMPARE(RunInEventLoop([&] { QVERIFY(!window->requireAdministrator()); }), kStillRunning);
    QCOMPARE(doubles.dialogs->questions.size(), std::size_t(1));
    QCOMPARE(doubles.privileges->restarts.size(), std::size_t(1));

    // The elevated copy (here: this test) reports that it runs.
    const int code = RunInEventLoop(
        [&] {
          QVERIFY(tarnwall::panel::PanelInstance::Tell(instance.serverName(),
                                                       tarnwall::panel::PanelInstance::kElevatedStarted));
        },
        5000);
    QCOMPARE(code, 0);
    QVERIFY(doubles.dialogs->warnings.empty());
  }

  // A report nobody asked for does not end the panel.
  void anUnaskedReportIsIgnored() {
    window = std::make_unique<TarnwallGUI>(doubles.Services(), nullptr, PanelOptions{QString(), QStringLiteral("x")});
    QCOMPARE(RunInEventLoop([&] { window->onElevatedCopyStarted(); }), kStillRunning);
  }

  // A refused consent prompt, told at once (Windows) or found later by the
  // watch (the helper ended, Linux): the warning with the system's code, the
  // words in the status area, and the panel stays.
  void refusedConsentWarnsWithTheCodeAndStays_data() {
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("told at once") << true;
    QTest::newRow("found by the watch") << false;
  }
  void refusedConsentWarnsWithTheCodeAndStays() {
    QFETCH(bool, atOnce);
    window = std::make_unique<TarnwallGUI>(doubles.Services(), nullptr, PanelOptions{QString(), QStringLiteral("x")});
    doubles.dialogs->answers = {true};
    if (atOnce) {
      doubles.privileges->restartResult = platform::kCancelled;
    } else {
      doubles.privileges->failure = platform::kCancelled;
    }
    bool result = true;
    const int code = RunInEventLoop([&] { result = window->requireAdministrator(); }, 1500);
    QCOMPARE(code, kStillRunning);
    QVERIFY(!result);
    QCOMPARE(doubles.dialogs->warnings.size(), std::size_t(1));
    const auto& box = doubles.dialogs->warnings.front();
    QVERIFY(box.parent == nullptr);
    QCOMPARE(box.title, QStringLiteral("Elevation"));
    QCOMPARE(box.text, QStringLiteral("Failed to restart the application with elevated privileges. Error code: 1223"));
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("lblServiceMessage"))->text(),
             QStringLiteral("The restart with administrator rights was cancelled."));
    // Asking again is possible once the restart has failed.
    doubles.dialogs->answers = {false};
    QVERIFY(!window->requireAdministrator());
    QCOMPARE(doubles.dialogs->questions.size(), std::size_t(2));
  }

  // A click that ends in Yes must not start the service: the panel waits for
  // its elevated copy.
  void toggleAfterYesDoesNothing() {
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    window = std::make_unique<TarnwallGUI>(doubles.Services(), nullptr, PanelOptions{QString(), QStringLiteral("x")});
    doubles.dialogs->answers = {true};
    const int code = RunInEventLoop([&] { window->findChild<QCheckBox*>("cbxServiceControl")->click(); });
    QCOMPARE(code, kStillRunning);
    QCOMPARE(doubles.manager->starts + doubles.manager->stops, 0);
    QCOMPARE(doubles.privileges->restarts.size(), std::size_t(1));
    QVERIFY(!window->findChild<QCheckBox*>("cbxServiceControl")->isChecked());
  }

  // Without a socket to report to, the start being under way is all there
  // is: the panel quits as before.
  void withoutASocketTheStartIsEnough() {
    window = std::make_unique<TarnwallGUI>(doubles.Services());
    doubles.dialogs->answers = {true};
    QCOMPARE(RunInEventLoop([&] { QVERIFY(!window->requireAdministrator()); }), 0);
  }

  // The service control takes the rights as a service of two calls: the
  // flag picks the manager's access, and each start or stop asks once; a
  // refusal starts nothing.
  void serviceControlAsksTheRightsOncePerAction_data() {
    QTest::addColumn<bool>("allow");
    QTest::newRow("allowed") << true;
    QTest::newRow("refused") << false;
  }
  void serviceControlAsksTheRightsOncePerAction() {
    QFETCH(bool, allow);
    doubles = PanelDoubles{};
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    CountingRights rights;
    rights.administrator = true;
    rights.allow = allow;
    ServiceControl control(QString::fromStdU16String(kServiceName), &rights, nullptr,
                           std::make_unique<tarnwall::test::FakeServiceManager>(doubles.manager));
    QCOMPARE(control.startService(), allow ? platform::kSuccess : platform::kCancelled);
    QCOMPARE(rights.asked, 1);
    QCOMPARE(doubles.manager->starts, allow ? 1 : 0);
    QCOMPARE(control.stopService(), allow ? platform::kSuccess : platform::kCancelled);
    QCOMPARE(rights.asked, 2);
    if (allow)
      QCOMPARE(doubles.manager->ManagerAccess().front(), platform::kManagerEnumerateService |
                                                             platform::kManagerQueryLockStatus |
                                                             platform::kManagerModifyBootConfig);
  }

  // A click on the switch asks once: without rights one question, and the
  // answer No starts nothing.
  void aClickAsksOnce() {
    doubles = PanelDoubles{};
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    makeWindow();
    QTRY_VERIFY(widget<QLabel>("lblServiceStatus")->text().contains(QStringLiteral("Inactive")));
    widget<QCheckBox>("cbxServiceControl")->click();
    QCOMPARE(doubles.dialogs->questions.size(), std::size_t(1));
    QCOMPARE(doubles.manager->starts, 0);
  }
};

TARNWALL_PANEL_TEST_MAIN(PanelElevationTest)

#include "panel_elevation_test.moc"
