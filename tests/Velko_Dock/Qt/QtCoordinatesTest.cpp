// The one conversion between the platform's device pixels and Qt's logical ones, on every screen Qt
// has, at whatever device pixel ratio it runs (CTest runs this again at 1.5 and 2 on two screens).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

#include "Velko_Dock/Qt/QtScreens.hpp"
#include "Velko_Dock/Qt/QtScreensWorld.hpp"

namespace {

using namespace qtscreenstest;
using support::Rect;

TEST(QtCoordinatesAtAnyRatio, EachScreenIsWhereQtHasItAndSizesShrinkByItsRatio) {
    velko::QtScreens platform;
    velko::usePlatformScreens(&platform);
    const auto qt = qtScreens();
    const auto screens = platform.screens();
    ASSERT_EQ(screens.size(), qt.size());
    for (std::size_t i = 0; i < qt.size(); ++i) {
        const QScreen* s = qt[i];
        const double r = s->devicePixelRatio();
        SCOPED_TRACE(s->name().toStdString() + " at " + std::to_string(r));
        // The platform sees the screen in device pixels.
        EXPECT_NEAR(screens[i].frame.width(), s->geometry().width() * r, 0.5);
        EXPECT_NEAR(screens[i].frame.height(), s->geometry().height() * r, 0.5);
        // Its frames come back as Qt's own screen, and go there again.
        EXPECT_EQ(velko::wholePixels(velko::appKitToQt(screens[i].frame)), s->geometry());
        EXPECT_EQ(velko::wholePixels(velko::appKitToQt(screens[i].visibleFrame)), s->availableGeometry());
        const Rect back = velko::qtToAppKit(QRectF(s->geometry()));
        EXPECT_NEAR(back.minX(), screens[i].frame.minX(), 0.5);
        EXPECT_NEAR(back.minY(), screens[i].frame.minY(), 0.5);
        EXPECT_DOUBLE_EQ(velko::pixelRatioAt(screens[i].frame), r);

        // A rectangle of 300 × 120 device pixels in the middle of the screen is that divided by the ratio
        // in Qt's pixels, and Qt puts it back where it was.
        const Rect device(screens[i].frame.midX() - 150, screens[i].frame.midY() - 60, 300, 120);
        const QRectF logical = velko::appKitToQt(device);
        EXPECT_NEAR(logical.width(), 300 / r, 1e-9);
        EXPECT_NEAR(logical.height(), 120 / r, 1e-9);
        EXPECT_NEAR(logical.center().x(), QRectF(s->geometry()).center().x(), 0.5);
        EXPECT_NEAR(logical.center().y(), QRectF(s->geometry()).center().y(), 0.5);
        const Rect again = velko::qtToAppKit(logical);
        EXPECT_NEAR(again.minX(), device.minX(), 1e-6);
        EXPECT_NEAR(again.minY(), device.minY(), 1e-6);
        EXPECT_NEAR(again.width(), 300, 1e-6);
    }
    velko::usePlatformScreens(nullptr);
}

TEST(QtCoordinatesAtAnyRatio, TheAppKitFlipMeasuresByThePlatformsPrimaryScreen) {
    // Qt's primary screen may keep a height the platform's list no longer has (a head Qt has not seen
    // change): what the tools computed on the platform's screens is turned the right way up by those.
    platform::SimDesktop sim;
    const QScreen* primary = QGuiApplication::primaryScreen();
    const double r = primary->devicePixelRatio();
    const double height = std::round(primary->geometry().height() * r) + 120;
    sim.addScreen(platform::SimScreen{"primary", Rect(0, 0, 600, height), Rect(0, 0, 600, height), 1});
    velko::usePlatformScreens(&sim.screens());
    // 60 device pixels above the bottom of a screen 120 taller than Qt's: 60 above Qt's bottom edge.
    const QRectF logical = velko::appKitToQt(Rect(30, 120 + 60, 60, 60));
    EXPECT_NEAR(logical.bottom(), primary->geometry().y() + primary->geometry().height() - 60 / r, 1e-6);
    EXPECT_NEAR(logical.left(), primary->geometry().x() + 30 / r, 1e-6);
    velko::usePlatformScreens(nullptr);
}

}  // namespace
