#pragma once
// The tests of the application's own windows on whatever screens Qt's offscreen platform has: one of
// 800 × 600 at a device pixel ratio of 1 by default, two at 1.5 or 2 when CTest gives it a
// configuration file (tests/Velko_Dock/Qt/screens-dpi*.json). The platform sees them in device pixels
// (a simulated desktop given the same screens), and the expectations are written in Qt's own terms:
// its screens' geometry in logical pixels, and the rule by which it puts a logical rectangle on the
// device (a screen keeps its device corner and divides the distances inside it by its ratio).
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <string>
#include <vector>

#include "Velko_Dock/Qt/QtCoordinates.hpp"
#include "sim/DesktopSim.hpp"

namespace qtscreenstest {

// Qt's screens, the primary one first.
inline std::vector<QScreen*> qtScreens() {
    std::vector<QScreen*> list{QGuiApplication::primaryScreen()};
    for (QScreen* s : QGuiApplication::screens())
        if (s != list.front()) list.push_back(s);
    return list;
}

// Where Qt puts a rectangle of its own on `screen`, in device pixels of the root window.
inline QRectF onDevice(const QRectF& logical, const QScreen* screen) {
    const QPointF o = screen->geometry().topLeft();
    const double r = screen->devicePixelRatio();
    return QRectF(o + (logical.topLeft() - o) * r, logical.size() * r);
}

// The screen whose geometry holds the centre of a window's geometry, as Qt places it.
inline QScreen* screenOf(const QWidget& window) {
    for (QScreen* s : qtScreens())
        if (s->geometry().contains(window.geometry().center())) return s;
    return nullptr;
}

// A point in device-pixel top-left global coordinates (origin at the primary screen's corner) from
// one of Qt's on `screen`.
inline support::Point topLeftDevicePoint(QPointF logical, const QScreen* screen) {
    const QRectF device = onDevice(QRectF(logical, QSizeF(0, 0)), screen);
    const QPointF origin = QGuiApplication::primaryScreen()->geometry().topLeft();
    return support::Point{device.x() - origin.x(), device.y() - origin.y()};
}

// Qt's screens as the simulated desktop's (replacing its own), in device pixels, and as the screens the
// application's windows are placed by, while it lives.
class SimOnQtScreens {
public:
    explicit SimOnQtScreens(platform::SimDesktop& sim) {
        sim.removeScreens();
        const QScreen* primary = QGuiApplication::primaryScreen();
        const QPointF origin = primary->geometry().topLeft();
        const double height = std::round(primary->geometry().height() * primary->devicePixelRatio());
        // AppKit coordinates: y upward from the primary screen's bottom edge.
        auto appKit = [&](const QRectF& logical, const QScreen* screen) {
            const QRectF d = onDevice(logical, screen);
            const double x = std::round(d.x() - origin.x()), y = std::round(d.y() - origin.y());
            const double w = std::round(d.width()), h = std::round(d.height());
            return support::Rect(x, height - (y + h), w, h);
        };
        for (const QScreen* s : qtScreens())
            sim.addScreen(platform::SimScreen{s->name().toStdString(), appKit(s->geometry(), s),
                                              appKit(s->availableGeometry(), s), 1});
        velko::usePlatformScreens(&sim.screens());
    }
    ~SimOnQtScreens() { velko::usePlatformScreens(nullptr); }
    SimOnQtScreens(const SimOnQtScreens&) = delete;
    SimOnQtScreens& operator=(const SimOnQtScreens&) = delete;
};

}  // namespace qtscreenstest
