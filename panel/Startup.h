// Process-wide presentation settings of the control panel: scaling, the dark
// palette and the embedded typeface. RunPanelApplication runs them in this
// order: PrepareScaling, DarkPalette + QApplication::setPalette, the
// application object, ApplicationFont + QApplication::setFont.
#pragma once

#include <QFont>
#include <QPalette>
#include <QSize>

#include <functional>

namespace tarnwall::panel {

// Pass-through rounding of fractional scale factors, high-DPI scaling on, and
// QT_SCALE_FACTOR=1.1 for this process whatever the environment held. Must
// run before the application object exists.
void PrepareScaling();

// The default palette with the panel's dark brushes set, all fully opaque.
QPalette DarkPalette();

// Registers the embedded IBM Plex Sans with the application font database and
// returns a 9-point font of the first family it reports. When registration
// reports no family the application's current font is returned unchanged.
// Needs the application object.
QFont ApplicationFont();

// Makes the panel's embedded resources (font, images, translation catalogue)
// available. Idempotent;
// needed because the resources live in a static library.
void InitResources();

// The main window's fixed size in the form (device-independent pixels).
inline const QSize kWindowSize(726, 325);

// Where a window of `window` (with a window manager's frame) would not fit
// the available area of the primary screen at the scale set up by
// PrepareScaling, lowers Qt's global scale factor until it fits (at a 2x
// scale a 1280x800 screen holds the window only below 2x). Nothing on Qt's
// offscreen platform. Needs the application object, before any window.
void FitScaleToScreen(QSize window);

// The panel's start-up up to its window: the settings above in their order
// and the application object made with `argc` and `argv`, FitScaleToScreen,
// then `run`, whose
// result is returned. `run` makes the window, shows it and runs the event
// loop; after it the font, the application object and the palette go, in
// that order.
int RunPanelApplication(int& argc, char** argv, const std::function<int()>& run);

}  // namespace tarnwall::panel
