#include "panel/Startup.h"

#include <QtGui/private/qhighdpiscaling_p.h>
#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

#include <algorithm>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitPanelResources() {
  Q_INIT_RESOURCE(panel);
  Q_INIT_RESOURCE(translations);
}

namespace tarnwall::panel {

void PrepareScaling() {
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  // Drawn 10 % larger on top of the screen's own scaling; an inherited value
  // is replaced on purpose so the fixed-size window always has the same room.
  qputenv("QT_SCALE_FACTOR", "1.1");
}

QPalette DarkPalette() {
  // The order matters: each "disabled" brush overrides the all-groups brush
  // set just before it.
  const QColor white(255, 255, 255);
  const QColor grey(127, 127, 127);
  QPalette p;
  p.setColor(QPalette::Window, QColor(53, 53, 53));
  p.setColor(QPalette::WindowText, white);
  p.setColor(QPalette::Disabled, QPalette::WindowText, grey);
  p.setColor(QPalette::Base, QColor(42, 42, 42));
  p.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
  p.setColor(QPalette::ToolTipBase, white);
  p.setColor(QPalette::ToolTipText, white);
  p.setColor(QPalette::Text, white);
  p.setColor(QPalette::Disabled, QPalette::Text, grey);
  p.setColor(QPalette::Dark, QColor(35, 35, 35));
  p.setColor(QPalette::Shadow, QColor(20, 20, 20));
  p.setColor(QPalette::Button, QColor(53, 53, 53));
  p.setColor(QPalette::ButtonText, white);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, grey);
  p.setColor(QPalette::BrightText, QColor(255, 0, 0));
  p.setColor(QPalette::Link, white);  // links white, not the highlight blue
  p.setColor(QPalette::Highlight, QColor(42, 130, 218));
  p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
  p.setColor(QPalette::HighlightedText, white);
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, grey);
  return p;
}

QFont ApplicationFont() {
  InitResources();
  const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/IBMPlexSans-Regular.ttf"));
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  if (families.isEmpty()) return QApplication::font();
  return QFont(families.first(), 9);
}

void FitScaleToScreen(QSize window) {
  // Qt's offscreen platform is a drawing surface, not a screen anyone looks
  // at: pictures of the window keep the form's scale there.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // Room for the window manager's frame and title around the form.
  const QSize framed = window + QSize(16, 40);
  const qreal factor = QHighDpiScaling::factor(screen);  // the screen's own scale times the panel's extra
  const QSizeF native = QSizeF(screen->availableGeometry().size()) * factor;
  const qreal fits = std::min(native.width() / framed.width(), native.height() / framed.height());
  if (fits >= factor || fits <= 0) return;
  // A fixed window larger than its screen cannot be used at all: the whole
  // interface is drawn smaller instead, as small as needed and no smaller.
  QHighDpiScaling::setGlobalFactor(qgetenv("QT_SCALE_FACTOR").toDouble() * fits / factor);
}

int RunPanelApplication(int& argc, char** argv, const std::function<int()>& run) {
  PrepareScaling();
  const QPalette palette = DarkPalette();
  QApplication::setPalette(palette);
  QApplication app(argc, argv);
  FitScaleToScreen(kWindowSize);
  const QFont font = ApplicationFont();
  QApplication::setFont(font);
  return run();
}

void InitResources() {
  static const bool done = (InitPanelResources(), true);
  (void)done;
}

}  // namespace tarnwall::panel
