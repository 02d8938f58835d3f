// tarnwall-panel-render OUT.png [WAIT_MS [CLICKED.png [QUESTION.png]]]
//
// Starts the panel's window exactly as the panel does, lets it run WAIT_MS
// milliseconds (default 1500) so that the first service status arrives, and
// writes the window to OUT.png. With CLICKED.png it then clicks the service
// toggle as a user would, waits WAIT_MS again and writes the window once
// more. Each status line shown is printed to standard output.
//
// For machines without a display: where no display is named and no Qt
// platform chosen, it picks Qt's offscreen platform itself. The
// language comes from the user's preferred languages, as in the panel
// (LANGUAGE=sv_SE gives Swedish). No one answers a box offscreen, so the
// elevation question is printed and answered No; with QUESTION.png the real
// box is shown, written to QUESTION.png and then answered No.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BuildSettings.h"
#include "common/ProgramArguments.h"
#include "common/ProtectedLiteral.h"
#include "platform/Desktop.h"

#include "panel/PanelServices.h"
#include "panel/Render.h"
#include "panel/Startup.h"
#include "panel/TarnwallGUI.h"

namespace {

class DecliningDialogs final : public tarnwall::panel::Dialogs {
 public:
  // `questionPng` null: the question is only printed.
  explicit DecliningDialogs(const char* questionPng) : questionPng(questionPng) {}

  bool askYesNo(QWidget* parent, const QString& title, const QString& text) override {
    std::printf("question: %s: %s -> No\n", qPrintable(title), qPrintable(text));
    if (questionPng == nullptr) return false;
    // Once the box runs its own event loop: picture, then No.
    QTimer::singleShot(200, [path = questionPng] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) {
        std::fprintf(stderr, "no question box to write to %s\n", path);
        return;
      }
      if (!tarnwall::panel::RenderToPng(*box, QString::fromLocal8Bit(path))) {
        std::fprintf(stderr, "cannot write %s\n", path);
      }
      box->button(QMessageBox::No)->click();
    });
    return tarnwall::panel::MessageBoxDialogs().askYesNo(parent, title, text);
  }
  void warn(QWidget*, const QString& title, const QString& text) override {
    std::printf("warning: %s: %s\n", qPrintable(title), qPrintable(text));
  }

 private:
  const char* questionPng;
};

bool Snapshot(TarnwallGUI& window, const char* path) {
  const QLabel* status = window.findChild<QLabel*>(QStringLiteral("lblServiceStatus"));
  const QCheckBox* toggle = window.findChild<QCheckBox*>(QStringLiteral("cbxServiceControl"));
  std::printf("%s: status %s, toggle %s\n", path, status ? qPrintable(status->text()) : "?",
              toggle && toggle->isChecked() ? "on" : "off");
  std::fflush(stdout);
  if (tarnwall::panel::RenderToPng(window, QString::fromLocal8Bit(path))) return true;
  std::fprintf(stderr, "cannot write %s\n", path);
  return false;
}

}  // namespace

constexpr const char* kProgram = "tarnwall-panel-render";
constexpr const char* kUsage =
    "usage: tarnwall-panel-render [--help | --version] OUT.png [WAIT_MS [CLICKED.png [QUESTION.png]]]\n"
    "Renders the control panel on this machine's service manager into OUT.png, without a display.\n"
    "\n"
    "  WAIT_MS       milliseconds to wait for the first status before rendering (default 1500)\n"
    "  CLICKED.png   then click the service switch, wait again and render once more\n"
    "  QUESTION.png  render the elevation question there (shown without administrator rights)\n"
    "  --version     print the version and exit\n"
    "  --help        print this text and exit\n"
    "\n"
    "Exit codes: 0 done, 1 a picture could not be written, 2 bad arguments.\n";

// WAIT_MS: a whole number of milliseconds, 0 to one hour.
bool ParseWait(const char* text, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 3600000) return false;
  out = static_cast<int>(value);
  return true;
}

int main(int argc, char* argv[]) {
  if (const auto answered =
          tarnwall::AnswerHelpOrVersion(argc, argv, kProgram, TW_LITERAL(TARNWALL_VERSION).Text(), kUsage)) {
    return *answered;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] == '-') {
      return tarnwall::RefuseArgument(kProgram, std::string("unknown option ") + argv[i], kUsage);
    }
  }
  if (argc < 2) return tarnwall::RefuseArgument(kProgram, "missing OUT.png", kUsage);
  if (argc > 5) return tarnwall::RefuseArgument(kProgram, std::string("unexpected argument ") + argv[5], kUsage);
  int waitMs = 1500;
  if (argc >= 3 && !ParseWait(argv[2], waitMs)) {
    return tarnwall::RefuseArgument(
        kProgram, std::string("bad WAIT_MS: ") + argv[2] + " (a whole number of milliseconds from 0 to 3600000)",
        kUsage);
  }
  // It exists for machines without a display: there Qt's offscreen platform
  // draws the window.
  if (!tarnwall::platform::DisplayAvailable()) qputenv("QT_QPA_PLATFORM", "offscreen");
  const char* clicked = argc >= 4 ? argv[3] : nullptr;
  const char* question = argc == 5 ? argv[4] : nullptr;
  const char* out = argv[1];
  return tarnwall::panel::RunPanelApplication(argc, argv, [&] {
    tarnwall::panel::PanelServices services = tarnwall::panel::SystemPanelServices();
    services.dialogs = std::make_unique<DecliningDialogs>(question);
    TarnwallGUI window(std::move(services));
    window.showNormal();
    int result = 1;
    QTimer::singleShot(waitMs, &window, [&] {
      const bool written = Snapshot(window, out);
      if (!written || clicked == nullptr) {
        result = written ? 0 : 1;
        QApplication::quit();
        return;
      }
      window.findChild<QCheckBox*>(QStringLiteral("cbxServiceControl"))->click();
      QTimer::singleShot(waitMs, &window, [&] {
        result = Snapshot(window, clicked) ? 0 : 1;
        QApplication::quit();
      });
    });
    QApplication::exec();
    return result;
  });
}
