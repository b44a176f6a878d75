// Qt's screens in the platform's terms.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "Velko_Dock/Qt/QtScreens.hpp"

namespace {

TEST(QtScreensTest, ThePrimaryScreenStartsAtTheAppKitOrigin) {
    velko::QtScreens screens;
    auto list = screens.screens();
    ASSERT_FALSE(list.empty());
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(list[0].frame, support::Rect(0, 0, primary.width(), primary.height()));
    EXPECT_EQ(screens.mainScreen()->id, list[0].id);

    // A rectangle goes to Qt's coordinates and back unchanged.
    const support::Rect r(12, 34, 56, 78);
    EXPECT_EQ(velko::qtToAppKit(velko::appKitToQt(r)), r);
    EXPECT_EQ(velko::appKitToQt(support::Rect(0, 0, 10, 10)),
              QRectF(primary.x(), primary.y() + primary.height() - 10, 10, 10));
}

}  // namespace
