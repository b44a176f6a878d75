// Edge snapping in the X11 test session as a user meets it: the built application follows a window
// that the window manager moves itself while the test drags its title bar through XTEST: a move the
// window manager cancels, a window at the top edge, a maximized window, a window that cannot take the
// zone's size, a pointer at rest, a GTK window's header bar. Outside the session these cases skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "Support/Spawn.hpp"
#include "X11TestSupport.hpp"
#include "x11/X11Replies.hpp"

namespace {

using x11test::eventually;
using x11test::run;

class X11SnappingTest : public x11test::AppSession {
protected:
    // A case that failed while the button was held must not leave it held for the next.
    void TearDown() override {
        if (c) fake(XCB_BUTTON_RELEASE, 1);
        AppSession::TearDown();
    }

    bool overlayShown() { return overlaysOf(app).size() == 1; }

    // Long enough for the application to see a release and place a window 0.05 s later.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

    // A press in the title bar of the window (the target's unless another owner's), dragged to the middle of
    // the left edge, held until the zone shows.
    ::testing::AssertionResult holdAtTheLeftEdge(const support::Rect& frame, pid_t owner = -1) {
        const int x = static_cast<int>(frame.origin.x + frame.size.width / 2);
        const int y = static_cast<int>(frame.origin.y + 8);
        const auto pressed = press(owner > 0 ? owner : target, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        if (!pressed) return pressed;
        glide(x, y, 0, 400, 10, std::chrono::milliseconds(20));
        if (eventually([&] { return overlayShown(); })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no zone at the left edge";
    }
    // The application started with `snapping` and `arrowKeys` before the session's window manager (autostart
    // at login), that window manager then started, and the target opened once it answers, its frame in
    // `frame`. Only in a session that starts its window manager after the application.
    void startBeforeTheWindowManager(bool snapping, bool arrowKeys, std::optional<support::Rect>& frame) {
        const char* startWindowManager = std::getenv("VELKO_X11_START_WM");
        ASSERT_TRUE(startWindowManager);
        ASSERT_FALSE(x11->windowManagerAnswers());
        storeSettings(snapping, arrowKeys);
        const std::string log = root + "/stderr";
        app = x11test::spawnQuiet({VELKO_DOCK_APP, "--from-mirat"}, log);
        ASSERT_GT(app, 0);
        // It is up, and has found no window manager, before one starts.
        ASSERT_TRUE(eventually([&] {
            return testsupport::readText(log).find("no X11 window manager answers") != std::string::npos;
        }, 60)) << testsupport::readText(log);
        testsupport::writeText(startWindowManager, "");
        ASSERT_TRUE(eventually([&] { return x11->windowManagerAnswers(); }, 60));
        // A window that maps while the window manager is still starting may wait for its next event: it is
        // opened anew until the window manager has taken one on.
        ASSERT_TRUE(eventually([&] {
            x11test::end(target);
            target = x11test::spawnQuiet({VELKO_X11_TEST_WINDOW, "--title", "Target", "--at", "200,200", "--size", "400x300"});
            return eventually([&] { return (frame = frameOf(target)).has_value(); }, 5);
        }, 60));
    }

    // The target maximized by the window manager (as a user's double click would ask it), and its frame then.
    std::optional<support::Rect> maximizeTarget() {
        const auto window = windowOf(target);
        if (!window) return std::nullopt;
        run("/usr/bin/wmctrl", {"-i", "-r", x11test::hex(*window, true), "-b", "add,maximized_vert,maximized_horz"});
        std::optional<support::Rect> maximized;
        if (!eventually([&] { return (maximized = frameOf(target)) && maximized->size.width == 1280; })) return std::nullopt;
        return maximized;
    }
    // The session's window manager, stopped while this lives: it answers late.
    struct Held {
        explicit Held(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
        ~Held() { ::kill(pid, SIGCONT); }
        pid_t pid;
    };
    // The window manager's process: the client behind its supporting window.
    std::optional<pid_t> windowManagerPid() {
        auto atom = platform::x11::own(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 24, "_NET_SUPPORTING_WM_CHECK"), nullptr));
        if (!atom) return std::nullopt;
        auto check = platform::x11::own(xcb_get_property_reply(
            c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
        if (!check || xcb_get_property_value_length(check.get()) != 4) return std::nullopt;
        const xcb_window_t window = *static_cast<xcb_window_t*>(xcb_get_property_value(check.get()));
        return platform::x11::clientPid(c, platform::x11::askClientPid(c, window));
    }
    // Whether the application showed a zone at any of `samples` looks `pause` apart.
    bool zoneSeenWithin(int samples, std::chrono::milliseconds pause) {
        for (int i = 0; i < samples; ++i) {
            if (!overlaysOf(app).empty()) return true;
            std::this_thread::sleep_for(pause);
        }
        return false;
    }
};

// Escape while the window is held at an edge: the window manager ends its move and puts the window back;
// the zone goes without any further motion, and the release places nothing.
TEST_F(X11SnappingTest, EscapeDuringAMoveAtAnEdgeEndsTheDragAndTheReleasePlacesNothing) {
    const support::Rect start = startSnapping();
    const auto x = static_cast<std::int16_t>(start.origin.x + start.size.width / 2);
    const auto y = static_cast<std::int16_t>(start.origin.y + 8);
    ASSERT_TRUE(press(target, x, y));
    slide(x, 0, y, 10, std::chrono::milliseconds(80));
    ASSERT_TRUE(eventually([&] { return overlayShown(); })) << "no zone at the left edge";

    const xcb_keycode_t escape = keycodeOf(0xff1b);
    ASSERT_NE(escape, 0);
    fake(XCB_KEY_PRESS, escape);
    fake(XCB_KEY_RELEASE, escape);
    EXPECT_TRUE(eventually([&] { return frameOf(target) == start; })) << "the window manager kept the move";
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); })) << "the zone stayed after the cancel";

    fake(XCB_BUTTON_RELEASE, 1);
    settle();
    EXPECT_EQ(frameOf(target), std::optional<support::Rect>(start));
    EXPECT_TRUE(overlaysOf(app).empty());
}

// Escape, then the release a moment later, before the application may have heard of the cancel.
TEST_F(X11SnappingTest, EscapeThenAQuickReleasePlacesNothingAndLeavesNoZone) {
    const support::Rect start = startSnapping();
    ASSERT_TRUE(holdAtTheLeftEdge(start));
    const xcb_keycode_t escape = keycodeOf(0xff1b);
    ASSERT_NE(escape, 0);
    fake(XCB_KEY_PRESS, escape);
    fake(XCB_KEY_RELEASE, escape);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return frameOf(target) == start; })) << "the window manager kept the move";
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); })) << "the zone stayed after the cancel";
    settle();
    EXPECT_EQ(frameOf(target), std::optional<support::Rect>(start));
    EXPECT_TRUE(overlaysOf(app).empty());
}

// Escape, then the release, while the window manager is too busy to answer (held 40 ms here): the
// window is still at the edge when the release comes, and the window manager puts it back only later.
TEST_F(X11SnappingTest, EscapeThenAReleaseWhileTheWindowManagerAnswersLatePlacesNothing) {
    const support::Rect start = startSnapping();
    const auto wm = windowManagerPid();
    if (!wm) GTEST_SKIP() << "the window manager's process is not known";
    ASSERT_TRUE(holdAtTheLeftEdge(start));
    const xcb_keycode_t escape = keycodeOf(0xff1b);
    ASSERT_NE(escape, 0);
    {
        Held held(*wm);
        fake(XCB_KEY_PRESS, escape);
        fake(XCB_KEY_RELEASE, escape);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fake(XCB_BUTTON_RELEASE, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_TRUE(eventually([&] { return frameOf(target) == start; })) << "the window manager kept the move";
    settle();
    EXPECT_EQ(frameOf(target), std::optional<support::Rect>(start));
    EXPECT_TRUE(overlaysOf(app).empty());
}

// Resized by its left edge or top-left corner, pressed near its top: the origin moves, but it is no move.
// Openbox resizes the frame window before the client, and a look between the two sees the old size at a
// new place; a few drags to and fro give that many chances.
TEST_F(X11SnappingTest, AWindowResizedByItsLeftEdgeNearTheTopShowsNoZoneAndIsNotPlaced) {
    if (x11test::windowManager() != "openbox") GTEST_SKIP() << "the session binds edge resizes for openbox";
    const support::Rect start = startSnapping("400,200");
    const auto window = windowOf(target);
    ASSERT_TRUE(window);
    for (const int down : {12, 2}) {  // on the left edge beside the title bar; the top-left corner
        SCOPED_TRACE(down);
        run("/usr/bin/wmctrl", {"-i", "-r", x11test::hex(*window, true), "-e", "0,400,200,400,300"});
        std::optional<support::Rect> frame;
        ASSERT_TRUE(eventually([&] { return (frame = frameOf(target)) && *frame == start; }));
        const auto x = static_cast<std::int16_t>(frame->origin.x), y = static_cast<std::int16_t>(frame->origin.y + down);
        ASSERT_TRUE(press(target, x, y));
        bool zone = false;
        for (int pass = 0; pass < 3 && !zone; ++pass) {
            slide(x, 4, y, 25, std::chrono::milliseconds(15));
            zone = zoneSeenWithin(5, std::chrono::milliseconds(20));
            slide(4, x, y, 25, std::chrono::milliseconds(15));
            zone = zone || zoneSeenWithin(5, std::chrono::milliseconds(20));
        }
        slide(x, 2, y, 10, std::chrono::milliseconds(15));
        EXPECT_FALSE(zone || zoneSeenWithin(30, std::chrono::milliseconds(20))) << "a zone for a resize";
        fake(XCB_BUTTON_RELEASE, 1);
        settle();
        const auto resized = frameOf(target);
        ASSERT_TRUE(resized);
        EXPECT_GT(resized->size.width, start.size.width) << "the window manager did not resize the window";
        EXPECT_NE(resized->size.height, 800) << "placed in a zone";
    }
}

// The window manager's move modifier (Alt; Super on mutter) held at the press: a window pressed in its
// middle is moved, and snaps.
TEST_F(X11SnappingTest, AWindowMovedWithAltPressedInItsMiddleSnapsToTheLeftHalf) {
    const support::Rect start = startSnapping();
    const xcb_keycode_t alt = keycodeOf(x11test::windowManager() == "mutter" ? 0xffeb : 0xffe9);
    ASSERT_NE(alt, 0);
    const auto x = static_cast<std::int16_t>(start.origin.x + start.size.width / 2);
    const auto y = static_cast<std::int16_t>(start.origin.y + start.size.height / 2);
    fake(XCB_KEY_PRESS, alt);
    const ::testing::AssertionResult pressed = press(target, x, y);
    if (pressed) glide(x, y, 0, 400, 10, std::chrono::milliseconds(20));
    const bool shown = pressed && eventually([&] { return overlayShown(); });
    fake(XCB_BUTTON_RELEASE, 1);
    fake(XCB_KEY_RELEASE, alt);
    ASSERT_TRUE(pressed);
    EXPECT_TRUE(shown) << "no zone at the left edge";
    EXPECT_TRUE(eventually([&] { return frameOf(target) == support::Rect(0, 0, 640, 800); }));
}

// A maximized window pushed straight up: the window manager restores it under the pointer (xfwm4 does),
// and it can go no higher. The top edge's zone shows, and the release maximizes it again.
TEST_F(X11SnappingTest, AMaximizedWindowPushedStraightUpShowsTheTopZone) {
    if (x11test::windowManager() != "xfwm4") GTEST_SKIP() << "only xfwm4 restores a window pushed up";
    startSnapping();
    const std::optional<support::Rect> maximized = maximizeTarget();
    ASSERT_TRUE(maximized) << "the window manager did not maximize the window";
    const std::int16_t x = 640, y = 12;
    ASSERT_TRUE(press(target, x, y));
    for (int step = 1; step <= 12; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        fake(XCB_MOTION_NOTIFY, 0, x, static_cast<std::int16_t>(std::max(0, y - step)));
    }
    EXPECT_TRUE(eventually([&] { return frameOf(target).value_or(*maximized).size.width < 1280; }))
        << "the window manager did not restore the window";
    const bool shown = eventually([&] { return overlayShown(); }, 10);
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(shown) << "no zone at the top";
    EXPECT_TRUE(eventually([&] { return frameOf(target) == support::Rect(0, 0, 1280, 800); }));
}

// The window manager gives a maximized window its former size as the move begins (xfwm4 does); the
// window is moved all the same.
TEST_F(X11SnappingTest, AMaximizedWindowDraggedToTheLeftEdgeSnapsToTheLeftHalf) {
    if (x11test::windowManager() == "openbox") GTEST_SKIP() << "openbox does not move a maximized window";
    startSnapping();
    const std::optional<support::Rect> maximized = maximizeTarget();
    ASSERT_TRUE(maximized) << "the window manager did not maximize the window";
    ASSERT_TRUE(holdAtTheLeftEdge(*maximized));
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return frameOf(target) == support::Rect(0, 0, 640, 800); }));
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); }));
}

// A window that cannot take the zone's width is placed off the main thread, its size request waiting
// out its time-out meanwhile: a drag of it started right after still snaps.
TEST_F(X11SnappingTest, ADragStartedRightAfterPlacingAWindowWiderThanAHalfSnaps) {
    startSnapping();
    x11test::TestClient wide({"--title", "Wide", "--at", "300,300", "--size", "800x300", "--min-size", "800x200"});
    std::optional<support::Rect> frame;
    // Where the window manager put it: a busy one may still place the new window after its first read.
    ASSERT_TRUE(eventually([&] {
        const auto first = frameOf(wide.pid());
        if (!first) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return (frame = frameOf(wide.pid())) == first;
    }));
    ASSERT_TRUE(holdAtTheLeftEdge(*frame, wide.pid()));
    fake(XCB_BUTTON_RELEASE, 1);
    // Placed once the window manager has taken the size write too (the zone's height; its width the window's
    // minimum): the placement then only waits out its time-out, watching the window as a followed drag does,
    // and the press waits for that to end. Pressed between the position and the size write, the placement's
    // watch would pass for the application's, and the drag could be over before the press was looked up.
    ASSERT_TRUE(eventually([&] {
        return (frame = frameOf(wide.pid())) && frame->origin == support::Point{0, 0} && frame->size.height == 800;
    })) << "not placed at the left";
    const int x = static_cast<int>(frame->size.width / 2), y = 8;
    ASSERT_TRUE(press(wide.pid(), static_cast<std::int16_t>(x), y, /*rest=*/false));
    glide(x, y, 1279, 400, 10, std::chrono::milliseconds(20));
    EXPECT_TRUE(eventually([&] { return overlayShown(); })) << "no zone at the right edge";
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return (frame = frameOf(wide.pid())) && frame->origin == support::Point{640, 0}; }))
        << "not placed in the right half";
}

// A window closed while it is dragged at an edge: the drag ends and its zone goes with it.
TEST_F(X11SnappingTest, AWindowClosedWhileHeldAtAnEdgeTakesItsZoneAlong) {
    ASSERT_TRUE(holdAtTheLeftEdge(startSnapping()));
    x11test::end(target);
    target = -1;
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); })) << "the zone stayed after the window went";
    fake(XCB_BUTTON_RELEASE, 1);
    settle();
    EXPECT_TRUE(overlaysOf(app).empty());
}

// Windows sit at the top edge after a placement; one pressed within the top margin and dragged
// sideways along the top is moved, not maximized.
TEST_F(X11SnappingTest, AWindowAtTheTopEdgeDraggedSidewaysAlongItIsMovedNotMaximized) {
    const support::Rect start = startSnapping("300,0");
    ASSERT_EQ(start.origin.y, 0);
    const auto x = static_cast<std::int16_t>(start.origin.x + start.size.width / 2);
    const std::int16_t y = 5;  // within the top margin, below xfwm4's resize border along the top
    ASSERT_TRUE(press(target, x, y));
    slide(x, x + 300, y, 10, std::chrono::milliseconds(60));
    EXPECT_TRUE(eventually([&] { return frameOf(target).value_or(support::Rect()).origin.x >= start.origin.x + 250; }))
        << "the window manager did not move the window";
    settle();  // several checks with the pointer at rest at the top
    EXPECT_TRUE(overlaysOf(app).empty());
    fake(XCB_BUTTON_RELEASE, 1);
    settle();
    const auto frame = frameOf(target);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size, start.size);
    EXPECT_EQ(frame->origin.y, 0);
}

// A window in the top-left corner (where a left half or top-left quarter leaves it) pressed near the corner
// within the top margin and slid along the top, into the top-right corner and back: moved, never placed.
TEST_F(X11SnappingTest, AWindowAtTheTopLeftPressedNearTheCornerAndSlidAlongTheTopIsMovedNotMaximized) {
    const support::Rect start = startSnapping("0,0");
    ASSERT_EQ(start.origin, (support::Point{0, 0}));
    const std::int16_t x = 45, y = 5;
    ASSERT_TRUE(press(target, x, y));
    slide(x, 600, y, 10, std::chrono::milliseconds(40));
    EXPECT_TRUE(eventually([&] { return frameOf(target).value_or(support::Rect()).origin.x >= 400; }))
        << "the window manager did not move the window";
    settle();
    EXPECT_TRUE(overlaysOf(app).empty()) << "a zone along the top";
    slide(600, 1278, y, 10, std::chrono::milliseconds(40));
    slide(1278, 600, y, 10, std::chrono::milliseconds(40));
    settle();
    EXPECT_TRUE(overlaysOf(app).empty()) << "a zone after the top-right corner";
    fake(XCB_BUTTON_RELEASE, 1);
    settle();
    const auto frame = frameOf(target);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size, start.size);
    EXPECT_EQ(frame->origin.y, 0);
}

// Three quick motions reach the left edge, then the pointer rests: the zone shows all the same and the
// release places the window in the left half.
TEST_F(X11SnappingTest, AQuickFlickToTheLeftEdgeThenRestingSnapsToTheLeftHalf) {
    const support::Rect start = startSnapping();
    const auto x = static_cast<std::int16_t>(start.origin.x + start.size.width / 2);
    const auto y = static_cast<std::int16_t>(start.origin.y + 8);
    ASSERT_TRUE(press(target, x, y));
    // Then flicked: three motions sent at once.
    for (int step = 1; step <= 3; ++step)
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                            static_cast<std::int16_t>(x - (x * step) / 3), y, 0);
    xcb_flush(c);
    // A window manager too busy to tell the motions apart starts its move at the edge and waits for the
    // next one: a 1-pixel step along the edge, at most every half second, until the window moves.
    auto nudged = std::chrono::steady_clock::now();
    std::int16_t along = y;
    EXPECT_TRUE(eventually([&] {
        if (frameOf(target).value_or(support::Rect()).origin.x < 0) return true;
        if (std::chrono::steady_clock::now() - nudged > std::chrono::milliseconds(500)) {
            along = static_cast<std::int16_t>(along == y ? y + 1 : y);
            fake(XCB_MOTION_NOTIFY, 0, 0, along);
            nudged = std::chrono::steady_clock::now();
        }
        return false;
    })) << "the window manager did not move the window";
    EXPECT_TRUE(eventually([&] { return overlayShown(); }, 10)) << "no zone with the pointer at rest";
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return frameOf(target) == support::Rect(0, 0, 640, 800); }, 10));
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); }));
}

// fluxbox as shipped switches to the next workspace when a window is dragged against a side edge, and puts
// the pointer at the opposite edge with the window: that drag places nothing, on either workspace.
TEST_F(X11SnappingTest, AWindowDraggedOverToAnotherWorkspaceIsNotPlaced) {
    if (x11test::windowManager() != "fluxbox" || !x11test::stockSettings())
        GTEST_SKIP() << "fluxbox's workspace warping, on as shipped";
    struct FirstWorkspace {
        ~FirstWorkspace() { support::spawn::run("/usr/bin/wmctrl", {"-s", "0"}, std::chrono::seconds(10)); }
    } back;
    const support::Rect start = startSnapping();
    ASSERT_EQ(x11->windowServer().activeSpace(), 1u);
    const auto x = static_cast<std::int16_t>(start.origin.x + start.size.width / 2);
    const auto y = static_cast<std::int16_t>(start.origin.y + 8);
    ASSERT_TRUE(press(target, x, y));
    glide(x, y, 1279, 400, 10, std::chrono::milliseconds(20));
    // Held at the right edge, nudged along it, until fluxbox has switched.
    std::int16_t along = 400;
    ASSERT_TRUE(eventually([&] {
        along = static_cast<std::int16_t>(along == 400 ? 401 : 400);
        fake(XCB_MOTION_NOTIFY, 0, 1279, along);
        return x11->windowServer().activeSpace() != 1;
    })) << "fluxbox did not switch workspaces";
    // The window is at the left edge of the next workspace now, the pointer with it.
    glide(20, along, 0, 400, 5, std::chrono::milliseconds(40));
    settle();
    EXPECT_TRUE(overlaysOf(app).empty()) << "a zone after the workspace changed";
    fake(XCB_BUTTON_RELEASE, 1);
    settle();
    const auto frame = frameOf(target);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size, start.size) << "placed in a zone";
    EXPECT_TRUE(overlaysOf(app).empty());
}

// i3 draws a floating window's title bar in the window it reparented the client into and announces no frame
// extents: a press on that title bar is a press on the window, and the zone's placement keeps the title bar
// on the screen, above i3's bar.
TEST_F(X11SnappingTest, AFloatingWindowDraggedByTheTitleBarOfAWindowManagerWithoutExtentsSnaps) {
    if (x11test::windowManager() != "i3") GTEST_SKIP() << "a window manager that announces no frame extents (i3)";
    startSnapping();
    const auto window = windowOf(target);
    ASSERT_TRUE(window);
    // The user floats it (the session binds Mod4+Shift+space), and i3 frames it with a title bar.
    run("/usr/bin/xdotool", {"key", "super+shift+space"});
    std::optional<support::Rect> outer;
    ASSERT_TRUE(eventually([&] {
        auto tree = platform::x11::own(xcb_query_tree_reply(c, xcb_query_tree(c, *window), nullptr));
        if (!tree) return false;
        auto g = platform::x11::own(xcb_get_geometry_reply(c, xcb_get_geometry(c, tree->parent), nullptr));
        if (!g || g->width > 640) return false;  // still tiled across the screen
        outer = support::Rect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
        return true;
    })) << "i3 did not float the window";
    ASSERT_TRUE(holdAtTheLeftEdge(*outer));
    fake(XCB_BUTTON_RELEASE, 1);
    const double visibleHeight = x11->screens().mainScreen()->visibleFrame.size.height;
    ASSERT_LT(visibleHeight, 800) << "i3's bar is not left out";
    EXPECT_TRUE(eventually([&] { return frameOf(target) == support::Rect(0, 0, 640, visibleHeight); }))
        << frameOf(target).value_or(support::Rect()).origin.y << " " << frameOf(target).value_or(support::Rect()).size.height;
}

// Started before the window manager (autostart at login), the application attaches once one answers:
// its keys answer, and snapping follows the window manager's moves.
TEST_F(X11SnappingTest, StartedBeforeTheWindowManagerTheToolsAttachOnceItAnswers) {
    if (!std::getenv("VELKO_X11_START_WM")) GTEST_SKIP() << "needs a window manager that starts after the application";
    std::optional<support::Rect> frame;
    startBeforeTheWindowManager(/*snapping=*/true, /*arrowKeys=*/false, frame);
    ASSERT_FALSE(HasFailure());
    const auto panel = popUp({"key", "super+alt+f"});
    ASSERT_TRUE(panel) << "its keys do not answer";
    closeWithEscape(*panel);
    ASSERT_TRUE(eventually([&] { return (frame = frameOf(target)).has_value(); }));
    ASSERT_TRUE(holdAtTheLeftEdge(*frame));
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return frameOf(target) == support::Rect(0, 0, 640, 800); }));
}

// A window manager that starts after the application (autostart at login), or again under it (killed and
// started anew, which gives it the client slot and so the window ids it had; restarted from its own menu;
// replaced), keeps the keys it binds, as when it was there first: stock openbox's ⌃⌥→ goes on switching
// desktops, and the application holds what openbox leaves free (⌥⌘F).
TEST_F(X11SnappingTest, AWindowManagerStartedAfterTheApplicationOrAgainUnderItKeepsItsOwnKeys) {
    if (!std::getenv("VELKO_X11_START_WM") || !x11test::stockSettings() || x11test::windowManager() != "openbox")
        GTEST_SKIP() << "needs stock openbox that starts after the application";
    std::optional<support::Rect> frame;
    startBeforeTheWindowManager(/*snapping=*/false, /*arrowKeys=*/true, frame);
    ASSERT_FALSE(HasFailure());

    auto keysAreWhereTheyBelong = [&](const char* when) {
        SCOPED_TRACE(when);
        // A window manager that starts again focuses none until asked.
        ASSERT_TRUE(eventually([&] { return x11->workspace().activate(target); }));
        // The application has attached: its panel's key answers.
        const auto panel = popUp({"key", "super+alt+f"});
        ASSERT_TRUE(panel) << "its keys do not answer";
        closeWithEscape(*panel);
        const auto here = frameOf(target);
        ASSERT_TRUE(here);
        // openbox's own: the next desktop and back, the window where it was.
        run("/usr/bin/xdotool", {"key", "ctrl+alt+Right"});
        EXPECT_TRUE(eventually([&] { return x11->windowServer().activeSpace() == 2; })) << "openbox lost ⌃⌥→";
        run("/usr/bin/xdotool", {"key", "ctrl+alt+Left"});
        EXPECT_TRUE(eventually([&] { return x11->windowServer().activeSpace() == 1; })) << "openbox lost ⌃⌥←";
        EXPECT_EQ(frameOf(target), here);
    };
    keysAreWhereTheyBelong("started after the application");

    // Told when the window manager goes and when the next one has started.
    int told = 0;
    x11->onWindowManagerChange([&] { ++told; });
    auto startedAgain = [&](int before) {
        return x11test::eventuallyOn(scheduler, [&] { return told >= before + 2 && x11->windowManagerAnswers(); }, 60);
    };
    const xcb_window_t first = x11test::supportingWindow(c);
    ASSERT_TRUE(x11test::restartSessionWindowManager());
    ASSERT_TRUE(startedAgain(0));
    EXPECT_EQ(x11test::supportingWindow(c), first) << "not the client slot it had";
    keysAreWhereTheyBelong("killed and started again");

    int before = told;
    x11test::run("/usr/bin/openbox", {"--restart"});
    ASSERT_TRUE(startedAgain(before));
    EXPECT_EQ(x11test::supportingWindow(c), first);
    keysAreWhereTheyBelong("restarted from its menu");

    before = told;
    x11test::Ended again{x11test::spawnQuiet({"/usr/bin/openbox", "--replace", "--sm-disable"})};
    ASSERT_TRUE(startedAgain(before));
    keysAreWhereTheyBelong("replaced");

    before = told;
    ::kill(again.pid, SIGKILL);
    ::waitpid(again.pid, nullptr, 0);
    again.pid = x11test::spawnQuiet({"/usr/bin/openbox", "--sm-disable"});
    ASSERT_TRUE(startedAgain(before));
    keysAreWhereTheyBelong("replaced, then killed and started again");
}

// A GTK window that decorates itself is moved by the window manager once GTK asks it to
// (_NET_WM_MOVERESIZE) on a drag of its header bar: it snaps by what it shows, without its shadow.
TEST_F(X11SnappingTest, ASelfDecoratedGtkWindowDraggedByItsHeaderBarSnapsToTheLeftHalf) {
    if (!x11test::hasGtkDemo()) GTEST_SKIP() << "needs gtk3-demo";
    startSnapping();
    x11test::Ended gtk{x11test::spawnGtkDemo()};
    ASSERT_GT(gtk.pid, 0);
    std::optional<support::Rect> frame;
    ASSERT_TRUE(eventually([&] {
        const auto first = frameOf(gtk.pid);
        if (!first) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return (frame = frameOf(gtk.pid)) == first;
    }, 30));
    ASSERT_TRUE(holdAtTheLeftEdge(*frame, gtk.pid));
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return frameOf(gtk.pid) == support::Rect(0, 0, 640, 800); }))
        << frameOf(gtk.pid).value_or(support::Rect()).origin.x << "," << frameOf(gtk.pid).value_or(support::Rect()).origin.y
        << " " << frameOf(gtk.pid).value_or(support::Rect()).size.width << "x"
        << frameOf(gtk.pid).value_or(support::Rect()).size.height;
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); }));
}

}  // namespace
