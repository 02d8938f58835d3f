// requireAdministrator with its boxes answered through the dialog seam and
// the restart recorded by a privileges double. Whether the application was
// told to quit shows in the event loop's exit code: 0 when quit() ended it,
// kStillRunning when the fallback timer did.
#include <QApplication>
#include <QCheckBox>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include "tests/support/PanelTestKit.h"
#include "common/HostHelpers.h"
#include "panel/Startup.h"
#include "panel/TarnwallGUI.h"

using tarnwall::testing::kServiceName;
using tarnwall::testing::PanelDoubles;
namespace platform = tarnwall::platform;

namespace {

constexpr int kStillRunning = 7;

// Runs `work` inside the application's event loop and returns the loop's exit
// code.
int RunInEventLoop(const std::function<void()>& work) {
  QTimer::singleShot(0, work);
  QTimer fallback;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(kStillRunning); });
  fallback.start(300);
  return QApplication::exec();
}

const QString kTitle = QStringLiteral("Administrator Privileges Required");
const QString kQuestion = QStringLiteral(
    "This action requires administrator privileges. Do you want to restart the application with elevated "
    "privileges?");

}  // namespace

class PanelElevationTest : public tarnwall::testing::PanelWindowCase {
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

  void yesRequestsRestartWithOwnPathAndQuits() {
    window = std::make_unique<TarnwallGUI>(doubles.Services());
    doubles.dialogs->answers = {true};
    bool result = true;
    const int code = RunInEventLoop([&] { result = window->requireAdministrator(); });
    QCOMPARE(code, 0);
    QVERIFY(!result);
    QCOMPARE(doubles.privileges->restarts.size(), std::size_t(1));
    QVERIFY(!doubles.privileges->restarts.front().empty());
    QVERIFY(doubles.privileges->restarts.front() == tarnwall::ExecutablePath());
    QVERIFY(doubles.dialogs->warnings.empty());
  }

  void refusedConsentWarnsWithTheCodeThenQuits() {
    window = std::make_unique<TarnwallGUI>(doubles.Services());
    doubles.dialogs->answers = {true};
    doubles.privileges->restartResult = platform::kCancelled;
    bool result = true;
    const int code = RunInEventLoop([&] { result = window->requireAdministrator(); });
    QCOMPARE(code, 0);
    QVERIFY(!result);
    QCOMPARE(doubles.dialogs->warnings.size(), std::size_t(1));
    const auto& box = doubles.dialogs->warnings.front();
    QVERIFY(box.parent == nullptr);
    QCOMPARE(box.title, QStringLiteral("Elevation"));
    QCOMPARE(box.text,
             QStringLiteral("Failed to restart the application with elevated privileges. Error code: 1223"));
  }

  // A click that ends in Yes must not start the service: the panel is about
  // to quit for its restart.
  void toggleAfterYesDoesNothing() {
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    window = std::make_unique<TarnwallGUI>(doubles.Services());
    doubles.dialogs->answers = {true};
    const int code = RunInEventLoop([&] { window->findChild<QCheckBox*>("cbxServiceControl")->click(); });
    QCOMPARE(code, 0);
    QCOMPARE(doubles.manager->starts + doubles.manager->stops, 0);
    QCOMPARE(doubles.privileges->restarts.size(), std::size_t(1));
  }
};

TARNWALL_PANEL_TEST_MAIN(PanelElevationTest)

#include "panel_elevation_test.moc"
