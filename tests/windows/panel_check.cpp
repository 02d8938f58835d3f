// The control panel as a Windows program: its real window on Qt's Windows
// platform plugin, driven as a user would, against the system's service
// manager and the reference server. Its script (panel-check.sh) runs it
// under Wine with a display, the service registered and running and the
// reference server serving statistics.
//
//   panel_check.exe <picture folder> <English statistics file> <Swedish statistics file>
//       the window in English (picture panel-wine-en.png), the toggle stops
//       and starts the service, the statistics as the server sends them,
//       "SV" (picture panel-wine-sv.png) and "EN" again, and, in a window
//       whose process claims no administrator rights, the elevated restart
//       through the shell's "runas"
//   panel_check.exe --language <code> ...
//       started by that restart (the panel passes its language): leaves its
//       arguments in restarted.txt beside itself and ends
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QThread>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "common/HostHelpers.h"
#include "panel/PanelServices.h"
#include "panel/Render.h"
#include "panel/Startup.h"
#include "panel/TarnwallGUI.h"
#include "platform/Privileges.h"
#include "platform/ServiceManager.h"
#include "tests/windows/Check.h"

namespace {

using namespace tarnwall;

// Runs the event loop until `done` holds or `seconds` have passed.
bool WaitUntil(const std::function<bool()>& done, int seconds) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return true;
}

// The state the service manager reports for the service, 0 when it cannot
// be asked.
std::uint32_t ServiceState() {
  auto client = platform::MakeSystemServiceManagerClient();
  platform::Result error = platform::kSuccess;
  auto manager = client->OpenManager(platform::kManagerConnect, error);
  if (!manager) return 0;
  const std::string name = TARNWALL_SERVICE_NAME;
  auto service =
      client->OpenService(*manager, std::u16string(name.begin(), name.end()), platform::kServiceQueryStatus, error);
  platform::ServiceStatus status;
  if (!service || client->QueryStatus(*service, status) != platform::kSuccess) return 0;
  return status.currentState;
}

// Answers every question Yes and records what was asked and warned.
class RecordingDialogs final : public panel::Dialogs {
 public:
  explicit RecordingDialogs(int& questions, int& warnings) : questions(questions), warnings(warnings) {}
  bool askYesNo(QWidget*, const QString& title, const QString& text) override {
    std::printf("  question: %s: %s -> Yes\n", title.toUtf8().constData(), text.toUtf8().constData());
    ++questions;
    return true;
  }
  void warn(QWidget*, const QString& title, const QString& text) override {
    std::printf("  warning: %s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
    ++warnings;
  }

 private:
  int& questions;
  int& warnings;
};

// The system's rights, except that the process claims to have none: the
// panel must then take the elevation path, whose restart is the system's.
class NoRightsClaimed final : public platform::Privileges {
 public:
  bool IsAdministrator() override { return false; }
  platform::Result RestartElevated(const std::u16string& path, const std::vector<std::u16string>& arguments) override {
    return system->RestartElevated(path, arguments);
  }
  std::optional<platform::Result> RestartFailure() override { return system->RestartFailure(); }
  platform::Result OpenAsLoggedOnUser(const std::string& url) override { return system->OpenAsLoggedOnUser(url); }

 private:
  std::unique_ptr<platform::Privileges> system = platform::MakeSystemPrivileges();
};

template <typename W>
W* Find(QWidget& window, const char* name) {
  W* widget = window.findChild<W*>(QString::fromLatin1(name));
  if (widget == nullptr) TW_CHECK(widget != nullptr, name);
  return widget;
}

QString ReadText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

void Snapshot(TarnwallGUI& window, const QString& path) {
  TW_CHECK(panel::RenderToPng(window, path), path.toStdString());
  std::printf("  picture: %s\n", path.toUtf8().constData());
}

// What a rich text reads as, whichever markup carries it: the panel shows
// the server's statistics through its own clean-up of the markup.
QString PlainText(const QString& html) {
  QTextDocument document;
  document.setHtml(html);
  return document.toPlainText().trimmed();
}

bool Shows(QLabel* label, const QString& text) {
  return label != nullptr && PlainText(label->text()) == PlainText(text);
}

void CheckWindow(const QString& pictures, const QString& english, const QString& swedish) {
  int questions = 0, warnings = 0;
  panel::PanelServices services = panel::SystemPanelServices();
  services.dialogs = std::make_unique<RecordingDialogs>(questions, warnings);
  TarnwallGUI window(std::move(services));
  window.showNormal();
  auto* status = Find<QLabel>(window, "lblServiceStatus");
  auto* statistics = Find<QLabel>(window, "lblStatistics");
  auto* toggle = Find<QCheckBox>(window, "cbxServiceControl");
  auto* swedishButton = Find<QPushButton>(window, "btnLanguageSV");
  auto* englishButton = Find<QPushButton>(window, "btnLanguageEN");
  if (!status || !statistics || !toggle || !swedishButton || !englishButton) return;
  const std::function<bool()> active = [&] {
    return toggle->isChecked() && status->text().contains(QStringLiteral("Protection Service: Active"));
  };
  const std::function<bool()> inactive = [&] {
    return !toggle->isChecked() && status->text().contains(QStringLiteral("Protection Service: Inactive"));
  };

  std::printf("== the window in English, the service running\n");
  TW_CHECK(WaitUntil(active, 60), status->text().toStdString());
  TW_CHECK(WaitUntil([&] { return Shows(statistics, english); }, 60), PlainText(statistics->text()).toStdString());
  TW_CHECK(window.windowTitle() == QStringLiteral("Virelund Security API Control Panel - Tarnwall"));
  std::printf("  status: %s\n  statistics: %s\n", status->text().toUtf8().constData(),
              PlainText(statistics->text()).toUtf8().constData());
  Snapshot(window, pictures + QStringLiteral("/panel-wine-en.png"));

  std::printf("== the toggle stops and starts the service through the service manager\n");
  toggle->click();
  TW_CHECK(WaitUntil([&] { return ServiceState() == platform::kServiceStopped; }, 60), "stopped");
  TW_CHECK(WaitUntil(inactive, 30), status->text().toStdString());
  std::printf("  off: manager says %u, status %s\n", ServiceState(), status->text().toUtf8().constData());
  Snapshot(window, pictures + QStringLiteral("/panel-wine-en-stopped.png"));
  toggle->click();
  TW_CHECK(WaitUntil([&] { return ServiceState() == platform::kServiceRunning; }, 60), "running again");
  TW_CHECK(WaitUntil(active, 30), status->text().toStdString());
  std::printf("  on: manager says %u, status %s\n", ServiceState(), status->text().toUtf8().constData());

  std::printf("== SV, then EN\n");
  swedishButton->click();
  TW_CHECK(WaitUntil([&] { return Shows(statistics, swedish); }, 60), PlainText(statistics->text()).toStdString());
  TW_CHECK(window.windowTitle() == QStringLiteral("Virelund Security API Kontrollpanel - Tarnwall"),
           window.windowTitle().toStdString());
  TW_CHECK(WaitUntil([&] { return status->text().contains(QStringLiteral("Skyddstjänst: Aktiv")); }, 30),
           status->text().toStdString());
  std::printf("  status: %s\n  statistics: %s\n", status->text().toUtf8().constData(),
              PlainText(statistics->text()).toUtf8().constData());
  Snapshot(window, pictures + QStringLiteral("/panel-wine-sv.png"));
  englishButton->click();
  TW_CHECK(WaitUntil([&] { return Shows(statistics, english); }, 60), PlainText(statistics->text()).toStdString());
  TW_CHECK(WaitUntil([&] { return status->text().contains(QStringLiteral("Protection Service: Active")); }, 30),
           status->text().toStdString());
  TW_CHECK(questions == 0 && warnings == 0, "no box for an administrator");
}

void CheckElevation() {
  std::printf("== without administrator rights the toggle restarts the panel through \"runas\"\n");
  const auto marker = std::filesystem::path(ExecutablePath()).parent_path() / "restarted.txt";
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  int questions = 0, warnings = 0;
  panel::PanelServices services = panel::SystemPanelServices();
  services.dialogs = std::make_unique<RecordingDialogs>(questions, warnings);
  services.privileges = std::make_unique<NoRightsClaimed>();
  TarnwallGUI window(std::move(services));
  window.showNormal();
  auto* toggle = Find<QCheckBox>(window, "cbxServiceControl");
  if (toggle == nullptr) return;
  TW_CHECK(WaitUntil([&] { return toggle->isChecked(); }, 60), "the toggle shows the running service");
  toggle->click();
  TW_CHECK(questions == 1, "the question was asked once");
  TW_CHECK(warnings == 0, "the restart was under way");
  // A whole line: the restarted instance may still be writing it.
  std::string line;
  const auto recorded = [&] {
    std::ifstream in(marker);
    return std::getline(in, line) && !in.eof();
  };
  TW_CHECK(WaitUntil(recorded, 60), "the restarted panel ran");
  TW_CHECK(line == "--language en_US", "restarted with " + line);
  TW_CHECK(ServiceState() == platform::kServiceRunning, "the service was left running");
  std::printf("  asked %d time(s); the restarted instance was started with \"%s\"\n", questions, line.c_str());
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1 && std::string(argv[1]) == "--language") {
    // The elevated restart, started as the panel restarts itself: its
    // arguments are left beside the program.
    std::ofstream record(std::filesystem::path(ExecutablePath()).parent_path() / "restarted.txt");
    for (int i = 1; i < argc; ++i) record << argv[i] << (i + 1 < argc ? " " : "\n");
    return 0;
  }
  if (argc != 4) {
    std::printf("usage: panel_check <picture folder> <English statistics file> <Swedish statistics file>\n");
    return 2;
  }
  return panel::RunPanelApplication(argc, argv, [&] {
    const QString english = ReadText(QString::fromLocal8Bit(argv[2]));
    const QString swedish = ReadText(QString::fromLocal8Bit(argv[3]));
    TW_CHECK(!english.isEmpty() && !swedish.isEmpty(), "statistics files");
    std::printf("platform plugin: %s\n", QGuiApplication::platformName().toUtf8().constData());
    TW_CHECK(QGuiApplication::platformName() == QStringLiteral("windows"));
    CheckWindow(QString::fromLocal8Bit(argv[1]), english, swedish);
    CheckElevation();
    std::fflush(stdout);
    return checks::CheckSummary("panel_check");
  });
}
