// The floating panel hands Escape to its owner and never closes itself.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>

#include "Velko_Dock/Views/FloatingPanel.hpp"

namespace {

void pressEscape(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

TEST(FloatingPanelTest, EscapeRunsTheCallbackOncePerPressAndThePanelStays) {
    velko::FloatingPanel panel(support::Rect(100, 100, 246, 182));
    auto* button = new QPushButton("Левая половина");
    panel.setContentView(button);
    panel.setLevel(velko::FloatingPanel::popUpMenuLevel);
    int escapes = 0;
    panel.onEscape = [&] { ++escapes; };
    panel.makeKeyAndOrderFront();
    ASSERT_TRUE(panel.isVisible());
    EXPECT_TRUE(panel.canBecomeKeyWindow());

    // Escape reaches the panel from the focused content as well as on the panel itself.
    pressEscape(button);
    pressEscape(&panel);
    EXPECT_EQ(escapes, 2);
    EXPECT_TRUE(panel.isVisible());

    // Other keys are not the cancel action.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_Escape, Qt::ShiftModifier);
    QApplication::sendEvent(&panel, &other);
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(&panel, &letter);
    EXPECT_EQ(escapes, 2);
    panel.close();
}

TEST(FloatingPanelTest, WithoutACallbackEscapeDoesNothing) {
    velko::FloatingPanel panel(support::Rect(0, 0, 200, 100));
    panel.orderFrontRegardless();
    pressEscape(&panel);
    EXPECT_TRUE(panel.isVisible());
    panel.cancelOperation();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_FALSE(panel.testAttribute(Qt::WA_DeleteOnClose));
    panel.close();
}

TEST(FloatingPanelTest, FramesAreInAppKitCoordinates) {
    const QRect screen = QApplication::primaryScreen()->geometry();
    velko::FloatingPanel panel(support::Rect(10, 20, 300, 120));
    // The bottom-left origin 20 points above the primary screen's bottom edge.
    EXPECT_EQ(panel.geometry(), QRect(screen.x() + 10, screen.y() + screen.height() - 20 - 120, 300, 120));
    EXPECT_EQ(panel.frame(), support::Rect(10, 20, 300, 120));
    panel.setFrameOrigin({50, 60});
    EXPECT_EQ(panel.frame(), support::Rect(50, 60, 300, 120));
}

}  // namespace
