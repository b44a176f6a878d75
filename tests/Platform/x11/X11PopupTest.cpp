// The application's popups on the X11 test session, as other programs see them: the placement panel
// and the switcher are managed windows kept out of task bars and pagers, undecorated, above the
// others, and the placement panel has the keyboard. Their corners are square while no compositing
// manager owns _NET_WM_CM_S0 and rounded once one does. Outside the session these cases skip.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

using x11test::eventually;
using x11test::inSession;

pid_t spawnQuiet(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&files);
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// A window id as wmctrl (padded) and xprop write it.
std::string hex(xcb_window_t window, bool padded) {
    char text[16];
    std::snprintf(text, sizeof text, padded ? "0x%08x" : "0x%x", window);
    return text;
}

std::string run(const std::string& tool, std::vector<std::string> args) {
    auto result = support::spawn::run(tool, args, std::chrono::seconds(10));
    EXPECT_TRUE(result.ok()) << tool << ": " << result.stderrText;
    return result.stdoutText;
}

class X11PopupTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        if (!inSession()) GTEST_SKIP() << "needs scripts/x11-session";
        TempHome::SetUp();
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            if (const char* v = std::getenv(name)) saved[name] = v;
            const std::string folder = root + "/" + name;
            ::mkdir(folder.c_str(), 0700);
            ::setenv(name, folder.c_str(), 1);
        }
        // This program draws off screen; the application it starts draws on the session's display.
        if (const char* v = std::getenv("QT_QPA_PLATFORM")) saved["QT_QPA_PLATFORM"] = v;
        ::unsetenv("QT_QPA_PLATFORM");
        c = xcb_connect(nullptr, nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        x11 = platform::X11Desktop::connect(scheduler);
        ASSERT_NE(x11, nullptr);
        // The window manager's compositor may start a moment after the window manager answers.
        ASSERT_TRUE(eventually([&] { return x11->compositing() == x11test::composited(); }));
    }
    void TearDown() override {
        if (!inSession()) return;
        end(app);
        end(target);
        x11.reset();
        xcb_disconnect(c);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM"}) {
            if (auto it = saved.find(name); it != saved.end())
                ::setenv(name, it->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
        TempHome::TearDown();
    }

    // The application with the switcher and the placement panel on (and snapping when asked), started
    // as the host starts it (no settings window), beside one window of another program.
    void startApplication(bool snapping = false) {
        {
            const mirat::ModuleApp& module = mirat::ModuleApp::dock();
            platform::LinuxDesktop linux(x11->screens(), module.bundleID(), module.name());
            auto& defaults = linux.desktop().preferences.standard();
            for (const char* key : {velko::WindowTools::switcherKey, velko::WindowTools::placementPanelKey,
                                    velko::ModuleRuntime::importedKey, velko::ModuleRuntime::launchedBeforeKey})
                defaults.setBool(key, true);
            defaults.setBool(velko::WindowTools::snappingKey, snapping);
            defaults.setString(velko::WindowTools::switcherStyleKey, "list");
            defaults.synchronize();
        }
        target = spawnQuiet({VELKO_X11_TEST_WINDOW, "--title", "Target", "--at", "200,200", "--size", "400x300"});
        ASSERT_TRUE(eventually([&] { return windowOf(target).has_value(); }, 10));
        app = spawnQuiet({VELKO_DOCK_APP, "--from-mirat"});
        ASSERT_GT(app, 0);
    }

    // The managed window of the pid, if it has one.
    std::optional<xcb_window_t> windowOf(pid_t pid) {
        for (const auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            if (d.ownerPid == pid && d.number) return static_cast<xcb_window_t>(*d.number);
        return std::nullopt;
    }

    // Types the keys until the application shows a window (its keys are grabbed a moment after it starts).
    std::optional<xcb_window_t> popUp(const std::vector<std::string>& keys) {
        std::optional<xcb_window_t> popup;
        eventually([&] {
            run("/usr/bin/xdotool", keys);
            return eventually([&] { return (popup = windowOf(app)).has_value(); }, 1);
        }, 20);
        return popup;
    }

    // The pixel the screen shows one point inside the window's top-left corner.
    std::uint32_t cornerPixel(xcb_window_t window) {
        auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, screen->root, 1, 1), nullptr);
        if (!at) return 0xDEADBEEF;
        const std::uint32_t pixel = screenPixel(at->dst_x, at->dst_y);
        std::free(at);
        return pixel;
    }

    // The pixel the screen shows at (x, y) of the root.
    std::uint32_t screenPixel(std::int16_t x, std::int16_t y) {
        auto* image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, y, 1, 1, ~0u), nullptr);
        if (!image) return 0xDEADBEEF;
        std::uint32_t pixel = 0;
        if (xcb_get_image_data_length(image) >= 4) pixel = *reinterpret_cast<std::uint32_t*>(xcb_get_image_data(image));
        std::free(image);
        return pixel & 0xFFFFFF;
    }

    // `a` covered by `b` at the given opacity, per channel.
    static std::uint32_t mix(std::uint32_t a, std::uint32_t b, double opacity) {
        std::uint32_t out = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
            const double channel = ((a >> shift) & 0xFF) * (1 - opacity) + ((b >> shift) & 0xFF) * opacity;
            out |= static_cast<std::uint32_t>(std::lround(channel)) << shift;
        }
        return out;
    }
    // Each channel within a few steps: blending rounds.
    static bool near(std::uint32_t a, std::uint32_t b) {
        for (int shift = 0; shift <= 16; shift += 8)
            if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 3) return false;
        return true;
    }

    // The application's windows on screen that the window manager does not manage: the overlays.
    std::vector<xcb_window_t> overlaysOf(pid_t pid) {
        std::vector<xcb_window_t> found;
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
        if (!tree) return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            const bool shown = attributes && attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (shown && pidProperty(children[i]) == pid) found.push_back(children[i]);
        }
        std::free(tree);
        return found;
    }

    std::optional<pid_t> pidProperty(xcb_window_t window) {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
        if (!atom) return std::nullopt;
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::free(atom);
        std::optional<pid_t> pid;
        if (reply && xcb_get_property_value_length(reply) == 4) pid = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return pid;
    }

    // The outer frame of the managed window of the pid, in root coordinates.
    std::optional<support::Rect> frameOf(pid_t pid) {
        for (const auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            if (d.ownerPid == pid && d.bounds && d.onScreen == true)
                return support::Rect(d.bounds->x.value_or(0), d.bounds->y.value_or(0), d.bounds->width.value_or(0),
                                     d.bounds->height.value_or(0));
        return std::nullopt;
    }

    // Points and presses as a device does, through XTEST.
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, screen->root, x, y, 0);
        xcb_flush(c);
    }

    support::ManualScheduler scheduler;
    std::unique_ptr<platform::X11Desktop> x11;
    xcb_connection_t* c = nullptr;
    const xcb_screen_t* screen = nullptr;
    pid_t app = -1, target = -1;
    std::map<std::string, std::string> saved;
};

TEST_F(X11PopupTest, PopupsStayOutOfTaskBarsAndPagersAboveTheOthersAndThePanelHasTheKeyboard) {
    startApplication();
    const struct {
        const char* what;
        std::vector<std::string> open, close;
        bool focused;
    } popups[] = {
        {"placement panel", {"key", "super+alt+f"}, {"key", "Escape"}, true},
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
            for (const char* expected : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
                if (state.find(expected) == std::string::npos) return false;
            return true;
        })) << state;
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
        }
        run("/usr/bin/xdotool", p.close);
        EXPECT_TRUE(eventually([&] { return !windowOf(app).has_value(); }, 10));
    }
    // The switcher activates its choice on a thread of its own: let it finish before the end.
    EXPECT_TRUE(eventually([&] { return run("/usr/bin/xprop", {"-root", "_NET_ACTIVE_WINDOW"}).find(hex(*windowOf(target), false)) != std::string::npos; }));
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
        }
        run("/usr/bin/xdotool", {"key", "Escape"});
        EXPECT_TRUE(eventually([&] { return !windowOf(app).has_value(); }, 10));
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
    startApplication(/*snapping=*/true);
    // The tools are running once the placement panel's key answers: snapping starts before the keys.
    ASSERT_TRUE(popUp({"key", "super+alt+f"}));
    run("/usr/bin/xdotool", {"key", "Escape"});
    ASSERT_TRUE(eventually([&] { return !windowOf(app).has_value(); }, 10));
    std::optional<support::Rect> frame;
    ASSERT_TRUE(eventually([&] { return (frame = frameOf(target)).has_value(); }));

    // The user grabs the title bar and drags it to the left edge in ten steps; the window manager
    // moves the window along on its own.
    const auto x = static_cast<std::int16_t>(frame->origin.x + frame->size.width / 2);
    const auto y = static_cast<std::int16_t>(frame->origin.y + 8);
    fake(XCB_MOTION_NOTIFY, 0, x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fake(XCB_BUTTON_PRESS, 1);
    for (int step = 1; step <= 10; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x - (x * step) / 10), y);
    }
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
            inside = screenPixel(100, static_cast<std::int16_t>(frame->origin.y + frame->size.height / 2));
            edge = screenPixel(blended ? 4 : 6, 400);
            return near(inside, expectedInside) && near(edge, blue);
        })) << std::hex << "inside " << inside << ", edge " << edge;
    }

    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return frameOf(target) == support::Rect(0, 0, 640, 800); }));
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty() && !windowOf(app).has_value(); }));
}

}  // namespace
