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
  return tarnwall::panel::RunPanelApplication(argc, argv, [] {
    TarnwallGUI window(tarnwall::panel::SystemPanelServices());
    window.showNormal();
    return QApplication::exec();
  });
}
