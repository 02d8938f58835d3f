// tarnwall-panel-render OUT.png [WAIT_MS]
//
// Starts the panel's window exactly as the panel does, lets it run WAIT_MS
// milliseconds (default 1500) so that the first service status arrives, and
// writes the window to OUT.png. For machines without a display: run it with
// QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "panel/PanelServices.h"
#include "panel/Render.h"
#include "panel/Startup.h"
#include "panel/TarnwallGUI.h"

int main(int argc, char* argv[]) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT.png [WAIT_MS]\n", argv[0]);
    return 2;
  }
  const int waitMs = argc == 3 ? std::atoi(argv[2]) : 1500;
  tarnwall::panel::PrepareScaling();
  const QPalette palette = tarnwall::panel::DarkPalette();
  QApplication::setPalette(palette);
  QApplication app(argc, argv);
  const QFont font = tarnwall::panel::ApplicationFont();
  QApplication::setFont(font);
  TarnwallGUI window(tarnwall::panel::SystemPanelServices());
  window.showNormal();
  int result = 1;
  QTimer::singleShot(waitMs < 0 ? 0 : waitMs, &window, [&] {
    result = tarnwall::panel::RenderToPng(window, QString::fromLocal8Bit(argv[1])) ? 0 : 1;
    if (result != 0) std::fprintf(stderr, "cannot write %s\n", argv[1]);
    QApplication::quit();
  });
  QApplication::exec();
  return result;
}
