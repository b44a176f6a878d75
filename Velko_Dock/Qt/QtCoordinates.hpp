#pragma once
// The one conversion between the platform's coordinates and Qt's, for placing the application's own
// windows. The platform speaks device pixels: top-left global coordinates (origin at the primary
// screen's top-left corner, y downward) or AppKit ones (origin at its bottom-left corner, y upward).
// Qt speaks logical pixels in its own global coordinates, where each screen keeps its device position
// and the distances inside it are divided by its device pixel ratio (Xft.dpi 192 or QT_SCALE_FACTOR=2
// give 2). A rectangle is converted on the screen that holds its centre, as Qt itself places a window;
// a centre that no screen holds goes by the nearest screen.
//
// The AppKit flip measures by the primary screen of the platform's screen list the tools compute with,
// once it is installed (device pixels, exact); until then by Qt's primary screen. Main thread only.
#include <QRectF>

#include <vector>

#include "Support/Geometry.hpp"

class QScreen;
class QWidget;

namespace platform {
class Screens;
}

namespace velko {

// One of Qt's screens in both units: its rectangle in Qt's coordinates and in the root window's device
// pixels (the same top-left corner), and the ratio between them.
struct QtScreenPixels {
    QScreen* screen = nullptr;
    QRectF logical;
    QRectF device;
    double ratio = 1;
    // A rectangle on this screen from device pixels to Qt's, and back.
    QRectF toLogical(const QRectF& deviceRect) const;
    QRectF toDevice(const QRectF& logicalRect) const;
};
// Qt's screens, the primary one first.
std::vector<QtScreenPixels> qtScreenPixels();

// The screens the tools compute with; null puts Qt's own back. They must outlive their use here.
void usePlatformScreens(platform::Screens* screens);

// Device-pixel top-left global coordinates to Qt's, and back.
QRectF topLeftToQt(const support::Rect& topLeft);
support::Rect qtToTopLeft(const QRectF& qt);

// Device-pixel AppKit coordinates to Qt's, and back.
QRectF appKitToQt(const support::Rect& appKit);
support::Rect qtToAppKit(const QRectF& qt);

// Device pixels per logical pixel on the screen that holds the AppKit rectangle (1 without screens):
// what a size of Qt's (a view's fitting size) and a distance in points come to in device pixels there.
double pixelRatioAt(const support::Rect& appKit);

// A rectangle of Qt's as a window's geometry: the position and the size each rounded to whole pixels.
QRect wholePixels(const QRectF& qt);

// Makes the native window of a top-level widget the window manager sizes, with a base size of 0: at a
// device pixel ratio above 1 Qt steps a window's size by the ratio and, with no base size of the
// window's own, tells the window manager a negative one, which fluxbox sizes to the most the display
// allows (65534 pixels square). Before the window first shows.
void prepareNativeWindow(QWidget& window);

}  // namespace velko
