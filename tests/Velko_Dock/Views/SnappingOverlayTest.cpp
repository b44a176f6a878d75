// The snapping overlay on Qt's own screens, at whatever device pixel ratio they have: it covers the
// zone's screen as Qt has it, and its shape is the zone.
#include <gtest/gtest.h>

#include <QScreen>

#include "Velko_Dock/Qt/QtScreensWorld.hpp"
#include "Velko_Dock/Views/SnappingOverlay.hpp"

namespace {

TEST(SnappingOverlayAtAnyRatio, ItCoversTheZonesScreenAndIsShapedToTheZone) {
    platform::SimDesktop sim;
    qtscreenstest::SimOnQtScreens screens(sim);
    const auto qt = qtscreenstest::qtScreens();
    const auto list = sim.screens().screens();
    ASSERT_EQ(list.size(), qt.size());
    const double inset = velko::SnappingOverlay::inset;
    for (std::size_t i = 0; i < qt.size(); ++i) {
        SCOPED_TRACE(qt[i]->name().toStdString() + " at " + std::to_string(qt[i]->devicePixelRatio()));
        const support::Rect screen = list[i].frame;
        // The left half of the screen, and its top-right quarter.
        const support::Rect left(screen.minX(), screen.minY(), screen.width() / 2, screen.height());
        const support::Rect topRight(screen.midX(), screen.midY(), screen.width() / 2, screen.height() / 2);
        velko::SnappingOverlay overlay(left, screen);
        const QRect area = qt[i]->geometry();
        EXPECT_EQ(overlay.geometry(), area);
        const QRectF half(0, 0, area.width() / 2.0, area.height());
        EXPECT_EQ(overlay.mask().boundingRect(), half.adjusted(inset, inset, -inset, -inset).toAlignedRect());
        overlay.setFrame(topRight, screen);
        const QRectF quarter(area.width() / 2.0, 0, area.width() / 2.0, area.height() / 2.0);
        EXPECT_EQ(overlay.mask().boundingRect(), quarter.adjusted(inset, inset, -inset, -inset).toAlignedRect());
    }
}

}  // namespace
