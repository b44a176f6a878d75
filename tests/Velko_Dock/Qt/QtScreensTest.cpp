// Qt's screens in the platform's terms.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "Velko_Dock/Qt/QtScreens.hpp"

namespace {

TEST(QtScreensTest, ThePrimaryScreenStartsAtTheAppKitOriginInDevicePixels) {
    velko::QtScreens screens;
    auto list = screens.screens();
    ASSERT_FALSE(list.empty());
    const QScreen* primary = QGuiApplication::primaryScreen();
    const double r = primary->devicePixelRatio();
    // Rounded because a fractional ratio can leave part of a pixel: 801 logical pixels at 1.5 are
    // 1201.5, expected as 1202.
    EXPECT_EQ(list[0].frame, support::Rect(0, 0, std::round(primary->geometry().width() * r),
                                           std::round(primary->geometry().height() * r)));
    // With no window set up here, the main screen is expected to be the first listed.
    EXPECT_EQ(screens.mainScreen()->id, list[0].id);
}

}  // namespace
