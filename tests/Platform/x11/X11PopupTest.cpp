// The application's popups on the X11 test session, as other programs see them: the placement panel
// and the switcher are managed windows kept out of task bars and pagers, undecorated, the placement
// panel above the others with the keyboard, the switcher of a notification's kind, shown above the
// windows of the application that stays active. Their corners are square while no compositing
// manager owns _NET_WM_CM_S0 and rounded once one does. Outside the session these cases skip.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "X11TestSupport.hpp"
#include "linux/DesktopLinux.hpp"
#include "x11/X11Desktop.hpp"

namespace {

using x11test::end;
using x11test::eventually;
using x11test::inSession;
using x11test::hex;
using x11test::mix;
using x11test::near;
using x11test::run;
using x11test::spawnQuiet;

using X11PopupTest = x11test::AppSession;

TEST_F(X11PopupTest, PopupsStayOutOfTaskBarsAndPagersAboveTheOthersAndThePanelHasTheKeyboard) {
    startApplication();
    const struct {
        const char* what;
        std::vector<std::string> open, close;
        bool focused;
    } popups[] = {
        {"placement panel", {"key", "super+alt+f"}, {}, true},
        {"switcher", {"keydown", "alt", "key", "Tab"}, {"keyup", "alt"}, false},
    };
    for (const auto& p : popups) {
        SCOPED_TRACE(p.what);
        const auto popup = popUp(p.open);
        ASSERT_TRUE(popup);
        const std::string id = std::to_string(*popup);
        // Listed with the managed windows, as a window manager keeps them: once it has taken the
        // window on, which a busy machine may delay past the window's showing.
        EXPECT_TRUE(eventually([&] { return run("/usr/bin/wmctrl", {"-l"}).find(hex(*popup, true)) != std::string::npos; }));
        std::string state;
        EXPECT_TRUE(eventually([&] {
            state = run("/usr/bin/xprop", {"-id", id, "_NET_WM_STATE"});
            for (const char* expected : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
                if (state.find(expected) == std::string::npos) return false;
            // A window manager keeps a notification above the others by its kind (xfwm4 drops the state).
            return !p.focused || state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
        })) << state;
        if (!p.focused)
            EXPECT_NE(run("/usr/bin/xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"}).find("= _NET_WM_WINDOW_TYPE_NOTIFICATION"),
                      std::string::npos);
        // No decorations: the window manager's frame extents are all 0.
        EXPECT_TRUE(eventually([&] {
            return run("/usr/bin/xprop", {"-id", id, "_NET_FRAME_EXTENTS"}).find("= 0, 0, 0, 0") != std::string::npos;
        }));
        if (p.focused) {
            std::string active;
            EXPECT_TRUE(eventually([&] {
                active = run("/usr/bin/xprop", {"-root", "_NET_ACTIVE_WINDOW"});
                return active.find(hex(*popup, false)) != std::string::npos;
            })) << active;
            closeWithEscape(*popup);
        } else {
            run("/usr/bin/xdotool", p.close);
            EXPECT_TRUE(eventually([&] { return !windowOf(app).has_value(); }, 10));
        }
    }
    // The switcher activates its choice on a thread of its own: let it finish before the end.
    EXPECT_TRUE(eventually([&] { return run("/usr/bin/xprop", {"-root", "_NET_ACTIVE_WINDOW"}).find(hex(*windowOf(target), false)) != std::string::npos; }));
}

// ⌥Tab held while another application is active: the switcher shows above its windows, also where the
// window manager hides the utility windows of an application that is not active (KWin's default
// HideUtilityWindowsForInactive) and this one has a window of its own open (the settings window).
TEST_F(X11PopupTest, TheSwitcherShowsAboveTheActiveApplicationWhileTheSettingsWindowIsOpen) {
    startApplication();
    // Up once its keys answer; then a second launch opens its settings window.
    const auto placement = popUp({"key", "super+alt+f"});
    ASSERT_TRUE(placement);
    closeWithEscape(*placement);
    const pid_t second = spawnQuiet({VELKO_DOCK_APP});
    std::optional<xcb_window_t> settings;
    ASSERT_TRUE(eventually([&] { return (settings = windowOf(app)).has_value(); }, 60));
    ::waitpid(second, nullptr, 0);
    const auto targetWindow = windowOf(target);
    ASSERT_TRUE(targetWindow);
    ASSERT_TRUE(eventually([&] {
        x11->workspace().activate(target);
        return activeWindow() == *targetWindow;
    }));
    run("/usr/bin/xdotool", {"keydown", "alt", "key", "Tab"});
    // The application's window besides the settings window.
    std::optional<xcb_window_t> panel;
    EXPECT_TRUE(eventually([&] {
        for (const auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            if (d.ownerPid == app && d.number && *d.number != *settings) panel = static_cast<xcb_window_t>(*d.number);
        return panel.has_value();
    }));
    if (panel) {
        const std::string id = std::to_string(*panel);
        std::string state;
        EXPECT_TRUE(eventually([&] {
            auto attributes = platform::x11::own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *panel), nullptr));
            state = run("/usr/bin/xprop", {"-id", id, "_NET_WM_STATE"});
            return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                   state.find("_NET_WM_STATE_HIDDEN") == std::string::npos;
        })) << state;
        // What the screen shows inside its left edge, over the target, is the panel.
        auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, *panel, screen->root, 0, 0), nullptr);
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, *panel), nullptr);
        ASSERT_TRUE(at && geometry);
        const auto x = static_cast<std::int16_t>(at->dst_x + 6), y = static_cast<std::int16_t>(at->dst_y + geometry->height / 2);
        std::free(at);
        std::free(geometry);
        std::uint32_t pixel = 0;
        EXPECT_TRUE(eventually([&] { return !near(pixel = screenPixel(x, y), 0x3070C0); })) << std::hex << pixel;
        EXPECT_EQ(activeWindow(), *targetWindow) << "the switcher took the focus";
    }
    run("/usr/bin/xdotool", {"keyup", "alt"});
    EXPECT_TRUE(eventually([&] { return !panel || !windowOf(app) || windowOf(app) == settings; }));
}

TEST_F(X11PopupTest, CornersAreSquareWithoutACompositingManagerAndRoundWithOne) {
    startApplication();
    const std::uint32_t black = 0;
    auto cornerWhenOpen = [&] {
        const auto popup = popUp({"key", "super+alt+f"});
        EXPECT_TRUE(popup);
        std::uint32_t pixel = 0xDEADBEEF;
        if (popup) {
            // Drawn a moment after it maps; the corner is read once the panel's middle is drawn.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            pixel = cornerPixel(*popup);
            closeWithEscape(*popup);
        }
        return pixel;
    };
    if (x11test::composited()) {
        // The compositing manager shows what lies behind the rounded corner: a window of another
        // colour, large enough to lie behind the panel wherever it opens.
        const pid_t behind = spawnQuiet(
            {VELKO_X11_TEST_WINDOW, "--title", "Behind", "--colour", "20C040", "--size", "1100x700", "--at", "90,50"});
        EXPECT_TRUE(eventually([&] { return screenPixel(640, 400) == 0x20C040; }));
        const std::uint32_t corner = cornerWhenOpen();
        end(behind);
        EXPECT_TRUE(near(corner, 0x20C040)) << std::hex << corner;
        return;
    }
    // Nothing composites (openbox, or xfwm4 with its compositor off): the panel's fill reaches into the
    // corner.
    EXPECT_NE(cornerWhenOpen(), black);

    // This test owns the compositing selection, as a compositing manager would, but composites
    // nothing: the rounded corner's transparent pixels come out black.
    const xcb_window_t owner = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(c, owner, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_TRUE(x11->compositing());
    EXPECT_EQ(cornerWhenOpen(), black);
}

TEST_F(X11PopupTest, TitleBarDragThatTheWindowManagerMovesSnapsOnReleaseAndLeavesNothingOnScreen) {
    const support::Rect start = startSnapping();
    ASSERT_FALSE(HasFailure());

    // The user grabs the title bar and drags it to the left edge in ten steps; the window manager
    // moves the window along on its own.
    const auto x = static_cast<std::int16_t>(start.origin.x + start.size.width / 2);
    const auto y = static_cast<std::int16_t>(start.origin.y + 8);
    ASSERT_TRUE(press(target, x, y));
    slide(x, 0, y, 10, std::chrono::milliseconds(80));
    std::vector<xcb_window_t> overlays;
    bool shown = eventually([&] {
        // The pointer goes on a little along the edge until the overlay shows.
        fake(XCB_MOTION_NOTIFY, 0, 0, static_cast<std::int16_t>(y + 1));
        fake(XCB_MOTION_NOTIFY, 0, 0, y);
        return (overlays = overlaysOf(app)).size() == 1;
    });
    EXPECT_TRUE(shown);
    EXPECT_LT(frameOf(target).value_or(support::Rect()).origin.x, 0) << "the window manager did not move the window";
    if (shown) {
        const xcb_window_t overlay = overlays.front();
        // Clicks pass through it: its input shape is empty.
        auto* input = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, overlay, XCB_SHAPE_SK_INPUT), nullptr);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->rectangles_len, 0);
        std::free(input);
        // Out of task bars and pagers, as the panels are.
        const std::string state = run("/usr/bin/xprop", {"-id", std::to_string(overlay), "_NET_WM_STATE"});
        EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
        EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
        // The dragged window shows through it: behind a quarter of blue where a compositing manager
        // blends, else untouched inside an outline of the overlay's own shape.
        const std::uint32_t window = 0x3070C0, blue = 0x007AFF;
        const bool blended = x11test::composited();
        const std::uint32_t expectedInside = blended ? mix(window, blue, 0.25) : window;
        std::uint32_t inside = 0, edge = 0;
        EXPECT_TRUE(eventually([&] {
            inside = screenPixel(100, static_cast<std::int16_t>(start.origin.y + start.size.height / 2));
            edge = screenPixel(blended ? 4 : 6, 400);
            return near(inside, expectedInside) && near(edge, blue);
        })) << std::hex << "inside " << inside << ", edge " << edge;
    }

    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return frameOf(target) == support::Rect(0, 0, 640, 800); }));
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty() && !windowOf(app).has_value(); }));
}

// The switcher opens in the middle of the screen's visible frame, also where the window manager places a
// new window by rules of its own whatever position it asks for (awesome's stock rules put it where it
// overlaps no other window: beside the target here, which covers the middle's left).
TEST_F(X11PopupTest, TheSwitcherOpensInTheMiddleOfTheScreenWhereverTheWindowManagerWouldPutIt) {
    startApplication(/*snapping=*/false, "300,250");
    // Up once its keys answer.
    const auto placement = popUp({"key", "super+alt+f"});
    ASSERT_TRUE(placement);
    closeWithEscape(*placement);
    const auto screens = x11->screens().screens();
    ASSERT_FALSE(screens.empty());
    const support::Rect visible(screens.front().visibleFrame.minX(),
                                screens.front().frame.maxY() - screens.front().visibleFrame.maxY(),
                                screens.front().visibleFrame.width(), screens.front().visibleFrame.height());
    run("/usr/bin/xdotool", {"keydown", "alt", "key", "Tab"});
    std::optional<support::Rect> panel;
    // Where the window manager leaves it once it has taken the panel on (and been asked again).
    auto centred = [&] {
        return panel && std::abs(panel->midX() - visible.midX()) <= 1 && std::abs(panel->midY() - visible.midY()) <= 1;
    };
    EXPECT_TRUE(eventually([&] {
        panel = frameOf(app);
        return centred();
    })) << (panel ? std::to_string(panel->midX()) + "," + std::to_string(panel->midY()) : "no panel") << " for "
        << visible.midX() << "," << visible.midY();
    run("/usr/bin/xdotool", {"keyup", "alt"});
    EXPECT_TRUE(eventually([&] { return !windowOf(app).has_value(); }));
}

// The application's windows at a device pixel ratio of 2 (Xft.dpi 192, as a desktop sets it for a
// dense screen): each where it goes at a ratio of 1 and twice as large in the screen's pixels, to the
// pixel (a row either way where an edge falls between two of Qt's pixels). The placement panel is
// centred on the window, the switcher on the screen, the snapping zone is the left half of the screen, and the settings window, which does not fit the 400 rows of
// Qt's pixels here even at its smallest, opens at its smallest height with its title bar on the screen.
class X11PopupAtTwiceTheRatio : public X11PopupTest {
protected:
    void SetUp() override {
        X11PopupTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        resources = run("/usr/bin/xrdb", {"-query"});
        dpi(192);
    }
    void TearDown() override {
        if (inSession() && c) {
            end(app);
            dpi(0);
        }
        X11PopupTest::TearDown();
    }
    // Sets Xft.dpi for clients started from now on; 0 puts the resources back as they were.
    void dpi(int value) {
        char name[] = "/tmp/velko-xrdb-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        const std::string text = value ? "Xft.dpi: " + std::to_string(value) + "\n" : resources;
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
        run("/usr/bin/xrdb", {"-nocpp", value ? "-merge" : "-load", name});
        ::unlink(name);
    }
    // A window's rectangle on the root.
    support::Rect onRoot(xcb_window_t window) {
        auto at = platform::x11::own(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, screen->root, 0, 0), nullptr));
        auto geometry = platform::x11::own(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        if (!at || !geometry) return support::Rect();
        return support::Rect(at->dst_x, at->dst_y, geometry->width, geometry->height);
    }
    // The primary screen's visible frame in root coordinates.
    support::Rect visible() {
        const auto screens = x11->screens().screens();
        if (screens.empty()) return support::Rect();
        const auto& s = screens.front();
        return support::Rect(s.visibleFrame.minX(), s.frame.maxY() - s.visibleFrame.maxY(), s.visibleFrame.width(),
                             s.visibleFrame.height());
    }
    std::string resources;
};

TEST_F(X11PopupAtTwiceTheRatio, EachWindowIsWhereItGoesAtTwiceItsSize) {
    startApplication(/*snapping=*/true);
    auto expectNear = [](double a, double b, const char* what) { EXPECT_LE(std::abs(a - b), 1) << what << ": " << a << " for " << b; };

    // The placement panel: 246 × 182 points, centred on the window.
    const auto placement = popUp({"key", "super+alt+f"});
    ASSERT_TRUE(placement);
    std::optional<support::Rect> target;
    ASSERT_TRUE(eventually([&] { return (target = frameOf(this->target)).has_value(); }));
    support::Rect panel = onRoot(*placement);
    EXPECT_EQ(panel.size, (support::Size{492, 364}));
    expectNear(panel.midX(), target->midX(), "the placement panel's centre");
    expectNear(panel.midY(), target->midY(), "the placement panel's middle");
    closeWithEscape(*placement);

    // The switcher: one row of the list, 584 × 60 points, centred on the screen.
    run("/usr/bin/xdotool", {"keydown", "alt", "key", "Tab"});
    std::optional<xcb_window_t> switcher;
    EXPECT_TRUE(eventually([&] { return (switcher = windowOf(app)).has_value(); }));
    if (switcher) {
        panel = onRoot(*switcher);
        EXPECT_EQ(panel.size, (support::Size{1168, 120}));
        expectNear(panel.midX(), visible().midX(), "the switcher's centre");
        expectNear(panel.midY(), visible().midY(), "the switcher's middle");
    }
    run("/usr/bin/xdotool", {"keyup", "alt"});
    EXPECT_TRUE(eventually([&] { return !windowOf(app).has_value(); }));

    // The zone of a title-bar drag to the left edge: the screen's left half, inside it by 4 points.
    const support::Rect start = frameOf(this->target).value_or(support::Rect());
    const auto x = static_cast<std::int16_t>(start.midX()), y = static_cast<std::int16_t>(start.minY() + 8);
    ASSERT_TRUE(press(this->target, x, y));
    slide(x, 0, y, 10, std::chrono::milliseconds(80));
    std::vector<xcb_window_t> overlays;
    EXPECT_TRUE(eventually([&] {
        fake(XCB_MOTION_NOTIFY, 0, 0, static_cast<std::int16_t>(y + 1));
        fake(XCB_MOTION_NOTIFY, 0, 0, y);
        return (overlays = overlaysOf(app)).size() == 1;
    }));
    if (overlays.size() == 1) {
        EXPECT_EQ(onRoot(overlays.front()), support::Rect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
        auto extents = platform::x11::own(xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, overlays.front()), nullptr));
        ASSERT_TRUE(extents && extents->bounding_shaped);
        // An edge at an odd row of the screen lies between two of Qt's pixels: a row either way.
        const support::Rect half = visible();
        expectNear(extents->bounding_shape_extents_x, half.minX() + 8, "the zone's left edge");
        expectNear(extents->bounding_shape_extents_y, half.minY() + 8, "the zone's top edge");
        expectNear(extents->bounding_shape_extents_x + extents->bounding_shape_extents_width, half.midX() - 8,
                   "the zone's right edge");
        expectNear(extents->bounding_shape_extents_y + extents->bounding_shape_extents_height, half.maxY() - 8,
                   "the zone's bottom edge");
    }
    fake(XCB_BUTTON_RELEASE, 1);
    const support::Rect left(0, visible().minY(), visible().width() / 2, visible().height());
    EXPECT_TRUE(eventually([&] { return frameOf(this->target) == left; })) << "the window was not placed";
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); }));

    // The settings window, opened by a second launch: at its smallest, its title bar on the screen.
    const pid_t second = spawnQuiet({VELKO_DOCK_APP});
    std::optional<support::Rect> settings;
    EXPECT_TRUE(eventually([&] { return (settings = frameOf(app)).has_value(); }, 60));
    ::waitpid(second, nullptr, 0);
    if (settings) {
        // Framed by the window manager, then fitted.
        EXPECT_TRUE(eventually([&] {
            settings = frameOf(app);
            return settings && settings->minY() >= visible().minY() && settings->minX() >= visible().minX();
        })) << settings->minX() << "," << settings->minY();
        const auto window = windowOf(app);
        ASSERT_TRUE(window);
        EXPECT_EQ(onRoot(*window).size, (support::Size{1080, 840}));
    }
}

}  // namespace
