/*
 * Converts rectangles between device pixels and Qt's logical pixels in two steps: a shift by the
 * primary screen's corner, and a scaling about the corner of the screen that holds the centre. The
 * AppKit functions put a vertical flip before or after the top-left ones. Qt's screens are read
 * afresh for each conversion, so the only state kept between calls is the installed platform
 * screen list.
 */
#include "Velko_Dock/Qt/QtCoordinates.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <limits>
#include <vector>

#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "platform/Screens.hpp"

namespace velko {

namespace {

// Returns a reference to the pointer itself, so that usePlatformScreens can replace it. The
// pointer is not owned.
platform::Screens*& installed() {
    static platform::Screens* screens = nullptr;
    return screens;
}

// Each axis counts 0 while the point lies within the rectangle's span. For a rectangle from (0, 0)
// to (100, 100), the point (103, 104) gives dx 3, dy 4 and a distance of 5.
double distance(const QRectF& r, QPointF p) {
    const double dx = std::max({r.left() - p.x(), 0.0, p.x() - r.right()});
    const double dy = std::max({r.top() - p.y(), 0.0, p.y() - r.bottom()});
    return std::hypot(dx, dy);
}

// The screen of `screens` whose rectangle (`of`) holds the point, else the nearest; null without screens.
template <class Area>
const QtScreenPixels* screenAt(const std::vector<QtScreenPixels>& screens, QPointF p, Area of) {
    const QtScreenPixels* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const QtScreenPixels& s : screens) {
        const QRectF r = of(s);
        // QRectF::contains counts the edges as inside, so a point on an edge two screens share
        // goes to the one listed first.
        if (r.contains(p)) return &s;
        if (const double d = distance(r, p); d < best) {
            best = d;
            nearest = &s;
        }
    }
    return nearest;
}

const QtScreenPixels* screenAtDevice(const std::vector<QtScreenPixels>& screens, QPointF p) {
    return screenAt(screens, p, [](const QtScreenPixels& s) { return s.device; });
}

const QtScreenPixels* screenAtLogical(const std::vector<QtScreenPixels>& screens, QPointF p) {
    return screenAt(screens, p, [](const QtScreenPixels& s) { return s.logical; });
}

// The screen list the AppKit flip measures by: the platform's, else Qt's own in device pixels.
std::vector<mirat::ScreenFrames> flipFrames() {
    if (platform::Screens* screens = installed()) {
        auto frames = mirat::screenFramesOf(screens->screens());
        // An empty platform list falls through to Qt's primary screen.
        if (!frames.empty()) return frames;
    }
    const auto screens = qtScreenPixels();
    if (screens.empty()) return {};
    const QRectF primary = screens.front().device;
    return {{support::Rect(0, 0, std::round(primary.width()), std::round(primary.height())), {}}};
}

}  // namespace

std::vector<QtScreenPixels> qtScreenPixels() {
    std::vector<QtScreenPixels> list;
    QScreen* primary = QGuiApplication::primaryScreen();
    auto add = [&list](QScreen* s) {
        // toLogical divides by the ratio, so it must never be 0.
        const double ratio = s->devicePixelRatio() > 0 ? s->devicePixelRatio() : 1.0;
        const QRectF logical(s->geometry());
        // Only the size is scaled: 1920 by 1080 logical at ratio 2 becomes 3840 by 2160 device
        // pixels from the same corner.
        list.push_back({s, logical, QRectF(logical.topLeft(), logical.size() * ratio), ratio});
    };
    if (primary) add(primary);
    for (QScreen* s : QGuiApplication::screens())
        if (s != primary) add(s);
    return list;
}

// Only the offset from the screen's corner shrinks. On a screen at x 3840 with ratio 2, device x
// 4040 becomes 3840 + 200 / 2 = 3940, and a width of 800 becomes 400.
QRectF QtScreenPixels::toLogical(const QRectF& deviceRect) const {
    const QPointF o = device.topLeft();
    return QRectF(o + (deviceRect.topLeft() - o) / ratio, deviceRect.size() / ratio);
}

QRectF QtScreenPixels::toDevice(const QRectF& logicalRect) const {
    const QPointF o = logical.topLeft();
    return QRectF(o + (logicalRect.topLeft() - o) * ratio, logicalRect.size() * ratio);
}

void usePlatformScreens(platform::Screens* screens) { installed() = screens; }

QRectF topLeftToQt(const support::Rect& topLeft) {
    const support::Rect r = topLeft.standardized();
    const auto screens = qtScreenPixels();
    if (screens.empty()) return QRectF(r.minX(), r.minY(), r.width(), r.height());
    // Top-left global coordinates start at the primary screen's corner, wherever Qt's origin is.
    const QPointF origin = screens.front().device.topLeft();
    const QRectF device(r.minX() + origin.x(), r.minY() + origin.y(), r.width(), r.height());
    // The list is not empty here, so for finite coordinates the lookup finds a screen and the
    // pointer can be followed.
    return screenAtDevice(screens, device.center())->toLogical(device);
}

support::Rect qtToTopLeft(const QRectF& qt) {
    const auto screens = qtScreenPixels();
    if (screens.empty()) return support::Rect(qt.x(), qt.y(), qt.width(), qt.height());
    // The rectangle is still in Qt's units, so its screen is looked up by the logical rectangles,
    // before the scaling.
    const QRectF device = screenAtLogical(screens, qt.center())->toDevice(qt);
    const QPointF origin = screens.front().device.topLeft();
    return support::Rect(device.x() - origin.x(), device.y() - origin.y(), device.width(), device.height());
}

QRectF appKitToQt(const support::Rect& appKit) { return topLeftToQt(mirat::toTopLeftRect(appKit, flipFrames())); }

support::Rect qtToAppKit(const QRectF& qt) { return mirat::toAppKitRect(qtToTopLeft(qt), flipFrames()); }

double pixelRatioAt(const support::Rect& appKit) {
    const support::Rect r = mirat::toTopLeftRect(appKit, flipFrames()).standardized();
    const auto screens = qtScreenPixels();
    if (screens.empty()) return 1;
    const QPointF origin = screens.front().device.topLeft();
    // Shifts the centre by the primary screen's corner, as topLeftToQt does, so both choose the
    // same screen.
    return screenAtDevice(screens, QPointF(r.midX() + origin.x(), r.midY() + origin.y()))->ratio;
}

void prepareNativeWindow(QWidget& window) {
    // Asking for the id forces the native window into being; before that windowHandle() may be
    // null.
    window.winId();
    if (QWindow* native = window.windowHandle()) native->setBaseSize(QSize(0, 0));
}

QRect wholePixels(const QRectF& qt) {
    return QRect(static_cast<int>(std::lround(qt.x())), static_cast<int>(std::lround(qt.y())),
                 static_cast<int>(std::lround(qt.width())), static_cast<int>(std::lround(qt.height())));
}

}  // namespace velko
