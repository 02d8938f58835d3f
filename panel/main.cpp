// The control panel's entry point: its own options, presentation settings,
// one panel per user session, the one window, the event loop. Objects are
// destroyed in reverse order of creation: the window, the font, the
// application object, the palette.
#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <string>

#include "BuildSettings.h"
#include "common/ProgramArguments.h"
#include "common/ProtectedLiteral.h"
#include "panel/PanelCommandLine.h"
#include "panel/PanelInstance.h"
#include "panel/PanelServices.h"
#include "panel/Startup.h"
#include "panel/TarnwallGUI.h"
#include "platform/Connection.h"
#include "platform/Desktop.h"

namespace panel = tarnwall::panel;

namespace {

constexpr int kNoDisplay = 1;

constexpr const char* kProgram = "tarnwall-panel";

const std::string& Usage() {
  static const std::string usage = panel::PanelUsage(QString::fromLatin1(kProgram)).toStdString();
  return usage;
}

bool PlatformNamed(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A peer that closes its end must cost a failed request, not the process.
  tarnwall::platform::IgnoreBrokenPipeSignal();
  // --help and --version answer before anything needs a display.
  if (const auto answered =
          tarnwall::AnswerHelpOrVersion(argc, argv, kProgram, TW_LITERAL(TARNWALL_VERSION).Text(), Usage())) {
    return *answered;
  }
  // A wrong argument is told as such (2) before anything needs a display.
  {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const panel::PanelCommandLine early = panel::ParsePanelCommandLine(panel::WithoutQtOptions(arguments));
    if (early.action == panel::PanelCommandLine::Action::Error) {
      return tarnwall::RefuseArgument(kProgram, early.error.toStdString(), Usage());
    }
  }
  if (!PlatformNamed(argc, argv) && !tarnwall::platform::DisplayAvailable()) {
    std::fputs(
        "tarnwall-panel: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
        "Start it in a desktop session; QT_QPA_PLATFORM=offscreen runs it without one.\n",
        stderr);
    return kNoDisplay;
  }
  return panel::RunPanelApplication(argc, argv, [] {
    // Qt has taken its own options; the rest must be the panel's.
    const panel::PanelCommandLine command = panel::ParsePanelCommandLine(QCoreApplication::arguments().mid(1));
    if (command.action == panel::PanelCommandLine::Action::Error) {
      return tarnwall::RefuseArgument(kProgram, command.error.toStdString(), Usage());
    }
    panel::PanelInstance instance(panel::PanelInstance::DefaultName());
    const panel::PanelInstance::Start start = instance.listen();
    if (start == panel::PanelInstance::Start::Raised) {
      // An elevated copy that finds a panel of its user already running
      // still lets the asking panel go.
      if (!command.handOver.isEmpty())
        panel::PanelInstance::Tell(command.handOver, panel::PanelInstance::kElevatedStarted);
      std::puts("tarnwall-panel: already running in this session; brought it to the front.");
      return 0;
    }
    TarnwallGUI window(panel::SystemPanelServices(), nullptr,
                       PanelOptions{command.language,
                                    start == panel::PanelInstance::Start::First ? instance.serverName() : QString()});
    QObject::connect(&instance, &panel::PanelInstance::raiseRequested, &window, &TarnwallGUI::bringToFront);
    QObject::connect(&instance, &panel::PanelInstance::elevatedCopyStarted, &window,
                     &TarnwallGUI::onElevatedCopyStarted);
    window.showNormal();
    if (!command.handOver.isEmpty())
      panel::PanelInstance::Tell(command.handOver, panel::PanelInstance::kElevatedStarted);
    return QApplication::exec();
  });
}
