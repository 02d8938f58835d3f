// ServiceControl's polling, forced refreshes and failures on a service
// manager double, with a short poll interval.
#include <QApplication>
#include <QMetaMethod>
#include <QtTest>

#include <chrono>
#include <iterator>
#include <memory>

#include "panel/ServiceControl.h"
#include "panel/StatusLine.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"
#include "tests/support/QtSkipReport.h"

using namespace std::chrono_literals;
using tarnwall::test::FakeServiceManager;
using tarnwall::test::kServiceName;
using tarnwall::test::PanelDoubles;
namespace platform = tarnwall::platform;

namespace {

// Collects the lines of both signals in the test's (GUI) thread: the
// connections are queued when the polling thread emits, unlike a QSignalSpy,
// which would append from the emitting thread.
struct Lines : QObject {
  Lines(ServiceControl* control) {
    connect(control, &ServiceControl::statusChanged, this, [this](const QString& s, quint32 state) {
      statuses << s;
      states << state;
    });
    connect(control, &ServiceControl::errorOccurred, this, [this](const QString& e) { errors << e; });
  }
  QStringList statuses;
  QList<quint32> states;  // the number beside each line
  QStringList errors;
};

}  // namespace

class ServiceControlTest : public QObject {
  Q_OBJECT

 private:
  PanelDoubles windowDoubles;  // the window's own service control polls these
  std::unique_ptr<TarnwallGUI> window;
  std::shared_ptr<FakeServiceManager::State> manager;
  std::unique_ptr<ServiceControl> control;

  void makeControl(bool administrator, std::chrono::milliseconds interval = 20ms) {
    windowDoubles = PanelDoubles{};
    windowDoubles.privileges->administrator = administrator;
    window = std::make_unique<TarnwallGUI>(windowDoubles.Services());
    control = std::make_unique<ServiceControl>(QString::fromStdU16String(kServiceName), window.get(), nullptr,
                                               std::make_unique<FakeServiceManager>(manager), interval);
  }

 private slots:
  void init() {
    manager = std::make_shared<FakeServiceManager::State>();
    manager->SetState(kServiceName, platform::kServiceRunning);
  }
  void cleanup() {
    control.reset();
    window.reset();
  }

  // Queued connections and the window's invocations go through these
  // indices: two signals, then the three public slots, getStatus once with
  // its argument and once without.
  void metaObjectMethodsInOrder() {
    const QMetaObject& meta = ServiceControl::staticMetaObject;
    struct Row {
      const char* signature;
      QMetaMethod::MethodType type;
    };
    const Row rows[] = {
        {"statusChanged(QString,uint)", QMetaMethod::Signal},
        {"errorOccurred(QString)", QMetaMethod::Signal},
        {"startService()", QMetaMethod::Slot},
        {"stopService()", QMetaMethod::Slot},
        {"getStatus(bool)", QMetaMethod::Slot},
        {"getStatus()", QMetaMethod::Slot},
    };
    QCOMPARE(meta.methodCount() - meta.methodOffset(), int(std::size(rows)));
    for (int i = 0; i < int(std::size(rows)); ++i) {
      const QMetaMethod method = meta.method(meta.methodOffset() + i);
      QCOMPARE(method.methodSignature(), QByteArray(rows[i].signature));
      QCOMPARE(method.methodType(), rows[i].type);
      QCOMPARE(method.access(), QMetaMethod::Public);
    }
    QCOMPARE(meta.method(meta.methodOffset()).parameterNames(), (QList<QByteArray>{"status", "state"}));
    QCOMPARE(meta.method(meta.methodOffset() + 1).parameterNames(), QList<QByteArray>{"error"});
    QCOMPARE(meta.method(meta.methodOffset() + 4).parameterNames(), QList<QByteArray>{"refresh"});
    QVERIFY(meta.method(meta.methodOffset() + 5).attributes() & QMetaMethod::Cloned);
  }

  void firstPollReportsThenOnlyChanges() {
    makeControl(true);
    Lines lines(control.get());
    control->start();
    QTRY_COMPARE(lines.statuses.size(), 1);  // nothing changed, but nothing was reported yet
    QVERIFY(lines.statuses.at(0).contains(QStringLiteral("Protection Service: Active")));
    const int queries = manager->Queries();
    QTRY_VERIFY(manager->Queries() >= queries + 3);  // several polls on the same state
    QCOMPARE(lines.statuses.size(), 1);
    manager->SetState(kServiceName, platform::kServiceStopPending);
    QTRY_COMPARE(lines.statuses.size(), 2);
    manager->SetState(kServiceName, platform::kServiceStopped);
    QTRY_COMPARE(lines.statuses.size(), 3);
    QVERIFY(lines.statuses.at(2).contains(QStringLiteral("Protection Service: Inactive")));
    control->getStatus(true);
    QCOMPARE(lines.statuses.size(), 4);
  }

  void eachStateHasItsOwnColour() {
    makeControl(true, 10s);  // one poll, then asleep
    Lines lines(control.get());
    control->start();
    QTRY_COMPARE(lines.statuses.size(), 1);
    // The texts and colours users and their screenshots know, pinned here
    // rather than taken from the code that makes them.
    struct Row {
      std::uint32_t state;
      const char* colour;
      const char* word;
    };
    const Row rows[] = {
        {platform::kServiceStopped, "#E74C3C", "Inactive"},        // red
        {platform::kServiceStartPending, "#7DCEA0", "Active"},     // light green
        {platform::kServiceStopPending, "#E59866", "Inactive"},    // orange
        {platform::kServiceRunning, "#2ECC71", "Active"},          // green
        {platform::kServiceContinuePending, "#58D68D", "Active"},  // mid green
        {platform::kServicePausePending, "#F4D03F", "Active"},     // yellow
        {platform::kServicePaused, "#F7DC6F", "Active"},           // light yellow
    };
    QStringList colours;
    for (const Row& row : rows) {
      manager->SetState(kServiceName, row.state);
      control->getStatus(true);
      const QString line = lines.statuses.last();
      QCOMPARE(lines.states.last(), row.state);
      const QString pinned = QStringLiteral("<span style='color: %1;'>Protection Service: %2</span>")
                                 .arg(QLatin1String(row.colour), QLatin1String(row.word));
      QCOMPARE(line, pinned);
      QCOMPARE(line, tarnwall::panel::StatusLine(row.state));
      colours << line.mid(20, 7);
    }
    colours.removeDuplicates();
    QCOMPARE(colours.size(), 7);
  }

  void managerThatCannotBeOpenedReportsOnceAndPollsSilently() {
    manager->openManagerError = platform::kAccessDenied;
    makeControl(true);
    Lines lines(control.get());
    control->start();
    QTRY_COMPARE(lines.errors.size(), 1);
    QCOMPARE(lines.errors.at(0), tarnwall::panel::ErrorLine());
    QTest::qWait(100);  // several poll intervals
    QCOMPARE(lines.errors.size(), 1);
    QCOMPARE(lines.statuses.size(), 0);
    // A later start (with rights) opens the manager, and polls report again.
    manager->openManagerError = platform::kSuccess;
    control->startService();
    QTRY_VERIFY(lines.statuses.size() >= 1);
  }

  void missingServiceReportsNothing() {
    manager->services.clear();
    makeControl(true);
    Lines lines(control.get());
    control->start();
    QTest::qWait(100);
    control->getStatus(true);
    QCOMPARE(control->startService(), quint32(platform::kServiceDoesNotExist));
    QCOMPARE(lines.statuses.size(), 0);
    QCOMPARE(lines.errors.size(), 0);
    QCOMPARE(manager->starts, 0);
  }

  // A start or stop answers with the code of the step that refused it, so
  // the window can say why; 0 only when the manager took the request.
  void startAndStopReturnTheManagersAnswer_data() {
    QTest::addColumn<bool>("start");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<uint>("openManagerError");
    QTest::addColumn<uint>("controlAccessError");
    QTest::addColumn<uint>("actionError");
    QTest::addColumn<uint>("expected");
    QTest::newRow("start taken") << true << true << 0u << 0u << 0u << 0u;
    QTest::newRow("stop taken") << false << true << 0u << 0u << 0u << 0u;
    QTest::newRow("not installed") << true << false << 0u << 0u << 0u << uint(platform::kServiceDoesNotExist);
    QTest::newRow("manager refused") << false << true << uint(platform::kAccessDenied) << 0u << 0u
                                     << uint(platform::kAccessDenied);
    QTest::newRow("no right to start") << true << true << 0u << uint(platform::kAccessDenied) << 0u
                                       << uint(platform::kAccessDenied);
    QTest::newRow("start timed out") << true << true << 0u << 0u << uint(platform::kServiceRequestTimeout)
                                     << uint(platform::kServiceRequestTimeout);
    QTest::newRow("stop refused") << false << true << 0u << 0u << uint(platform::kServiceCannotAcceptControl)
                                  << uint(platform::kServiceCannotAcceptControl);
  }
  void startAndStopReturnTheManagersAnswer() {
    QFETCH(bool, start);
    QFETCH(bool, installed);
    QFETCH(uint, openManagerError);
    QFETCH(uint, controlAccessError);
    QFETCH(uint, actionError);
    QFETCH(uint, expected);
    if (!installed) manager->services.clear();
    manager->openManagerError = openManagerError;
    manager->controlAccessError = controlAccessError;
    manager->actionError = actionError;
    makeControl(true, 10s);
    QCOMPARE(start ? control->startService() : control->stopService(), quint32(expected));
  }

  void declinedElevationReturnsCancelled() {
    makeControl(false, 10s);
    windowDoubles.dialogs->answers = {false};
    QCOMPARE(control->startService(), quint32(platform::kCancelled));
    QCOMPARE(manager->starts, 0);
  }

  void withoutRightsOpensForEnumerationAndAsksBeforeStarting() {
    makeControl(false);
    windowDoubles.dialogs->answers = {false};
    control->start();
    QTRY_VERIFY(manager->Queries() > 0);
    control->stopService();
    QCOMPARE(windowDoubles.dialogs->questions.size(), std::size_t(1));
    QCOMPARE(manager->stops, 0);
    const auto access = manager->ManagerAccess();
    QCOMPARE(access.size(), std::size_t(1));
    QCOMPARE(access.front(), uint(platform::kManagerEnumerateService));
  }

  void stopEndsASleepingThreadAndClosesHandles() {
    // Asleep for an hour: a destructor that waited the sleep out would hold
    // the test past CTest's time-out, so returning at all shows the wake.
    makeControl(true, 1h);
    Lines lines(control.get());
    control->start();
    QTRY_COMPARE(lines.statuses.size(), 1);  // polled once, now asleep
    control.reset();
    QCOMPARE(manager->OpenHandles(), 0);
  }
};

TARNWALL_QT_TEST_MAIN(ServiceControlTest)

#include "service_control_test.moc"
