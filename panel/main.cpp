// The control panel's entry point: presentation settings, the one window, the
// event loop. Objects are destroyed in reverse order of creation: the window,
// the font, the application object, the palette.
#include <QApplication>

#include "panel/PanelServices.h"
#include "panel/Startup.h"
#include "panel/TarnwallGUI.h"
#include "platform/Connection.h"

int main(int argc, char* argv[]) {
  // A peer that closes its end must cost a failed request, not the process.
  tarnwall::platform::IgnoreBrokenPipeSignal();
  tarnwall::panel::PrepareScaling();
  const QPalette palette = tarnwall::panel::DarkPalette();
  QApplication::setPalette(palette);
  QApplication app(argc, argv);
  const QFont font = tarnwall::panel::ApplicationFont();
  QApplication::setFont(font);
  TarnwallGUI window(tarnwall::panel::SystemPanelServices());
  window.showNormal();
  const int exitCode = QApplication::exec();
  return exitCode;
}
