// Edge snapping on the simulated desktop: a window dragged by its title bar to an edge or corner shows
// the zone's overlay and lands in the zone 0.05 s after the release.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "Velko_Dock/PlacementWorld.hpp"
#include "Velko_Dock/Qt/QtScreensWorld.hpp"
#include "Velko_Dock/Tools/WindowSnapping.hpp"

namespace {

using namespace placementtest;
using mirat::WindowZone;

class SnappingTest : public ::testing::Test, public PlacementWorld {
protected:
    SnappingTest() { tools.setSnapping(true); }

    // The user presses at `p`; the lookup of the window under the pointer comes back.
    void press(Point p) {
        sim.movePointer(p);
        sim.postEvent(EventType::leftMouseDown);
        queue.runPending();
    }
    // The application moves the window, then a drag event arrives with the pointer at `p`, a little
    // later than the previous one.
    void drag(Point p, std::optional<Rect> windowFrame = std::nullopt) {
        queue.advance(0.06);
        if (windowFrame) setFrame(window, *windowFrame);
        sim.movePointer(p);
        sim.postEvent(EventType::leftMouseDragged);
    }
    void release() { sim.postEvent(EventType::leftMouseUp); }

    // The overlay's frame in AppKit coordinates, or nothing while none is shown.
    std::optional<Rect> overlay() {
        if (!snapping.overlay || !snapping.overlay->isVisible()) return std::nullopt;
        return snapping.overlay->frame();
    }

    velko::WindowSnapping snapping{services, tools};
    velko::WindowSnapping::Scope snappingScope{snapping};
    platform::WindowNumber window = addWindow(501, "Doc", Rect(300, 200, 600, 400));
};

TEST_F(SnappingTest, DraggingToEachEdgeAndCornerShowsItsZoneAndPlacesTheWindowOnRelease) {
    struct Case {
        Point pointer;  // top-left
        WindowZone zone;
        Rect overlay;  // AppKit
        Rect placed;   // top-left
    };
    // Visible frame (0, 25, 1440, 805) top-left = (0, 70, 1440, 805) AppKit. Its halves of 805 rows meet at
    // row 428 (25 + 402.5, rounded): 403 rows above, 402 below.
    const Case cases[] = {
        {{0, 450}, WindowZone::leftHalf, Rect(0, 70, 720, 805), Rect(0, 25, 720, 805)},
        {{1439, 450}, WindowZone::rightHalf, Rect(720, 70, 720, 805), Rect(720, 25, 720, 805)},
        {{700, 0}, WindowZone::maximize, Rect(0, 70, 1440, 805), Rect(0, 25, 1440, 805)},
        {{0, 30}, WindowZone::topLeft, Rect(0, 472, 720, 403), Rect(0, 25, 720, 403)},
        {{1439, 30}, WindowZone::topRight, Rect(720, 472, 720, 403), Rect(720, 25, 720, 403)},
        {{0, 899}, WindowZone::bottomLeft, Rect(0, 70, 720, 402), Rect(0, 428, 720, 402)},
        {{1439, 899}, WindowZone::bottomRight, Rect(720, 70, 720, 402), Rect(720, 428, 720, 402)},
    };
    for (const Case& c : cases) {
        setFrame(window, Rect(300, 200, 600, 400));
        press({500, 210});                                // in the title bar
        drag({520, 215}, Rect(320, 205, 600, 400));      // the window follows: now a move
        EXPECT_FALSE(overlay()) << c.zone.rawValue();
        drag(c.pointer, Rect(c.pointer.x - 200, c.pointer.y - 10, 600, 400));
        EXPECT_EQ(snapping.zone, std::optional<WindowZone>(c.zone));
        EXPECT_EQ(overlay(), std::optional<Rect>(c.overlay)) << c.zone.rawValue();

        const Rect dropped = frameOf(window);
        release();
        EXPECT_FALSE(overlay());
        queue.advance(0.049);
        EXPECT_EQ(frameOf(window), dropped) << c.zone.rawValue();
        queue.advance(0.002);
        EXPECT_EQ(frameOf(window), c.placed) << c.zone.rawValue();
    }
}

TEST_F(SnappingTest, OneOverlayFollowsTheZonesOfEveryDragAndIsHiddenBetweenThem) {
    // Visible frame (0, 25, 1440, 805) top-left = (0, 70, 1440, 805) AppKit.
    const struct {
        Point pointer;
        std::optional<Rect> overlay;  // AppKit
    } wander[] = {
        {{0, 450}, Rect(0, 70, 720, 805)},    // left half
        {{0, 30}, Rect(0, 472, 720, 403)},    // top-left quarter
        {{0, 450}, Rect(0, 70, 720, 805)},    // left half again
        {{700, 450}, std::nullopt},           // the middle: no zone
        {{0, 899}, Rect(0, 70, 720, 402)},    // bottom-left quarter
    };
    int destroyed = 0;
    const velko::SnappingOverlay* shown = nullptr;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        setFrame(window, Rect(300, 200, 600, 400));
        press({500, 210});
        drag({520, 215}, Rect(320, 205, 600, 400));
        for (const auto& step : wander) {
            drag(step.pointer, Rect(step.pointer.x - 200, step.pointer.y - 10, 600, 400));
            EXPECT_EQ(overlay(), step.overlay);
            if (snapping.overlay && !shown) {
                shown = snapping.overlay.get();
                QObject::connect(shown, &QObject::destroyed, [&destroyed] { ++destroyed; });
            }
        }
        release();
        EXPECT_FALSE(overlay());
        queue.advance(1);
    }
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(snapping.overlay.get(), shown);
}

// The overlay's window, the size of a screen, goes with its image a short while after a drag, and a zone
// that shows meanwhile keeps it; a later drag makes one anew. A drag under way keeps it however long it lasts.
TEST_F(SnappingTest, TheOverlaysWindowGoesAShortWhileAfterTheDrag) {
    auto dragToTheLeftEdge = [&] {
        setFrame(window, Rect(300, 200, 600, 400));
        press({500, 210});
        drag({520, 215}, Rect(320, 205, 600, 400));
        drag({0, 450}, Rect(-200, 440, 600, 400));
        ASSERT_TRUE(overlay());
    };
    dragToTheLeftEdge();
    const velko::SnappingOverlay* first = snapping.overlay.get();
    release();
    queue.advance(velko::WindowSnapping::overlayLinger - 0.1);
    EXPECT_EQ(snapping.overlay.get(), first);
    dragToTheLeftEdge();
    EXPECT_EQ(snapping.overlay.get(), first) << "not kept for a drag soon after";
    // Away from the edges for longer than that, within the drag.
    drag({700, 450}, Rect(500, 440, 600, 400));
    EXPECT_FALSE(overlay());
    queue.advance(velko::WindowSnapping::overlayLinger + 1);
    EXPECT_EQ(snapping.overlay.get(), first) << "dropped during the drag";
    release();
    queue.advance(velko::WindowSnapping::overlayLinger + 0.1);
    EXPECT_EQ(snapping.overlay, nullptr);
    dragToTheLeftEdge();
    EXPECT_NE(snapping.overlay, nullptr);
}

TEST_F(SnappingTest, APlainMoveOrADropInTheMiddleOfTheBottomEdgeLeavesTheWindowWhereItWasDropped) {
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({700, 450}, Rect(500, 440, 600, 400));  // the middle of the screen
    EXPECT_FALSE(overlay());
    drag({0, 450}, Rect(-200, 440, 600, 400));  // the left edge
    EXPECT_TRUE(overlay());
    drag({700, 899}, Rect(500, 889, 600, 400));  // the middle of the bottom edge selects nothing
    EXPECT_FALSE(overlay());
    EXPECT_FALSE(snapping.zone);
    release();
    queue.advance(1);
    EXPECT_EQ(frameOf(window), Rect(500, 889, 600, 400));
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(SnappingTest, APressLowerThanSixtyPointsBelowTheTopNeverArms) {
    press({500, 270});  // 70 points below the top, in the content
    EXPECT_FALSE(snapping.window);
    drag({520, 275}, Rect(320, 205, 600, 400));
    drag({0, 450}, Rect(-200, 440, 600, 400));
    EXPECT_FALSE(overlay());

    setFrame(window, Rect(300, 200, 600, 400));
    press({500, 260});  // 60 points below: still the window's top part
    EXPECT_TRUE(snapping.window);
    EXPECT_EQ(snapping.startFrame, std::optional<Rect>(Rect(300, 200, 600, 400)));
}

TEST_F(SnappingTest, AResizeNeverShowsAnOverlayEvenWhenTheOriginMoves) {
    press({500, 201});                           // on the top edge
    drag({500, 150}, Rect(300, 150, 600, 450));  // the top edge goes up, the height grows
    drag({700, 0}, Rect(300, 0, 600, 600));
    drag({0, 30}, Rect(300, 0, 600, 600));
    EXPECT_FALSE(snapping.moving);
    EXPECT_FALSE(overlay());
    release();
    queue.advance(1);
    EXPECT_EQ(frameOf(window), Rect(300, 0, 600, 600));
}

TEST_F(SnappingTest, TheFrameIsReadAtMostEveryFiftyMillisecondsAndTheMoveShowsItsZoneAtOnce) {
    press({500, 210});
    sim.postEvent(EventType::leftMouseDragged);  // read: not moved yet
    setFrame(window, Rect(-200, 440, 600, 400));
    sim.movePointer(Point{0, 450});
    sim.postEvent(EventType::leftMouseDragged);  // too soon to read again
    sim.postEvent(EventType::leftMouseDragged);
    EXPECT_FALSE(snapping.moving);
    EXPECT_FALSE(overlay());
    queue.advance(0.051);
    sim.postEvent(EventType::leftMouseDragged);  // read: moved, now a move, with the zone under the pointer
    EXPECT_TRUE(snapping.moving);
    EXPECT_EQ(overlay(), std::optional<Rect>(Rect(0, 70, 720, 805)));
}

// The pointer reaches the edge in a few events too close together for the frame to be read again, then
// rests: no drag event comes, and the check finds the move and the zone.
TEST_F(SnappingTest, AFlickToTheEdgeThenAPointerAtRestShowsTheZoneAtTheNextCheck) {
    press({500, 210});
    sim.movePointer(Point{300, 300});
    sim.postEvent(EventType::leftMouseDragged);  // read: the window manager has not moved it yet
    setFrame(window, Rect(-200, 440, 600, 400));
    sim.movePointer(Point{0, 450});
    sim.postEvent(EventType::leftMouseDragged);
    EXPECT_FALSE(overlay());
    queue.advance(velko::WindowSnapping::dragCheckInterval);
    EXPECT_EQ(overlay(), std::optional<Rect>(Rect(0, 70, 720, 805)));
    release();
    queue.advance(0.06);
    EXPECT_EQ(frameOf(window), Rect(0, 25, 720, 805));
}

// The news of the window's moves comes through the main queue: a release before it still learns the
// move and places the window in the zone under the pointer.
TEST_F(SnappingTest, AReleaseBeforeTheNewsOfTheMoveStillPlacesTheWindow) {
    press({500, 210});
    setFrame(window, Rect(-200, 440, 600, 400));
    sim.movePointer(Point{0, 450});
    sim.postEvent(EventType::leftMouseDragged);
    release();
    queue.advance(1);
    EXPECT_EQ(frameOf(window), Rect(0, 25, 720, 805));
}

// Where the buttons cannot be read, a check cannot tell a drag from a click whose release came before the
// lookup: it never starts a move or shows a zone by itself.
TEST_F(SnappingTest, WhereTheButtonsCannotBeReadTheChecksShowNoZoneOfTheirOwn) {
    press({500, 210});
    sim.setPressedMouseButtons(std::nullopt);
    setFrame(window, Rect(-200, 440, 600, 400));  // moved by other means, the pointer at the edge
    sim.movePointer(Point{0, 450});
    queue.advance(1);
    EXPECT_FALSE(snapping.moving);
    EXPECT_FALSE(overlay());
}

// The window manager ends its move (Escape) and puts the window back while the button is still held.
TEST_F(SnappingTest, AMoveTheWindowManagerCancelsEndsTheDragAndTheReleasePlacesNothing) {
    const Rect start(300, 200, 600, 400);
    const struct {
        const char* when;
        std::function<void()> later;
    } cases[] = {
        {"at the next drag event",
         [&] {
             queue.advance(0.06);
             sim.movePointer(Point{0, 451});
             sim.postEvent(EventType::leftMouseDragged);
         }},
        {"at the next check, with the pointer at rest",
         [&] { queue.advance(velko::WindowSnapping::dragCheckInterval); }},
        {"within a frame of the window's return, with no event at all",
         [&] { queue.advance(velko::WindowSnapping::observedReadInterval); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        setFrame(window, start);
        press({500, 210});
        drag({520, 215}, Rect(320, 205, 600, 400));
        drag({0, 450}, Rect(-200, 440, 600, 400));
        ASSERT_TRUE(overlay());
        setFrame(window, start);
        c.later();
        EXPECT_FALSE(overlay());
        EXPECT_FALSE(snapping.zone);
        // The rest of the drag is no move: the window manager no longer moves the window.
        drag({0, 460});
        queue.advance(velko::WindowSnapping::dragCheckInterval);
        EXPECT_FALSE(overlay());
        release();
        queue.advance(1);
        EXPECT_EQ(frameOf(window), start);
        EXPECT_TRUE(sim.writes().empty());
    }
}

// Escape, then the release before the news of the window's return has been taken in: the release looks
// at the window once more.
TEST_F(SnappingTest, AReleaseRightAfterTheWindowManagerCancelledTheMovePlacesNothing) {
    const Rect start(300, 200, 600, 400);
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({0, 450}, Rect(-200, 440, 600, 400));
    ASSERT_TRUE(overlay());
    setFrame(window, start);
    release();
    EXPECT_FALSE(overlay());
    queue.advance(1);
    EXPECT_EQ(frameOf(window), start);
    EXPECT_TRUE(sim.writes().empty());
}

// Escape ends the window manager's move; one that answers late puts the window back only after the
// release, or not before the placement is due.
TEST_F(SnappingTest, EscapeDuringAMoveEndsTheDragBeforeTheWindowManagerPutsTheWindowBack) {
    const Rect start(300, 200, 600, 400);
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({0, 450}, Rect(-200, 440, 600, 400));
    ASSERT_TRUE(overlay());
    sim.postKeyDown(0);  // another key: nothing
    EXPECT_TRUE(overlay());
    sim.postKeyDown(platform::escapeKeyCode);
    EXPECT_FALSE(overlay());
    EXPECT_FALSE(snapping.window);
    release();
    queue.advance(0.02);
    setFrame(window, start);
    queue.advance(1);
    EXPECT_EQ(frameOf(window), start);
    EXPECT_TRUE(sim.writes().empty());
}

// The Escape press never told: the window manager puts the window back between the release and the
// placement.
TEST_F(SnappingTest, ThePlacementSkipsAWindowFoundBackAtItsStartWithThePointerElsewhere) {
    const Rect start(300, 200, 600, 400);
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({0, 450}, Rect(-200, 440, 600, 400));
    release();
    queue.advance(0.03);
    setFrame(window, start);
    queue.advance(1);
    EXPECT_EQ(frameOf(window), start);
    EXPECT_TRUE(sim.writes().empty());
}

// A window manager switches desktops while the window is held at a side edge (fluxbox's workspace
// warping, openbox's edge warp, xfwm4's wrap) and puts the pointer at the opposite edge: the drag ends,
// with the zone it showed, and the release places nothing on either desktop. So it does when the desktop
// changes with the pointer at rest in a zone.
TEST_F(SnappingTest, ADragDuringWhichTheDesktopChangesPlacesNothing) {
    const struct {
        const char* how;
        bool dragsOn;
        std::function<void()> afterTheSwitch;
    } cases[] = {
        {"the pointer warped to the opposite edge", true, [&] { drag({0, 450}, Rect(-200, 440, 600, 400)); }},
        {"the pointer at rest", true, [&] { queue.advance(velko::WindowSnapping::dragCheckInterval); }},
        {"released at once", false, [] {}},
    };
    // The window manager takes the dragged window along to the other desktop.
    window = addWindow(501, "Carried", Rect(300, 200, 600, 400), [](platform::SimWindow& w) { w.spaces = {1, 2}; });
    sim.orderWindows({window});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        sim.setActiveSpace(1);
        setFrame(window, Rect(300, 200, 600, 400));
        press({500, 210});
        drag({520, 215}, Rect(320, 205, 600, 400));
        drag({1439, 450}, Rect(1239, 440, 600, 400));
        ASSERT_EQ(snapping.zone, std::optional<WindowZone>(WindowZone::rightHalf));
        sim.setActiveSpace(2);
        c.afterTheSwitch();
        if (c.dragsOn) {
            EXPECT_FALSE(overlay());
            EXPECT_FALSE(snapping.zone);
            // Dragged back over the edge it started at: still nothing.
            drag({1439, 450}, Rect(1239, 440, 600, 400));
            EXPECT_FALSE(overlay());
        }
        release();
        EXPECT_FALSE(overlay());
        queue.advance(1);
        EXPECT_TRUE(sim.writes().empty());
    }
}

// On a loaded machine the window under the pointer is found late, after the window manager has already
// switched desktops at the edge the window was dragged to: the press's desktop is the one of the press, and
// that drag places nothing either.
TEST_F(SnappingTest, ThePressesDesktopIsTheOneWhenThePressCameNotWhenItsWindowWasFound) {
    struct Held final : velko::Background {
        std::vector<Work> work;
        void run(Work w) override { work.push_back(std::move(w)); }
    } held;
    // This drag is followed by a snapping of its own, whose lookups wait for the test.
    for (platform::MonitorToken token : snapping.monitors) sim.desktop().events.removeMonitor(token);
    snapping.monitors.clear();
    velko::ToolServices slow{services.desktop, queue, held, hotKeyHandler};
    velko::WindowSnapping late(slow, tools);
    late.start();
    window = addWindow(501, "Carried", Rect(300, 200, 600, 400), [](platform::SimWindow& w) { w.spaces = {1, 2}; });
    sim.orderWindows({window});
    sim.setActiveSpace(1);
    press({500, 210});
    // The window manager switched desktops while the lookup waited.
    sim.setActiveSpace(2);
    for (auto& w : std::exchange(held.work, {})) w();
    queue.runPending();
    ASSERT_TRUE(late.window);
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({1439, 450}, Rect(1239, 440, 600, 400));
    EXPECT_FALSE(late.zone);
    release();
    queue.advance(1);
    for (auto& w : std::exchange(held.work, {})) w();
    EXPECT_TRUE(sim.writes().empty());
}

// Closed while dragged: its zone goes within a frame, not at the next check.
TEST_F(SnappingTest, AWindowClosedDuringTheDragEndsItAtOnce) {
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({0, 450}, Rect(-200, 440, 600, 400));
    ASSERT_TRUE(overlay());
    queue.runPending();
    sim.terminateApplication(501);
    queue.advance(velko::WindowSnapping::observedReadInterval);
    EXPECT_FALSE(overlay());
    EXPECT_FALSE(snapping.window);
}

// The screen under a zone moves or gets a dock while the zone shows: the overlay follows at the next look
// (a check, with the pointer at rest); a screen gone by the placement places nothing.
TEST_F(SnappingTest, TheOverlayFollowsItsScreenAsItChangesAndAScreenGoneBeforeThePlacementPlacesNothing) {
    const Rect dropped(-200, 440, 600, 400);
    const struct {
        const char* change;
        platform::SimScreen screen;  // the primary, as it becomes
        Rect overlay;                // AppKit
    } cases[] = {
        {"a dock on the left", {"primary", Rect(0, 0, 1440, 900), Rect(80, 70, 1360, 805), 1}, Rect(80, 70, 680, 805)},
        {"a lower resolution", {"primary", Rect(0, 0, 1280, 800), Rect(0, 70, 1280, 705), 1}, Rect(0, 70, 640, 705)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        sim.removeScreens();
        sim.addScreen(platform::SimScreen{"primary", Rect(0, 0, 1440, 900), Rect(0, 70, 1440, 805), 1});
        setFrame(window, Rect(300, 200, 600, 400));
        press({500, 210});
        drag({520, 215}, Rect(320, 205, 600, 400));
        drag({0, 450}, dropped);
        ASSERT_EQ(overlay(), std::optional<Rect>(Rect(0, 70, 720, 805)));
        sim.removeScreens();
        sim.addScreen(c.screen);
        queue.advance(velko::WindowSnapping::dragCheckInterval);
        EXPECT_EQ(overlay(), std::optional<Rect>(c.overlay));
        release();
        queue.advance(0.06);
        EXPECT_NE(frameOf(window), dropped);
    }

    // The screen is taken away (another comes) between the release and the placement.
    sim.removeScreens();
    sim.addScreen(platform::SimScreen{"primary", Rect(0, 0, 1440, 900), Rect(0, 70, 1440, 805), 1});
    setFrame(window, Rect(300, 200, 600, 400));
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({0, 450}, dropped);
    ASSERT_TRUE(overlay());
    release();
    sim.removeScreens();
    sim.addScreen(platform::SimScreen{"other", Rect(0, 0, 1920, 1080), Rect(0, 0, 1920, 1055), 1});
    queue.advance(1);
    EXPECT_EQ(frameOf(window), dropped);
    EXPECT_TRUE(sim.writes().empty());
}

// A maximized window pushed straight up is given its former size under the pointer and cannot go higher:
// that one restored frame is the move. The same change of size from a corner resize is not.
TEST_F(SnappingTest, AMaximizedWindowRestoredUnderThePointerIsMovedAtOnce) {
    const Rect maximized(0, 25, 1440, 805);
    setFrame(window, maximized);
    press({700, 35});
    drag({700, 0}, Rect(400, 25, 600, 400));
    queue.runPending();
    EXPECT_TRUE(snapping.moving);
    EXPECT_EQ(snapping.zone, std::optional<WindowZone>(WindowZone::maximize));
    EXPECT_TRUE(overlay());
    release();
    queue.advance(0.06);
    EXPECT_EQ(frameOf(window), maximized);

    setFrame(window, maximized);
    press({1, 26});  // its top-left corner
    drag({100, 100}, Rect(100, 100, 1340, 730));
    drag({0, 30}, Rect(100, 100, 1340, 730));
    EXPECT_FALSE(snapping.moving);
    EXPECT_FALSE(overlay());
}

// With the window manager's move modifier a window is moved wherever it is pressed.
TEST_F(SnappingTest, APressWithTheMoveModifierAnywhereInTheWindowIsFollowed) {
    for (const std::uint64_t modifier : {platform::modifierFlag::option, platform::modifierFlag::command}) {
        SCOPED_TRACE(modifier);
        setFrame(window, Rect(300, 200, 600, 400));
        sim.setModifierFlags(modifier);
        press({600, 450});  // 250 points below the top
        sim.setModifierFlags(0);
        drag({620, 455}, Rect(320, 205, 600, 400));
        drag({0, 450}, Rect(-600, 200, 600, 400));
        EXPECT_EQ(overlay(), std::optional<Rect>(Rect(0, 70, 720, 805)));
        release();
        queue.advance(0.06);
        EXPECT_EQ(frameOf(window), Rect(0, 25, 720, 805));
    }
    setFrame(window, Rect(300, 200, 600, 400));
    sim.setModifierFlags(platform::modifierFlag::control);
    press({600, 450});
    EXPECT_FALSE(snapping.window);
}

// A window manager may give a maximized window its former size as its move begins, under the pointer;
// the window then moves at that size.
TEST_F(SnappingTest, AWindowGivenItsFormerSizeAsTheMoveBeginsIsMoved) {
    setFrame(window, Rect(0, 25, 1440, 805));  // maximized
    press({700, 35});
    drag({705, 36}, Rect(405, 31, 600, 400));  // restored under the pointer
    drag({720, 40}, Rect(420, 35, 600, 400));  // and moved
    drag({0, 450}, Rect(-300, 445, 600, 400));
    EXPECT_TRUE(snapping.moving);
    // The overlay has the size the window moves at.
    EXPECT_EQ(overlay(), std::optional<Rect>(Rect(0, 70, 720, 805)));
    drag({700, 450}, Rect(400, 445, 600, 400));
    drag({1439, 450}, Rect(1139, 445, 600, 400));
    release();
    queue.advance(0.06);
    EXPECT_EQ(frameOf(window), Rect(720, 25, 720, 805));
}

// A window manager holds a window at a screen edge for a few pixels of pointer travel: a window back at
// its start frame with the pointer near the press point is still being moved.
TEST_F(SnappingTest, AWindowHeldAtItsStartFrameNearThePressPointIsStillMoved) {
    setFrame(window, Rect(0, 200, 600, 400));
    press({200, 210});
    drag({260, 215}, Rect(60, 205, 600, 400));
    drag({175, 210}, Rect(0, 200, 600, 400));  // 25 points past the press point, held at the edge
    queue.advance(1);
    EXPECT_TRUE(snapping.window);
    EXPECT_TRUE(snapping.moving);
    drag({0, 450}, Rect(-200, 440, 600, 400));
    EXPECT_EQ(overlay(), std::optional<Rect>(Rect(0, 70, 720, 805)));
    release();
    queue.advance(0.06);
    EXPECT_EQ(frameOf(window), Rect(0, 25, 720, 805));
}

// A window at the top edge (where a placement leaves it) pressed within the top margin: a zone on the top
// edge counts only once the pointer has left the top margin during the drag.
TEST_F(SnappingTest, AZoneOnTheEdgeThePressLayAtCountsOnlyOnceThePointerHasLeftItsMargin) {
    const struct {
        const char* path;
        Rect start;
        Point pressed;
        std::vector<Point> pointer;  // the window follows the pointer, never above the top
        std::optional<WindowZone> zone;
        Rect placed;  // top-left
    } cases[] = {
        {"sideways along the top", Rect(300, 0, 600, 400), {500, 3}, {{520, 3}, {900, 2}, {1100, 0}}, std::nullopt,
         Rect(900, 0, 600, 400)},
        {"down and back to the top", Rect(300, 0, 600, 400), {500, 3}, {{520, 3}, {700, 100}, {700, 0}},
         WindowZone::maximize, Rect(0, 25, 1440, 805)},
        {"along the top into the corner", Rect(300, 0, 600, 400), {500, 3}, {{520, 3}, {30, 3}}, std::nullopt,
         Rect(0, 0, 600, 400)},
        {"from the top-left corner along the top", Rect(0, 0, 600, 400), {30, 5}, {{60, 5}, {400, 5}, {600, 4}},
         std::nullopt, Rect(570, 0, 600, 400)},
        {"along the top into the top-right corner and back", Rect(0, 0, 600, 400), {30, 5},
         {{400, 5}, {1439, 5}, {1000, 5}, {600, 5}}, std::nullopt, Rect(570, 0, 600, 400)},
        {"down out of the margin, then into the corner", Rect(0, 0, 600, 400), {30, 5}, {{200, 40}, {30, 3}},
         WindowZone::topLeft, Rect(0, 25, 720, 403)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        setFrame(window, c.start);
        press(c.pressed);
        for (const Point& p : c.pointer)
            drag(p, Rect(std::max(0.0, c.start.origin.x + p.x - c.pressed.x),
                         std::max(0.0, c.start.origin.y + p.y - c.pressed.y), 600, 400));
        queue.advance(velko::WindowSnapping::dragCheckInterval);
        EXPECT_TRUE(snapping.moving);
        EXPECT_EQ(snapping.zone, c.zone);
        EXPECT_EQ(overlay().has_value(), c.zone.has_value());
        release();
        queue.advance(0.06);
        EXPECT_EQ(frameOf(window), c.placed);
    }
}

TEST_F(SnappingTest, TheOverlayFollowsThePointerToAnotherScreenAndTheWindowGoesThere) {
    addRightScreen();
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({700, 0}, Rect(500, 0, 600, 400));
    EXPECT_EQ(overlay(), std::optional<Rect>(Rect(0, 70, 1440, 805)));
    // The same zone on the second screen, whose visible frame is (1440, -180, 1920, 1055) AppKit.
    drag({2400, 0}, Rect(2200, 0, 600, 400));
    EXPECT_EQ(snapping.zone, std::optional<WindowZone>(WindowZone::maximize));
    EXPECT_EQ(overlay(), std::optional<Rect>(Rect(1440, -180, 1920, 1055)));
    release();
    queue.advance(0.1);
    EXPECT_EQ(frameOf(window), Rect(1440, 25, 1920, 1055));
}

TEST_F(SnappingTest, TurningTheSettingOffDuringADragRemovesTheOverlayAndPlacesNothing) {
    EXPECT_EQ(snapping.monitors.size(), 3u);
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({0, 450}, Rect(-200, 440, 600, 400));
    ASSERT_TRUE(overlay());
    tools.setSnapping(false);
    EXPECT_FALSE(overlay());
    EXPECT_TRUE(snapping.monitors.empty());
    EXPECT_EQ(sim.monitorCount(), 0u);
    release();
    queue.advance(1);
    EXPECT_EQ(frameOf(window), Rect(-200, 440, 600, 400));

    // On again: monitors once more, never twice.
    tools.setSnapping(true);
    tools.setSnapping(true);
    EXPECT_EQ(sim.monitorCount(), 3u);
}

TEST_F(SnappingTest, AWindowGoneBeforeThePlacementIsLeftAlone) {
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({0, 450}, Rect(-200, 440, 600, 400));
    release();
    sim.terminateApplication(501);
    queue.advance(0.1);
    EXPECT_TRUE(sim.writes().empty());
}

// A release the monitors never see (it went to a window of this application, or was lost) still
// ends the drag once the left button is found up: the overlay goes and the window lands in the zone.
TEST_F(SnappingTest, AReleaseTheMonitorsNeverSawEndsTheDragOnceTheButtonIsFoundUp) {
    const struct {
        const char* when;
        std::function<void()> later;
    } cases[] = {
        {"at the next drag event", [&] { sim.postEvent(EventType::leftMouseDragged); }},
        {"at the next check, with no event at all", [&] { queue.advance(velko::WindowSnapping::dragCheckInterval); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        setFrame(window, Rect(300, 200, 600, 400));
        press({500, 210});
        drag({520, 215}, Rect(320, 205, 600, 400));
        drag({0, 450}, Rect(-200, 440, 600, 400));
        ASSERT_TRUE(overlay());
        sim.postEvent(EventType::leftMouseUp, /*toOwnApplication=*/true);
        EXPECT_TRUE(overlay());
        c.later();
        EXPECT_FALSE(overlay());
        EXPECT_FALSE(snapping.window);
        queue.advance(0.06);
        EXPECT_EQ(frameOf(window), Rect(0, 25, 720, 805));
    }
}

TEST_F(SnappingTest, WhileTheButtonIsHeldTheChecksChangeNothingAndAGoneWindowEndsTheDrag) {
    press({500, 210});
    drag({520, 215}, Rect(320, 205, 600, 400));
    drag({0, 450}, Rect(-200, 440, 600, 400));
    queue.advance(1);
    EXPECT_TRUE(overlay());
    EXPECT_TRUE(snapping.moving);

    sim.terminateApplication(501);
    queue.advance(velko::WindowSnapping::dragCheckInterval);
    EXPECT_FALSE(overlay());
    EXPECT_FALSE(snapping.window);
    release();
    queue.advance(1);
    EXPECT_TRUE(sim.writes().empty());
}

// Blocking work held until the test runs it, in any order.
// On Qt's own screens at whatever device pixel ratio they have: the edges' and corners' margins and the
// part of a window a drag may start from are in points, as large on screen at any ratio.
class SnappingAtAnyRatio : public SnappingTest {
protected:
    qtscreenstest::SimOnQtScreens screens{sim};
};

TEST_F(SnappingAtAnyRatio, TheMarginsAndTheTitleBarsDepthAreInPointsOfTheScreen) {
    for (QScreen* s : qtscreenstest::qtScreens()) {
        const double r = s->devicePixelRatio();
        SCOPED_TRACE(s->name().toStdString() + " at " + std::to_string(r));
        const QRectF screen = s->geometry();
        // A point `x`, `y` points from the screen's top-left corner, in the platform's device pixels.
        auto at = [&](double x, double y) { return qtscreenstest::topLeftDevicePoint(screen.topLeft() + QPointF(x, y), s); };
        const Point corner = at(100, 100);
        const Rect start(corner.x, corner.y, 300 * r, 200 * r);
        struct Case {
            double below;  // where the press lies below the window's top, in points
            Point pointer;
            std::optional<WindowZone> zone;
        };
        const Case cases[] = {
            {50, at(4, 150), WindowZone::leftHalf},  // inside the edge's 6 points
            {50, at(9, 150), std::nullopt},          // beyond them
            {50, at(0, 50), WindowZone::topLeft},    // inside the corner's 60 points
            {50, at(0, 70), WindowZone::leftHalf},   // beyond them
            {70, at(4, 150), std::nullopt},          // a press in the content: no drag
        };
        for (const Case& c : cases) {
            setFrame(window, start);
            press({start.minX() + 20 * r, start.minY() + c.below * r});
            drag({start.minX() + 30 * r, start.minY() + c.below * r + 4 * r},
                 Rect(start.minX() + 10 * r, start.minY() + 4 * r, start.width(), start.height()));
            drag(c.pointer, Rect(c.pointer.x - 20 * r, c.pointer.y - c.below * r, start.width(), start.height()));
            EXPECT_EQ(snapping.zone, c.zone) << c.below << " below, at " << c.pointer.x << "," << c.pointer.y;
            release();
            queue.advance(1);
        }
    }
}

class HeldBackground final : public velko::Background {
public:
    void run(Work work) override { held.push_back(std::move(work)); }
    void runAt(std::size_t index) {
        Work work = std::move(held.at(index));
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
        work();
    }
    std::vector<Work> held;
};

// Lookups and placements run on threads of their own: a lookup may come back after the next press has
// begun, and a placement may still be under way when the next drag starts.
TEST(SnappingThreadsTest, ALookupCountsOnlyForItsOwnPressAndThePlacementRunsOffTheMainThread) {
    PlacementWorld world;
    HeldBackground held;
    velko::ToolServices services{world.sim.desktop(), world.queue, held, world.hotKeyHandler};
    velko::WindowSnapping snapping{services, world.tools};
    velko::WindowSnapping::Scope scope{snapping};
    world.tools.setSnapping(true);
    const auto clicked = world.addWindow(501, "Clicked", Rect(800, 500, 500, 300));
    const auto dragged = world.addWindow(501, "Dragged", Rect(300, 200, 600, 400));
    auto post = [&](EventType type, Point p) {
        world.sim.movePointer(p);
        world.sim.postEvent(type);
    };

    post(EventType::leftMouseDown, {900, 510});  // a click on one window's title bar
    post(EventType::leftMouseUp, {900, 510});
    post(EventType::leftMouseDown, {500, 210});  // then a drag of another's
    ASSERT_EQ(held.held.size(), 2u);
    held.runAt(1);  // the second press's lookup comes back first
    held.runAt(0);
    world.queue.runPending();
    for (const auto& [p, frame] : {std::pair{Point{520, 215}, Rect(320, 205, 600, 400)},
                                   std::pair{Point{0, 450}, Rect(-200, 440, 600, 400)}}) {
        world.queue.advance(0.06);
        world.setFrame(dragged, frame);
        post(EventType::leftMouseDragged, p);
    }
    world.queue.runPending();
    EXPECT_EQ(snapping.zone, std::optional<WindowZone>(WindowZone::leftHalf));
    post(EventType::leftMouseUp, {0, 450});
    world.queue.advance(0.06);
    // The placement waits for its thread; the main queue has nothing left to do.
    EXPECT_EQ(world.frameOf(dragged), Rect(-200, 440, 600, 400));
    ASSERT_EQ(held.held.size(), 1u);
    held.runAt(0);
    EXPECT_EQ(world.frameOf(dragged), Rect(0, 25, 720, 805));
    EXPECT_EQ(world.frameOf(clicked), Rect(800, 500, 500, 300));
}

TEST(SnappingHitTest, AnApplicationSlowerThanTheHitTestsTimeOutIsIgnored) {
    toolstest::ToolsWorld world;
    world.addApp(501, "Doc");
    const auto n = world.addWindow(501, "Doc", Rect(300, 200, 600, 400));
    world.sim.setAnswerDelay(501, 0.15);
    auto found = velko::windowUnderPointerForDrag(world.sim.accessibility(), {500, 210});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first->windowNumber().value, std::optional<platform::WindowNumber>(n));
    EXPECT_EQ(found->second, Rect(300, 200, 600, 400));
    world.sim.setAnswerDelay(501, 0.25);
    EXPECT_FALSE(velko::windowUnderPointerForDrag(world.sim.accessibility(), {500, 210}));
}

}  // namespace
