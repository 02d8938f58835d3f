// The panel on the system's own boundaries (service manager client, process
// rights, statistics request) with the real protection service under the
// host service manager, in a state directory of its own. The modal boxes are
// answered through the seam, so nothing blocks; one case also stands in a
// "no administrator" answer for the rights check. The service opens the
// packet filter, so this program runs in a private network namespace.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "BuildSettings.h"
#include "panel/PanelServices.h"
#include "panel/StatusLine.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"
#include "tests/support/RunCommand.h"
#include "tests/support/ServiceManagerDir.h"

using tarnwall::test::FakePanelDialogs;
using tarnwall::test::FakePrivileges;

namespace {

using Output = tarnwall::test::CommandOutput;

Output Run(const std::string& command) { return tarnwall::test::RunCommand(command); }

Output Sc(const std::string& arguments) { return Run(std::string("'") + TARNWALL_SC_PROGRAM + "' " + arguments); }

// The running service's status line: the running colour, then the frame
// with the word filled in.
const QString kActiveLine = tarnwall::panel::StatusLine(tarnwall::platform::kServiceRunning);

}  // namespace

class PanelServiceEndToEnd : public QObject {
  Q_OBJECT

 private:
  std::optional<tarnwall::test::ServiceManagerDir> manager;
  std::shared_ptr<FakePanelDialogs::State> dialogs;
  std::unique_ptr<TarnwallGUI> window;

  template <typename T>
  T* widget(const char* name) {
    return tarnwall::test::FindWidget<T>(*window, name);
  }

  // `asAdministrator` false stands in for a panel started without rights:
  // only the answer of the administrator check is replaced.
  void makeWindow(bool asAdministrator = true) {
    tarnwall::panel::PanelServices services = tarnwall::panel::SystemPanelServices();
    dialogs = std::make_shared<FakePanelDialogs::State>();
    services.dialogs = std::make_unique<FakePanelDialogs>(dialogs);
    if (!asAdministrator) {
      auto privileges = std::make_shared<FakePrivileges::State>();
      privileges->administrator = false;
      services.privileges = std::make_unique<FakePrivileges>(privileges);
    }
    window = std::make_unique<TarnwallGUI>(std::move(services));
    window->show();
  }

 private slots:
  void init() {
    // Starting a service needs administrator rights, on the host manager
    // effective uid 0 (a user namespace mapping us to root will do).
    if (!tarnwall::platform::MakeSystemPrivileges()->IsAdministrator()) {
      QSKIP(
          "the service manager starts and stops services only for root (euid 0); run the suite as root, "
          "or where user namespaces can be made, to cover the panel against the real service");
    }
    manager.emplace();

    const Output create = Sc(std::string("create " TARNWALL_SERVICE_NAME " '") + TARNWALL_SERVICE_PROGRAM + "'");
    QVERIFY2(create.status == 0, create.text.c_str());
    const Output start = Sc("start " TARNWALL_SERVICE_NAME);
    QVERIFY2(start.status == 0, start.text.c_str());
    QTRY_VERIFY_WITH_TIMEOUT(Sc("query " TARNWALL_SERVICE_NAME).text.find("STATE: 4 RUNNING") != std::string::npos,
                             10000);
  }

  void cleanup() {
    window.reset();
    if (!manager) return;
    // Leave nothing running behind: stop it, and should that fail, end the
    // process the record names.
    Sc("stop " TARNWALL_SERVICE_NAME);
    const Output query = Sc("query " TARNWALL_SERVICE_NAME);
    const auto at = query.text.find("PID: ");
    if (query.text.find("STATE: 1 STOPPED") == std::string::npos && at != std::string::npos) {
      const long pid = std::strtol(query.text.c_str() + at + 5, nullptr, 10);
      if (pid > 0) Run("kill -KILL " + std::to_string(pid));
    }
    Sc("delete " TARNWALL_SERVICE_NAME);
    manager.reset();
  }

  void showsTheRunningServiceActive() {
    makeWindow();
    QTRY_COMPARE_WITH_TIMEOUT(widget<QLabel>("lblServiceStatus")->text(), kActiveLine, 10000);
    QVERIFY(widget<QLabel>("lblServiceStatus")->text().endsWith(QStringLiteral("Protection Service: Active</span>")));
    QVERIFY(widget<QCheckBox>("cbxServiceControl")->isChecked());
  }

  // As root the panel is administrator: the click stops the service at once,
  // without asking, and the line turns inactive.
  void aClickOnTheToggleStopsTheService() {
    makeWindow();
    auto* toggle = widget<QCheckBox>("cbxServiceControl");
    auto* status = widget<QLabel>("lblServiceStatus");
    QTRY_VERIFY_WITH_TIMEOUT(toggle->isChecked(), 10000);

    QSignalSpy clicks(toggle, &QCheckBox::clicked);
    QTest::mouseClick(toggle, Qt::LeftButton, Qt::NoModifier, toggle->rect().center());
    QCOMPARE(clicks.count(), 1);

    // The stop control returns once the service has reported STOPPED, and
    // the forced refresh after the click runs in this thread: no waiting.
    QCOMPARE(status->text(), tarnwall::panel::StatusLine(tarnwall::platform::kServiceStopped));
    QVERIFY(!toggle->isChecked());
    QVERIFY(dialogs->questions.empty());
    const Output query = Sc("query " TARNWALL_SERVICE_NAME);
    QVERIFY2(query.text.find("STATE: 1 STOPPED") != std::string::npos, query.text.c_str());

    // The next polls agree: the switch stays off.
    QTest::qWait(200);
    QVERIFY(!toggle->isChecked());
  }

  // Without rights (the manager is then opened for enumeration only) the
  // state still reads; a click asks first, and No leaves the service running
  // and the switch on.
  void withoutRightsTheClickAsksAndNoLeavesItRunning() {
    makeWindow(false);
    auto* toggle = widget<QCheckBox>("cbxServiceControl");
    QTRY_COMPARE_WITH_TIMEOUT(widget<QLabel>("lblServiceStatus")->text(), kActiveLine, 10000);
    QVERIFY(toggle->isChecked());
    dialogs->answers = {false};
    QTest::mouseClick(toggle, Qt::LeftButton, Qt::NoModifier, toggle->rect().center());
    QCOMPARE(dialogs->questions.size(), std::size_t(1));
    QCOMPARE(dialogs->questions.front().title, QStringLiteral("Administrator Privileges Required"));
    QVERIFY(toggle->isChecked());
    QCOMPARE(widget<QLabel>("lblServiceStatus")->text(), kActiveLine);
    const Output query = Sc("query " TARNWALL_SERVICE_NAME);
    QVERIFY2(query.text.find("STATE: 4 RUNNING") != std::string::npos, query.text.c_str());
  }
};

TARNWALL_PANEL_TEST_MAIN(PanelServiceEndToEnd)

#include "panel_service_e2e_test.moc"
