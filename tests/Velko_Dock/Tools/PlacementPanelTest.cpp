// The placement panel on the simulated desktop: where it opens, what each button does to the window,
// and what closes it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>

#include <vector>

#include "Velko_Dock/PlacementWorld.hpp"
#include "Velko_Dock/Qt/QtScreensWorld.hpp"
#include "Velko_Dock/Views/PlacementIcon.hpp"
#include "Velko_Dock/Views/PlacementPanelView.hpp"

namespace {

using namespace placementtest;
using mirat::WindowZone;

// Tests use the members of PlacementWorld directly: `sim` is the simulated desktop, `placement`
// holds the open panel, and `queue` runs posted work and moves time only when the test tells it
// to. Nothing happens between two lines of a test unless one of them runs or advances the queue.
class PlacementPanelTest : public ::testing::Test, public PlacementWorld {
protected:
    // Opens the panel over the focused window, as the hot key does.
    void openByHotKey() {
        placement.openForFocusedWindow();
        // Opening is finished through the queue, so a test may look at `placement.panel` only
        // after this has run.
        queue.runPending();
    }

    // Needs an open panel, since it dereferences `placement.panel`; it returns null when the
    // content is another kind of view. The button belongs to that one panel, so tests ask again
    // after each opening.
    QAbstractButton* button(WindowZone zone) {
        auto* view = dynamic_cast<velko::PlacementPanelView*>(placement.panel->contentView());
        return view ? view->button(zone) : nullptr;
    }

    // The pointer now, in AppKit coordinates of the primary 1440 × 900 screen.
    void movePointerAppKit(double x, double y) { sim.movePointer(Point{x, 900 - y}); }
};

// --- The view ---

TEST(PlacementPanelViewTest, RendersAlone246By182WithEveryZoneTitledInGridOrder) {
    int picks = 0;
    velko::PlacementPanelView view([&](WindowZone) { ++picks; });
    const QImage picture = view.grab().toImage();
    // Four columns of 52 and three gaps of 6 between two margins of 10 make 246; four rows of 36
    // with the same gaps and margins make 182.
    EXPECT_EQ(picture.size(), QSize(246, 182));
    EXPECT_EQ(picture.devicePixelRatio(), 1.0);

    // The titles are matched to the zones by position alone: `i` runs through rows() as one flat
    // list. A zone added or moved there needs the same change here.
    const char* titles[] = {"Левая половина",  "Правая половина", "Верхняя половина", "Нижняя половина",
                            "Сверху слева",    "Сверху справа",   "Снизу слева",      "Снизу справа",
                            "Левая треть",     "Средняя треть",   "Правая треть",     "Две трети слева",
                            "Две трети справа", "Весь экран",     "Почти весь экран", "По центру"};
    int i = 0;
    int previousY = -1, previousX = -1;
    for (const auto& row : velko::PlacementPanelView::rows()) {
        for (WindowZone zone : row) {
            QAbstractButton* b = view.button(zone);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->toolTip(), QString::fromUtf8(titles[i])) << i;
            EXPECT_EQ(b->accessibleName(), QString::fromUtf8(titles[i])) << i;
            EXPECT_EQ(b->size(), QSize(52, 36));
            // Row by row, left to right, 6 points apart, 10 points from the panel's edge.
            const QPoint at = b->mapTo(&view, QPoint(0, 0));
            // Every fourth button starts a row, so each row must hold four zones. The columns then
            // begin at x 10, 68, 126 and 184, the rows at y 10, 52, 94 and 136. On the first row
            // `previousY` is not used yet.
            if (i % 4 == 0) {
                EXPECT_EQ(at.x(), 10);
                EXPECT_EQ(at.y(), i == 0 ? 10 : previousY + 36 + 6);
                previousY = at.y();
            } else {
                EXPECT_EQ(at.x(), previousX + 52 + 6);
                EXPECT_EQ(at.y(), previousY);
            }
            previousX = at.x();
            ++i;
        }
    }
    EXPECT_EQ(i, 16);
    // click() calls the handler before it returns, so the count can be checked at once without an
    // event loop.
    view.button(WindowZone::center)->click();
    EXPECT_EQ(picks, 1);
}

TEST(PlacementPanelViewTest, IconsMarkTheZoneInTheMiniatureScreen) {
    struct Case {
        WindowZone zone;
        Rect blue;
    };
    // In a 44 × 28 picture a 1-point border leaves 42 × 26. Halves lose a 2-point gap: (42 − 2) /
    // 2 = 20 wide, the second starting at 1 + 20 + 2 = 23; likewise 12 high, the lower one at 15.
    // Thirds are 13 wide at 1, 16 and 30, so rounding leaves gaps of 2 and 1. The almost-maximized
    // zone is nine tenths: 37.8 becomes 38 and 23.4 becomes 23. The centre zone has a quarter's
    // size, at 1 + (42 − 20) / 2 = 12 and 1 + (26 − 12) / 2 = 8.
    const Case cases[] = {
        {WindowZone::leftHalf, Rect(1, 1, 20, 26)},      {WindowZone::rightHalf, Rect(23, 1, 20, 26)},
        {WindowZone::topHalf, Rect(1, 1, 42, 12)},       {WindowZone::bottomHalf, Rect(1, 15, 42, 12)},
        {WindowZone::topLeft, Rect(1, 1, 20, 12)},       {WindowZone::topRight, Rect(23, 1, 20, 12)},
        {WindowZone::bottomLeft, Rect(1, 15, 20, 12)},   {WindowZone::bottomRight, Rect(23, 15, 20, 12)},
        {WindowZone::leftThird, Rect(1, 1, 13, 26)},     {WindowZone::centerThird, Rect(16, 1, 13, 26)},
        {WindowZone::rightThird, Rect(30, 1, 13, 26)},   {WindowZone::leftTwoThirds, Rect(1, 1, 27, 26)},
        {WindowZone::rightTwoThirds, Rect(16, 1, 27, 26)}, {WindowZone::maximize, Rect(1, 1, 42, 26)},
        {WindowZone::almostMaximize, Rect(3, 2, 38, 23)}, {WindowZone::center, Rect(12, 8, 20, 12)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velko::PlacementIcon::zoneRect(c.zone, {44, 28}), c.blue) << c.zone.rawValue();
}

TEST(PlacementPanelViewTest, IconsDoNotMirrorRightToLeft) {
    QApplication::setLayoutDirection(Qt::RightToLeft);
    velko::PlacementIcon icon(WindowZone::leftHalf);
    const QImage picture = icon.grab().toImage();
    // The direction belongs to the whole application. It is put back before the first ASSERT,
    // which could leave the test early and hand right-to-left layout to the tests that follow.
    QApplication::setLayoutDirection(Qt::LeftToRight);
    ASSERT_EQ(picture.size(), QSize(44, 28));
    // Loose bounds accept any strong, nearly opaque blue, so a small change of shade does not
    // break the test. The two sampled points lie at mid-height, well inside the left and right
    // halves.
    auto isBlue = [](QColor c) { return c.blue() > 200 && c.red() < 80 && c.alpha() > 200; };
    EXPECT_TRUE(isBlue(picture.pixelColor(8, 14)));    // the left half is marked
    EXPECT_FALSE(isBlue(picture.pixelColor(36, 14)));  // the right half is not
}

// --- Where it opens ---

TEST_F(PlacementPanelTest, TheHotKeyCentresThePanelOverTheFocusedWindow) {
    addWindow(501, "Doc", Rect(100, 300, 800, 400));  // centre (500, 500) top-left, (500, 400) AppKit
    openByHotKey();
    ASSERT_TRUE(placement.panel);
    EXPECT_TRUE(placement.panel->isVisible());
    EXPECT_EQ(placement.panel->level(), velko::FloatingPanel::popUpMenuLevel);
    // Half the panel's size is taken from the AppKit centre: 500 − 123 = 377 and 400 − 91 = 309.
    EXPECT_EQ(placement.panel->frame(), Rect(377, 309, 246, 182));
    EXPECT_TRUE(placement.outside.has_value());
    EXPECT_FALSE(placement.watch);  // only a pointer-opened panel watches the pointer
}

TEST_F(PlacementPanelTest, ThePanelKeepsSixPointsInsideTheVisibleFrameOfTheScreenUnderThePoint) {
    addRightScreen();
    // Visible frames (AppKit): primary (0, 70, 1440, 805), right (1440, -180, 1920, 1055).
    struct Case {
        const char* what;
        bool byHotKey;
        Point point;  // top-left
        Point origin;  // AppKit
    };
    // A centred panel starts 123 left of and 91 below the point; one opened at the pointer starts
    // 10 left of it and 190 below, so its top edge is 8 under the pointer. The result is then held
    // 6 inside the visible frame. For {1430, 30}, AppKit y is 870 and the origin would be (1307,
    // 779); the limits are 1440 − 6 − 246 = 1188 and 875 − 6 − 182 = 687. For {300, 700}, 200 −
    // 190 = 10 is raised to 70 + 6 = 76.
    const Case cases[] = {
        {"centred 50 points from the left edge", true, {50, 450}, {6, 359}},
        {"centred near the top right corner", true, {1430, 30}, {1188, 687}},
        {"at the pointer", false, {400, 300}, {390, 410}},
        {"at the pointer near the bottom: lifted over the pointer", false, {300, 700}, {290, 76}},
        {"at the pointer on the second screen", false, {2000, 500}, {1990, 210}},
        {"at the pointer near the second screen's right edge", false, {3350, 500}, {3108, 210}},
        {"at the pointer near the second screen's bottom", false, {2000, 1070}, {1990, -174}},
    };
    for (const Case& c : cases) {
        // No window is needed to test the position, hence the null. Each call replaces the panel
        // of the case before, so nothing is closed in between.
        placement.show(nullptr, c.byHotKey, c.point);
        ASSERT_TRUE(placement.panel) << c.what;
        EXPECT_EQ(placement.panel->frame().origin, c.origin) << c.what;
    }
    // The panel opened at the pointer near the bottom covers the pointer.
    placement.show(nullptr, false, {300, 700});
    // The pointer's top-left y of 700 is 200 in AppKit terms, and the lifted panel spans y 76 to
    // 258.
    EXPECT_TRUE(placement.panel->frame().contains(Point{300, 200}));
}

TEST_F(PlacementPanelTest, WithoutAnyScreenThePanelEndsBelowAndLeftOfTheOrigin) {
    sim.removeScreens();
    placement.show(nullptr, true, {500, 500});
    ASSERT_TRUE(placement.panel);
    // The requested point plays no part here: the panel's top right corner ends 6 points left of
    // and below (0, 0), giving −6 − 246 = −252 and −6 − 182 = −188.
    EXPECT_EQ(placement.panel->frame().origin, (Point{-252, -188}));
}

TEST_F(PlacementPanelTest, WithoutAFocusedWindowTheHotKeyBeeps) {
    sim.setFrontmost(std::nullopt);
    openByHotKey();
    EXPECT_FALSE(placement.panel);
    EXPECT_EQ(sim.beeps(), 1);

    // An application without windows beeps too.
    sim.setFrontmost(501);
    // Application 501 is in front, but this test has given it no window. The beeps add up, so the
    // second attempt brings the count to 2.
    openByHotKey();
    EXPECT_FALSE(placement.panel);
    EXPECT_EQ(sim.beeps(), 2);
}

TEST_F(PlacementPanelTest, TheHotKeyOpensAndClosesThePanelInTurn) {
    addWindow(501, "Doc", Rect(100, 300, 800, 400));
    tools.setPlacementPanel(true);
    // Counted after the setting is turned on, so that the difference below is the panel's own
    // monitor and nothing the setting may have added.
    const std::size_t monitorsBefore = sim.monitorCount();
    tools.hotKeyPressed(20);
    queue.runPending();
    ASSERT_TRUE(placement.panel);
    EXPECT_EQ(sim.monitorCount(), monitorsBefore + 1);
    // Closing takes effect within the call: the panel and its monitor must be gone before the
    // queue runs again.
    tools.hotKeyPressed(20);
    EXPECT_FALSE(placement.panel);
    EXPECT_EQ(sim.monitorCount(), monitorsBefore);
    tools.hotKeyPressed(20);
    queue.runPending();
    EXPECT_TRUE(placement.panel);
}

// --- Choosing a zone ---

TEST_F(PlacementPanelTest, EachButtonPlacesTheFocusedWindowInItsZone) {
    // The visible frame in top-left coordinates is (0, 25, 1440, 805): its halves meet on row 428.
    const std::pair<WindowZone, Rect> cases[] = {
        {WindowZone::leftHalf, Rect(0, 25, 720, 805)},       {WindowZone::rightHalf, Rect(720, 25, 720, 805)},
        {WindowZone::topHalf, Rect(0, 25, 1440, 403)},       {WindowZone::bottomHalf, Rect(0, 428, 1440, 402)},
        {WindowZone::topLeft, Rect(0, 25, 720, 403)},        {WindowZone::topRight, Rect(720, 25, 720, 403)},
        {WindowZone::bottomLeft, Rect(0, 428, 720, 402)},    {WindowZone::bottomRight, Rect(720, 428, 720, 402)},
        {WindowZone::leftThird, Rect(0, 25, 480, 805)},      {WindowZone::centerThird, Rect(480, 25, 480, 805)},
        {WindowZone::rightThird, Rect(960, 25, 480, 805)},   {WindowZone::leftTwoThirds, Rect(0, 25, 960, 805)},
        {WindowZone::rightTwoThirds, Rect(480, 25, 960, 805)}, {WindowZone::maximize, Rect(0, 25, 1440, 805)},
        {WindowZone::almostMaximize, Rect(72, 65, 1296, 725)}, {WindowZone::center, Rect(320, 128, 800, 600)},
    };
    const auto n = addWindow(501, "Doc", Rect(100, 100, 800, 600));
    const std::size_t monitorsBefore = sim.monitorCount();
    for (const auto& [zone, expected] : cases) {
        // Every round starts from the same frame because the centre zone keeps the window's size.
        // Without this it would centre the 1296 × 725 window left by the round before.
        setFrame(n, Rect(100, 100, 800, 600));
        openByHotKey();
        ASSERT_TRUE(placement.panel) << zone.rawValue();
        button(zone)->click();
        deleteClosedWidgets();
        // Almost maximized is nine tenths of the visible frame: 1296 × 724.5, rounded to 725, at
        // 72 and 25 + 40.25, rounded to 65. Centred, the 800 × 600 window goes to (1440 − 800) / 2
        // = 320 and 25 + 102.5, rounded to 128.
        EXPECT_EQ(frameOf(n), expected) << zone.rawValue();
        EXPECT_FALSE(placement.panel) << zone.rawValue();
        EXPECT_EQ(sim.monitorCount(), monitorsBefore);
    }
}

// Nothing looks chosen when the panel opens: no button has the keyboard and every button's room
// around its picture is bare. Tab puts the keyboard on the first button, which is then ringed, the
// arrows move it through the grid, Return chooses.
TEST_F(PlacementPanelTest, NoButtonLooksChosenUntilTheKeyboardMovesToOne) {
    const auto n = addWindow(501, "Doc", Rect(100, 100, 800, 600));
    openByHotKey();
    ASSERT_TRUE(placement.panel);
    // Lets the panel's activation and focus events arrive; the focus checks below mean something
    // only in an active window.
    QApplication::processEvents();
    auto* view = dynamic_cast<velko::PlacementPanelView*>(placement.panel->contentView());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(placement.panel->isActiveWindow());

    // Pixels of the room (the 4-point padding) around each button's picture that differ from the
    // panel's fill beside the button.
    auto ringedButtons = [&] {
        // One picture serves all buttons. A 44 × 28 icon in a 52 × 36 button leaves 4 rows bare
        // above and below; the outer three of each are compared across the full width, keeping one
        // row away from the icon. Pixel offsets equal points only at a device pixel ratio of 1.
        const QImage picture = view->grab().toImage();
        std::vector<WindowZone> ringed;
        for (const auto& row : velko::PlacementPanelView::rows()) {
            for (WindowZone zone : row) {
                const QPoint at = button(zone)->mapTo(view, QPoint(0, 0));
                // Three points left of the button at mid-height: in the 6-point gap between
                // columns, or in the 10-point margin for the first column.
                const QColor fill = picture.pixelColor(at + QPoint(-3, 18));
                int differing = 0;
                for (int x = 0; x < 52; ++x)
                    for (int y : {0, 1, 2, 33, 34, 35})
                        if (picture.pixelColor(at + QPoint(x, y)) != fill) ++differing;
                if (differing > 0) ringed.push_back(zone);
            }
        }
        return ringed;
    };
    auto press = [](Qt::Key key) {
        // The target is taken once for both events, so the release reaches the widget that got the
        // press even if the press moved the focus. The next call looks the focus up afresh, which
        // is how a series of keys walks through the grid.
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(target, &up);
    };

    // The panel itself has the focus, so the first Tab has a receiver although no button is
    // selected.
    EXPECT_EQ(QApplication::focusWidget(), placement.panel.get());
    for (const auto& row : velko::PlacementPanelView::rows())
        for (WindowZone zone : row) EXPECT_FALSE(button(zone)->hasFocus()) << zone.rawValue();
    EXPECT_EQ(ringedButtons(), std::vector<WindowZone>{});

    press(Qt::Key_Tab);
    EXPECT_TRUE(button(WindowZone::leftHalf)->hasFocus());
    EXPECT_EQ(ringedButtons(), std::vector<WindowZone>{WindowZone::leftHalf});
    // Down three rows, right two columns; at the grid's edge the keyboard stays.
    for (Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Right, Qt::Key_Right})
        press(key);
    // Three presses of Down reach the last row and the fourth changes nothing. That row holds the
    // right two thirds, maximize, almost maximize and centre, so two presses of Right end on the
    // third.
    EXPECT_TRUE(button(WindowZone::almostMaximize)->hasFocus());
    EXPECT_EQ(ringedButtons(), std::vector<WindowZone>{WindowZone::almostMaximize});
    press(Qt::Key_Return);
    deleteClosedWidgets();
    EXPECT_FALSE(placement.panel);
    EXPECT_EQ(frameOf(n), Rect(72, 65, 1296, 725));
}

TEST_F(PlacementPanelTest, CentringAWindowLargerThanTheScreenShrinksItToTheVisibleFrame) {
    const auto n = addWindow(501, "Big", Rect(0, 0, 1600, 600));
    openByHotKey();
    button(WindowZone::center)->click();
    // Only the width is too large: 1600 is cut to 1440 and fills the frame from x 0. The height of
    // 600 fits in 805 and is kept, centred at 25 + 102.5, rounded to 128.
    EXPECT_EQ(frameOf(n), Rect(0, 128, 1440, 600));
}

TEST_F(PlacementPanelTest, TheZoneIsOnTheScreenUnderTheWindowNotWhereThePanelWasShown) {
    addRightScreen();
    const auto n = addWindow(501, "Doc", Rect(2000, 300, 800, 600));
    // Opened at a pointer on the primary screen.
    placement.show(element(n), false, {700, 10});
    button(WindowZone::leftHalf)->click();
    // The second screen's visible frame is (1440, 25, 1920, 1055) from the top left, and half its
    // width is 960. The primary screen would have given (0, 25, 720, 805).
    EXPECT_EQ(frameOf(n), Rect(1440, 25, 960, 1055));
}

TEST_F(PlacementPanelTest, AWindowThatIsGoneWhenAZoneIsChosenStaysAndThePanelCloses) {
    const auto n = addWindow(501, "Doc", Rect(100, 100, 800, 600));
    openByHotKey();
    // The application ends after the panel has taken its window and before the choice, so the
    // click acts on a window that no longer exists. It must write no frame and still close the
    // panel.
    sim.terminateApplication(501);
    button(WindowZone::maximize)->click();
    EXPECT_FALSE(placement.panel);
    EXPECT_TRUE(sim.writes().empty());
    EXPECT_FALSE(sim.window(n).has_value());
}

// --- Closing ---

TEST_F(PlacementPanelTest, AClickInAnotherApplicationOrEscapeClosesThePanelAClickOnItDoesNot) {
    addWindow(501, "Doc", Rect(100, 300, 800, 400));
    for (EventType click : {EventType::leftMouseDown, EventType::rightMouseDown}) {
        openByHotKey();
        sim.postEvent(click, /*toOwnApplication=*/true);
        EXPECT_TRUE(placement.panel);
        // Without the flag the event goes to another application. Both kinds of click are tried on
        // the same open panel, so the first one must have left it open.
        sim.postEvent(click);
        EXPECT_FALSE(placement.panel);
    }
    openByHotKey();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Escape is delivered to the panel as a Qt key event, not through the simulated desktop's
    // event monitors.
    QApplication::sendEvent(placement.panel.get(), &escape);
    EXPECT_FALSE(placement.panel);
    EXPECT_EQ(sim.monitorCount(), 0u);
}

TEST_F(PlacementPanelTest, ShowingAgainReplacesThePanel) {
    placement.show(nullptr, false, {400, 300});
    // Kept for comparing addresses and not followed, as the next show() replaces the panel.
    const velko::FloatingPanel* first = placement.panel.get();
    placement.show(nullptr, true, {800, 300});
    EXPECT_NE(placement.panel.get(), first);
    // One monitor, not two: the first panel's has to go with it. Its pointer watch and scheduled
    // check must go as well, since the second panel is opened as if by the hot key.
    EXPECT_EQ(sim.monitorCount(), 1u);
    EXPECT_FALSE(placement.watch);
    EXPECT_EQ(queue.scheduledCount(), 0u);
}

TEST_F(PlacementPanelTest, APointerOpenedPanelClosesOnceThePointerLeavesItsArea) {
    // Opened at (400, 300) top-left = (400, 600) AppKit: the panel is (390, 410, 246, 182), the anchor
    // (384, 584, 32, 32); the allowed area is their union grown by 24: x 360 … 660, y 386 … 640.
    sim.movePointer(Point{400, 300});
    // The pointer is put at the opening point first, so the watch starts with it inside the
    // allowed area.
    placement.show(nullptr, false, {400, 300});
    ASSERT_TRUE(placement.watch);

    movePointerAppKit(500, 500);  // into the panel
    queue.advance(0.2);
    EXPECT_TRUE(placement.panel);
    // 636 is the panel's right edge, 390 + 246; 659 is still within the limit of 660. Each 0.2 s
    // step gives the watch time for a check at the new position.
    movePointerAppKit(636 + 23, 500);  // 23 points right of the panel
    queue.advance(0.2);
    EXPECT_TRUE(placement.panel);
    movePointerAppKit(500, 410 - 23);  // 23 points below it
    queue.advance(0.2);
    EXPECT_TRUE(placement.panel);
    // 616 is the top of the anchor, 584 + 32. This point is above the panel, whose top is 592, and
    // is allowed because the anchor extends the area.
    movePointerAppKit(400, 616 + 23);  // back over the opening point, 23 points above the anchor
    queue.advance(0.2);
    EXPECT_TRUE(placement.panel);

    movePointerAppKit(636 + 25, 500);  // 25 points right of it: closed within 0.2 s
    // The four steps above end at 0.8 s, so a check every 0.2 s is next due at 1.0 s. At 0.99 s
    // the panel is still open; at 1.01 s it has closed.
    queue.advance(0.19);
    EXPECT_TRUE(placement.panel);
    queue.advance(0.02);
    EXPECT_FALSE(placement.panel);
    EXPECT_FALSE(placement.watch);
    EXPECT_EQ(queue.scheduledCount(), 0u);
    EXPECT_EQ(sim.monitorCount(), 0u);
}

TEST_F(PlacementPanelTest, APanelOpenedByTheHotKeyIgnoresWhereThePointerGoes) {
    addWindow(501, "Doc", Rect(100, 300, 800, 400));
    openByHotKey();
    sim.movePointer(Point{1400, 880});
    // Long enough for 25 of the checks a pointer-opened panel would get, with the pointer far
    // outside the panel.
    queue.advance(5);
    EXPECT_TRUE(placement.panel);
}

// On Qt's own screens at whatever device pixel ratio they have: centred on the window, or 6 of Qt's
// points inside the visible frame, at the view's size.
class PlacementPanelAtAnyRatio : public PlacementPanelTest {
protected:
    // Built after the base class that provides `sim` and destroyed before it, so the reference
    // stays valid throughout.
    qtscreenstest::SimOnQtScreens screens{sim};
};

TEST_F(PlacementPanelAtAnyRatio, ThePanelIsCentredOnTheWindowOrSixPointsInsideInQtsPixels) {
    for (QScreen* s : qtscreenstest::qtScreens()) {
        SCOPED_TRACE(s->name().toStdString() + " at " + std::to_string(s->devicePixelRatio()));
        const QRect available = s->availableGeometry();
        // Opened by the hot key over a window in the middle of the screen.
        const support::Point middle = qtscreenstest::topLeftDevicePoint(QPointF(available.center()), s);
        placement.show(nullptr, true, middle);
        ASSERT_TRUE(placement.panel);
        QRect panel = placement.panel->geometry();
        EXPECT_EQ(panel.size(), QSize(246, 182));
        // One point of tolerance covers rounding: QRect::center() gives whole numbers, and the
        // position passes through device pixels and back.
        EXPECT_NEAR(QRectF(panel).center().x(), QRectF(available).center().x(), 1);
        EXPECT_NEAR(QRectF(panel).center().y(), QRectF(available).center().y(), 1);
        EXPECT_EQ(qtscreenstest::screenOf(*placement.panel), s);

        // Opened at a pointer near the bottom-left corner: pushed 6 points inside.
        const QPointF corner(available.left() + 2, available.bottom() - 2);
        placement.show(nullptr, false, qtscreenstest::topLeftDevicePoint(corner, s));
        ASSERT_TRUE(placement.panel);
        panel = placement.panel->geometry();
        EXPECT_NEAR(panel.left(), available.left() + 6, 1);
        // The edge is computed as top plus height because QRect::bottom() is one less than that.
        // The pointer is 2 points from both edges, so the panel would start 8 points left of the
        // screen's available area before it is pushed in.
        EXPECT_NEAR(panel.top() + panel.height(), available.top() + available.height() - 6, 1);
        placement.close();
        deleteClosedWidgets();
    }
}

}  // namespace
