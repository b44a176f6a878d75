// The window-manager watch on real servers: a window manager that binds its keys seconds after it answers,
// one that is stopped, one without EWMH (twm), one that is killed and started again under the running
// application, and one that holds only one of the switcher's keys; and where the tools' placements land on
// the window managers the tests' session runs, to the pixel. Outside the X11 test session these cases skip.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/Spawn.hpp"
#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/WindowPlacer.hpp"
#include "X11TestSupport.hpp"
#include "x11/X11Replies.hpp"

namespace {

using x11test::eventually;
using x11test::PrivateDisplay;
using x11test::SelectionOnlyWindowManager;
using x11test::TestClient;

using platform::hotKeyModifier::command;
using platform::hotKeyModifier::option;

// The cases on displays of their own run in one session alone, stock openbox's, whose window manager is not
// theirs (and which drags no windows, so that they run beside the sessions that do).
class X11WindowManagerTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        if (!x11test::inSession() || x11test::windowManager() != "openbox" || !x11test::stockSettings() ||
            std::getenv("VELKO_X11_START_WM"))
            GTEST_SKIP() << "runs in the X11 test session of stock openbox (scripts/x11-session --stock-settings)";
        TempHome::SetUp();
    }

    // Whether a client other than this process's desktop can grab the combination on the display: nobody
    // holds it then (it is given back at once).
    static bool freeOn(const std::string& display, xcb_keysym_t symbol, std::uint16_t mask) {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_keycode_t key = x11test::keycodeOf(c, symbol);
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_grab_key_checked(c, 1, root, mask, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool free = error == nullptr;
        std::free(error);
        xcb_disconnect(c);
        return free;
    }

    support::ManualScheduler scheduler;
};

// A window manager that binds its keys from a script it starts, seconds after it answers (herbstluftwm):
// it keeps them, and the tools take what it leaves free once it is done.
TEST_F(X11WindowManagerTest, AWindowManagerThatBindsItsKeysSecondsAfterItAnswersKeepsThem) {
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    auto x11 = platform::X11Desktop::connect(scheduler, display.name().c_str());
    ASSERT_NE(x11, nullptr);
    // The application's tools are up before it: ⌥Tab and ⌥⌘F registered, held once it has started.
    const platform::HotKeyID id{platform::fourCharCode("VMTS"), 10};
    ASSERT_TRUE(x11->hotKeys().registerHotKey(48, option, id));
    ASSERT_TRUE(x11->hotKeys().registerHotKey(3, option | command, id));
    int told = 0;
    x11->onWindowManagerChange([&] { ++told; });

    SelectionOnlyWindowManager manager(display.name(), std::chrono::milliseconds(2500));
    ASSERT_TRUE(x11test::eventuallyOn(scheduler, [&] { return x11->windowManagerAnswers() && told > 0; }));
    // Told again once the keys are taken (looked at only then: a look grabs a key too).
    ASSERT_TRUE(x11test::eventuallyOn(scheduler, [&] { return told > 1; }));
    EXPECT_TRUE(manager.bound()) << "the keys were taken before it bound its own";
    ASSERT_TRUE(eventually([&] { return manager.bound(); }));
    EXPECT_TRUE(manager.boundTaken()) << "its ⌥Tab was taken before it bound it";
    // The tools hold what it left free.
    EXPECT_FALSE(freeOn(display.name(), 0x66, XCB_MOD_MASK_1 | XCB_MOD_MASK_4)) << "⌥⌘F not held";
}

// A window manager that is there but stopped: the application's start does not wait for it, the watch wakes
// less and less often and then not at all, and once it goes on the tools attach.
TEST_F(X11WindowManagerTest, AStoppedWindowManagerHoldsNothingUpAndWakesNothingUntilItGoesOn) {
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    ASSERT_TRUE(display.startWindowManager(home));
    {
        auto first = platform::X11Desktop::connect(scheduler, display.name().c_str());
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(eventually([&] { return first->windowManagerAnswers(); }));
    }
    ::kill(display.windowManagerPid(), SIGSTOP);
    struct GoOn {
        pid_t pid;
        ~GoOn() { ::kill(pid, SIGCONT); }
    } goOn{display.windowManagerPid()};
    auto x11 = platform::X11Desktop::connect(scheduler, display.name().c_str());
    ASSERT_NE(x11, nullptr);
    EXPECT_FALSE(x11->windowManagerAnswers());
    const long before = x11test::wakeUps("x11-windows");
    const double cpuBefore = x11test::cpuSeconds("x11-windows");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Probes at a quarter, three quarters and one and three quarters of a second, and what their reads take.
    EXPECT_LE(x11test::wakeUps("x11-windows") - before, 20);
    // And no spinning in between, which takes no wait.
    EXPECT_LE(x11test::cpuSeconds("x11-windows") - cpuBefore, 0.2);
    ::kill(display.windowManagerPid(), SIGCONT);
    EXPECT_TRUE(x11test::eventuallyOn(scheduler, [&] { return x11->windowManagerAnswers(); }));
}

// twm announces no EWMH at all: the application says once that it gives the tools nothing to work with,
// when it finds it at its start and when it comes later, instead of waiting for it forever.
TEST_F(X11WindowManagerTest, AWindowManagerWithoutEwmhIsToldToGiveTheToolsNothing) {
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    const std::string session = std::getenv("DISPLAY");
    std::optional<std::string> platformName;
    if (const char* qpa = std::getenv("QT_QPA_PLATFORM")) platformName = qpa;
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    auto application = [&](const std::string& log) {
        return x11test::spawnQuiet({VELKO_DOCK_APP, "--from-mirat"}, log);
    };
    // Started before it, then it comes.
    const std::string before = root + "/before";
    x11test::Ended early{application(before)};
    ::setenv("DISPLAY", session.c_str(), 1);
    if (platformName) ::setenv("QT_QPA_PLATFORM", platformName->c_str(), 1);
    ASSERT_TRUE(eventually([&] { return testsupport::readText(before).find("no X11 window manager answers yet") != std::string::npos; }, 60))
        << testsupport::readText(before);
    ASSERT_TRUE(display.startWindowManager(home, {"/usr/bin/twm"}));
    EXPECT_TRUE(eventually([&] { return testsupport::readText(before).find("without EWMH it gives the window tools nothing") != std::string::npos; }, 30))
        << testsupport::readText(before);

    // Started after it (one application at a time: a second one hands over to the first).
    x11test::end(early.pid);
    early.pid = -1;
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    const std::string after = root + "/after";
    x11test::Ended late{application(after)};
    ::setenv("DISPLAY", session.c_str(), 1);
    if (platformName) ::setenv("QT_QPA_PLATFORM", platformName->c_str(), 1);
    EXPECT_TRUE(eventually([&] { return testsupport::readText(after).find("does not announce _NET_SUPPORTING_WM_CHECK") != std::string::npos; }, 60))
        << testsupport::readText(after);
    EXPECT_EQ(testsupport::readText(after).find("answers yet"), std::string::npos) << testsupport::readText(after);
}

// A window manager that does not reparent its windows (bspwm) leaves a client's own X border as what shows
// around it: that is its frame, and a placement puts it on the zone, not the client inside it.
TEST_F(X11WindowManagerTest, AWindowThatIsNotReparentedIsFramedByItsOwnBorder) {
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    SelectionOnlyWindowManager manager(display.name());
    auto x11 = platform::X11Desktop::connect(scheduler, display.name().c_str());
    ASSERT_NE(x11, nullptr);
    ASSERT_TRUE(eventually([&] { return x11->windowManagerAnswers(); }));
    const std::string session = std::getenv("DISPLAY");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    TestClient client({"--title", "Bordered", "--at", "100,80", "--size", "300x200", "--border", "2"});
    ::setenv("DISPLAY", session.c_str(), 1);
    std::optional<support::Rect> listed;
    ASSERT_TRUE(eventually([&] { return (listed = x11test::listedFrame(*x11, [](const auto& d) { return d.name == "Bordered"; })).has_value(); }));
    EXPECT_EQ(listed, support::Rect(100, 80, 304, 204));

    auto app = x11->accessibility().applicationElement(client.pid());
    const auto windows = velko::axElementsAttribute(app, platform::ax::windows).value_or(platform::AXElementList{});
    ASSERT_EQ(windows.size(), 1u);
    const support::Rect zone(0, 0, 400, 600);
    velko::setWindowFrame(windows.front(), zone);
    xcb_connection_t* c = xcb_connect(display.name().c_str(), nullptr);
    const auto window = static_cast<xcb_window_t>(windows.front()->windowNumber().value.value_or(0));
    EXPECT_TRUE(eventually([&] { return x11test::outerFrame(c, window) == zone; }))
        << x11test::outerFrame(c, window).value_or(support::Rect()).size.width;
    xcb_disconnect(c);
}

// The built application in the session, with the placement panel, the switcher and the ⌃⌥ keys on.
class X11WindowManagerKeysTest : public x11test::AppSession {
protected:
    // The application up with its tools, beside the target (with an X border of `border` pixels), which has the
    // keyboard.
    void startTools(const std::string& border = "0") {
        storeSettings(/*snapping=*/false, /*arrowKeys=*/true);
        target = x11test::spawnQuiet({VELKO_X11_TEST_WINDOW, "--title", "Target", "--at", "200,200", "--size", "400x300",
                                      "--border", border});
        ASSERT_TRUE(eventually([&] { return windowOf(target).has_value(); }, 10));
        app = x11test::spawnQuiet({VELKO_DOCK_APP, "--from-mirat"});
        ASSERT_GT(app, 0);
        const auto panel = popUp({"key", "super+alt+f"});
        ASSERT_TRUE(panel) << "its keys do not answer";
        closeWithEscape(*panel);
    }

    // Whether another client can grab the combination: nobody holds it (given back at once).
    bool free(xcb_keysym_t symbol, std::uint16_t mask) {
        const xcb_keycode_t key = keycodeOf(symbol);
        xcb_generic_error_t* error = xcb_request_check(
            c, xcb_grab_key_checked(c, 1, screen->root, mask, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool isFree = error == nullptr;
        std::free(error);
        if (isFree) xcb_ungrab_key(c, key, screen->root, mask);
        xcb_flush(c);
        return isFree;
    }

    // The window manager's own ⌃⌥→ and ⌃⌥← switch its desktops, the window staying where it was.
    void desktopKeysAreItsOwn() {
        const auto here = frameOf(target);
        x11test::run("/usr/bin/xdotool", {"key", "ctrl+alt+Right"});
        EXPECT_TRUE(eventually([&] { return x11->windowServer().activeSpace() == 2; })) << "the window manager lost ⌃⌥→";
        x11test::run("/usr/bin/xdotool", {"key", "ctrl+alt+Left"});
        EXPECT_TRUE(eventually([&] { return x11->windowServer().activeSpace() == 1; })) << "the window manager lost ⌃⌥←";
        EXPECT_EQ(frameOf(target), here);
    }

    // The visible frame the window manager keeps for windows (its work area), in root coordinates.
    std::optional<support::Rect> workArea() {
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, screen->root, x11test::internAtom(c, "_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4),
            nullptr);
        std::optional<support::Rect> area;
        if (reply && xcb_get_property_value_length(reply) >= 16) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            area = support::Rect(v[0], v[1], v[2], v[3]);
        }
        std::free(reply);
        return area;
    }
};

// Stock mutter killed and started again under the running application binds its keys again as it starts:
// ⌃⌥→ still switches its workspaces, and the application holds what it leaves free.
TEST_F(X11WindowManagerKeysTest, AStockMutterKilledAndStartedAgainKeepsItsOwnKeys) {
    if (x11test::windowManager() != "mutter" || !x11test::stockSettings()) GTEST_SKIP() << "needs stock mutter";
    startTools();
    ASSERT_FALSE(HasFailure());
    desktopKeysAreItsOwn();
    int told = 0;
    x11->onWindowManagerChange([&] { ++told; });
    ASSERT_TRUE(x11test::restartSessionWindowManager());
    ASSERT_TRUE(x11test::eventuallyOn(scheduler, [&] { return told >= 2 && x11->windowManagerAnswers(); }, 60));
    ASSERT_TRUE(eventually([&] { return x11->workspace().activate(target); }));
    const auto panel = popUp({"key", "super+alt+f"});
    ASSERT_TRUE(panel) << "its keys do not answer";
    closeWithEscape(*panel);
    desktopKeysAreItsOwn();
}

// Stock jwm binds ⌥Tab but not ⌥⇧Tab: the switcher's keys go as one, so ⌥⇧Tab is left free too (it would open
// the switcher while jwm's own ⌥Tab cycles underneath), as is ⌥ with the grave-accent key.
TEST_F(X11WindowManagerKeysTest, TheSwitchersKeysAreLeftTogetherWhereTheWindowManagerHoldsOne) {
    if (x11test::windowManager() != "jwm") GTEST_SKIP() << "needs stock jwm, which binds ⌥Tab alone";
    startTools();
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(free(0xff09, XCB_MOD_MASK_1)) << "jwm holds ⌥Tab";
    EXPECT_TRUE(free(0xff09, XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT)) << "⌥⇧Tab taken without ⌥Tab";
    EXPECT_TRUE(free(0x60, XCB_MOD_MASK_1)) << "⌥` taken without ⌥Tab";
}

// ⌃⌥↑ and ⌃⌥↓, over and over, place the window on the halves of the window manager's work area to the
// pixel: an odd height's halves meet on one row, neither reaches over a panel, and each placement is
// whole (fluxbox once left a window a title bar too tall).
TEST_F(X11WindowManagerKeysTest, TheArrowKeysPlaceAWindowOnTheWorkAreasHalvesToThePixel) {
    const std::string wm = x11test::windowManager();
    if (wm != "jwm" && wm != "awesome" && wm != "fluxbox") GTEST_SKIP() << "jwm, awesome and fluxbox";
    startTools();
    ASSERT_FALSE(HasFailure());
    const auto window = windowOf(target);
    ASSERT_TRUE(window);
    // The visible frame as the tools read it (awesome publishes its bar's strut but no work area), and the
    // window manager's own work area, where it publishes one.
    const auto main = x11->screens().mainScreen();
    ASSERT_TRUE(main);
    const support::Rect v = main->visibleFrame;
    const std::optional<support::Rect> area =
        support::Rect(v.origin.x, main->frame.maxY() - v.maxY(), v.size.width, v.size.height);
    if (const auto published = workArea()) EXPECT_EQ(area, published);
    const double middle = std::round(area->minY() + area->size.height * 0.5);
    const support::Rect top(area->minX(), area->minY(), area->size.width, middle - area->minY());
    const support::Rect bottom(area->minX(), middle, area->size.width, area->maxY() - middle);
    for (int round = 0; round < 4; ++round) {
        for (const auto& [keys, half] : {std::pair{"ctrl+alt+Up", top}, std::pair{"ctrl+alt+Down", bottom}}) {
            const support::Rect zone = half;  // a lambda takes no structured binding (clang 14)
            SCOPED_TRACE(std::string(keys) + " round " + std::to_string(round));
            std::optional<support::Rect> frame;
            EXPECT_TRUE(typedToTheApplication({"key", keys}, [&] {
                return (frame = x11test::outerFrame(c, *window)) && *frame == zone;
            })) << frame.value_or(support::Rect()).origin.y << " " << frame.value_or(support::Rect()).size.height;
            // And it stays so: a placement's later request does not undo it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(x11test::outerFrame(c, *window), zone);
        }
    }
}

// i3 frames a floating window in the window it reparented it into, border included, and announces no
// frame extents; with its bar at the bottom, ⌃⌥← puts that frame on the left half to the pixel, also for a
// client with an X border of its own (xterm's), which i3 keeps inside its frame.
TEST_F(X11WindowManagerKeysTest, AFloatingWindowOfAWindowManagerWithoutExtentsIsPlacedToThePixel) {
    if (x11test::windowManager() != "i3") GTEST_SKIP() << "a window manager that announces no frame extents (i3)";
    startTools("1");
    ASSERT_FALSE(HasFailure());
    const auto window = windowOf(target);
    ASSERT_TRUE(window);
    // The user floats it (i3 binds Mod1+Shift+space as shipped, the session Mod4+Shift+space).
    x11test::run("/usr/bin/xdotool", {"key", x11test::stockSettings() ? "alt+shift+space" : "super+shift+space"});
    ASSERT_TRUE(eventually([&] {
        const auto outer = x11test::outerFrame(c, *window);
        return outer && outer->size.width < 1280;
    })) << "i3 did not float the window";
    const double visibleHeight = x11->screens().mainScreen()->visibleFrame.size.height;
    ASSERT_LT(visibleHeight, 800) << "i3's bar is not left out";
    const support::Rect zone(0, 0, 640, visibleHeight);
    std::optional<support::Rect> frame;
    EXPECT_TRUE(typedToTheApplication({"key", "ctrl+alt+Left"}, [&] {
        return (frame = x11test::outerFrame(c, *window)) && *frame == zone;
    })) << frame.value_or(support::Rect()).origin.x << "," << frame.value_or(support::Rect()).origin.y << " "
        << frame.value_or(support::Rect()).size.width << "x" << frame.value_or(support::Rect()).size.height;
}

}  // namespace
