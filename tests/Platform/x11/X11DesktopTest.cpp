// The X11 backend on a real X server and window manager (scripts/x11-session: Xvfb 1280 × 800 with
// openbox or xfwm4 and two desktops), driven with the small test-window client. Outside such a
// session every case here skips, so it never touches a developer's own windows.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/Spawn.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/HotKeyHandler.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowPlacer.hpp"
#include "Velko_Dock/Tools/WindowSnapping.hpp"
#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "linux/DesktopLinux.hpp"
#include "x11/X11ActivationHistory.hpp"
#include "x11/X11Desktop.hpp"
#include "x11/X11Replies.hpp"
#include "x11/X11Services.hpp"
#include "X11TestSupport.hpp"

#include <xcb/xcb.h>

extern char** environ;

namespace {

using platform::AXError;
using platform::AXValue;
using support::Rect;

using x11test::eventually;
using x11test::inSession;
using x11test::run;

using x11test::TestClient;

using x11test::internAtom;
using x11test::PrivateDisplay;
using x11test::SelectionOnlyWindowManager;

class X11DesktopTest : public x11test::DesktopSession {
protected:
    void TearDown() override {
        if (!inSession()) return;
        clients.clear();
        // The next case starts on an empty first desktop with the one screen-sized monitor.
        if (x11) eventually([&] { return x11->windowServer().windowList({})->empty(); });
        for (const char* name : monitorsAdded) support::spawn::run("/usr/bin/xrandr", {"--delmonitor", name}, std::chrono::seconds(10));
        support::spawn::run("/usr/bin/wmctrl", {"-s", "0"}, std::chrono::seconds(10));
        DesktopSession::TearDown();
    }

    std::optional<platform::WindowDescription> listed(const std::string& title) {
        for (auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            if (d.name == title) return d;
        return std::nullopt;
    }

    // The window's description once the window manager shows it.
    platform::WindowDescription shown(const std::string& title) {
        std::optional<platform::WindowDescription> found;
        eventually([&] {
            found = listed(title);
            return found && found->onScreen == true && found->bounds;
        });
        EXPECT_TRUE(found) << title;
        return found.value_or(platform::WindowDescription{});
    }

    // Waits until the window manager has made the new window active, as it does with new windows, so
    // that no later activation races with that one.
    void activeOnceShown(const TestClient& client, const std::string& title) {
        shown(title);
        EXPECT_TRUE(eventually(
            [&] { return velko::axAttribute<bool>(element(client.pid(), title), platform::ax::isMain) == true; }))
            << title;
    }

    platform::AXElementRef element(platform::Pid pid, const std::string& title) {
        auto app = x11->accessibility().applicationElement(pid);
        for (auto& w : velko::axElementsAttribute(app, platform::ax::windows).value_or(platform::AXElementList{}))
            if (velko::axStringAttribute(w, platform::ax::title) == title) return w;
        return nullptr;
    }

    // The window manager may pass the focus around for a moment after an activation.
    bool frontmostIs(platform::Pid pid) {
        return eventually([&] {
            auto front = x11->workspace().frontmostApplication();
            return front && front->pid == pid;
        });
    }

    std::vector<std::string> frontToBack() {
        std::vector<std::string> titles;
        for (auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            titles.push_back(d.name.value_or("?"));
        return titles;
    }

    static std::string hex(platform::WindowNumber n) { return "0x" + (std::ostringstream() << std::hex << n).str(); }

    std::vector<const char*> monitorsAdded;
};

// Reads of the active window on several threads arrive in any order; the history keeps the order in which
// the server answered them, so a late read of an earlier moment puts nothing back in front, and a window
// active only between two reads of the event thread counts once any read saw it.
TEST(ActivationHistoryTest, ReadsAreNotedInTheOrderTheServerAnsweredThem) {
    struct Read {
        xcb_window_t active;
        unsigned int sequence;
    };
    const struct {
        const char* what;
        std::vector<Read> reads;
        std::vector<xcb_window_t> order;
    } rows[] = {
        {"in order", {{1, 10}, {3, 12}, {2, 14}}, {2, 3, 1, 4}},
        {"a late read of an earlier moment", {{1, 10}, {3, 12}, {2, 14}, {3, 13}, {1, 11}}, {2, 3, 1, 4}},
        {"across the wrap of the numbers", {{1, 0xfffffff0u}, {3, 2}, {1, 0xfffffff8u}}, {3, 1, 4, 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        platform::x11::ActivationHistory history;
        for (const auto& read : row.reads) history.noteActive(read.active, read.sequence);
        EXPECT_EQ(history.frontToBack({4, 3, 2, 1}), row.order);
    }
}

TEST(X11Connect, GivesNothingWithoutADisplay) {
    support::ManualScheduler scheduler;
    EXPECT_EQ(platform::X11Desktop::connect(scheduler, ":65000"), nullptr);
}

class X11ConnectionTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        if (!inSession()) GTEST_SKIP() << "needs scripts/x11-session";
        TempHome::SetUp();
    }
};

// Started before the window manager (autostart at login), the desktop sees no windows and is not
// trusted until one answers; it is told when one starts to answer, goes, and answers again.
TEST_F(X11ConnectionTest, WaitsForAWindowManagerFollowsItAndOutlivesItsDisplay) {
    support::ManualScheduler scheduler;
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    std::unique_ptr<platform::X11Desktop> x11 = platform::X11Desktop::connect(scheduler, display.name().c_str());
    ASSERT_NE(x11, nullptr);
    EXPECT_FALSE(x11->windowManagerAnswers());
    EXPECT_FALSE(x11->accessibility().isProcessTrusted());
    EXPECT_EQ(x11->windowServer().windowList({}), std::vector<platform::WindowDescription>{});
    int told = 0;
    x11->onWindowManagerChange([&] { ++told; });
    auto answers = [&](bool answering) {
        // On a busy machine the window manager may fail to reach the new display at first: start it again.
        return eventually(
            [&] {
                if (answering) display.keepWindowManager(home);
                scheduler.runPending();
                return x11->windowManagerAnswers() == answering && x11->accessibility().isProcessTrusted() == answering;
            },
            30);
    };
    // The news is posted once the state has changed, so it may come a moment after it.
    auto toldMoreThan = [&](int count) {
        return eventually([&] {
            scheduler.runPending();
            return told > count;
        });
    };
    ASSERT_TRUE(answers(true));
    EXPECT_EQ(x11->windowManagerName(), "Openbox");
    EXPECT_TRUE(toldMoreThan(0));
    const int whenAnswering = told;
    display.stopWindowManager();
    EXPECT_TRUE(answers(false));
    EXPECT_TRUE(toldMoreThan(whenAnswering));
    EXPECT_TRUE(answers(true));

    // The display goes away: every service answers as a desktop that gives nothing away.
    display.stopWindowManager();
    display.stopServer();
    EXPECT_EQ(x11->windowServer().windowList({}), std::vector<platform::WindowDescription>{});
    EXPECT_TRUE(x11->windowServer().spacesForWindow(1).empty());
    EXPECT_FALSE(x11->accessibility().isProcessTrusted());
    EXPECT_EQ(x11->accessibility().systemWideElement()->elementAtPosition(10, 10).error, AXError::apiDisabled);
    auto app = x11->accessibility().applicationElement(::getpid());
    EXPECT_EQ(app->copyAttributeValue(platform::ax::windows).error, AXError::apiDisabled);
    EXPECT_EQ(app->setAttributeValue(platform::ax::frontmost, true), AXError::apiDisabled);
    EXPECT_TRUE(x11->workspace().runningApplications().empty());
    EXPECT_EQ(x11->workspace().frontmostApplication(), std::nullopt);
    EXPECT_FALSE(x11->workspace().activate(::getpid()));
    EXPECT_TRUE(x11->screens().screens().empty());
    x11->workspace().beep();
}

// A window manager known only by owning the screen's WM_S0 selection answers, with no name, whether it
// comes after the connection (its MANAGER message tells) or was there before; it goes with its selection.
TEST_F(X11ConnectionTest, AWindowManagerKnownOnlyByItsSelectionAnswers) {
    support::ManualScheduler scheduler;
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    auto before = platform::X11Desktop::connect(scheduler, display.name().c_str());
    ASSERT_NE(before, nullptr);
    EXPECT_FALSE(before->windowManagerAnswers());
    int told = 0;
    before->onWindowManagerChange([&] { ++told; });
    auto manager = std::make_unique<SelectionOnlyWindowManager>(display.name());
    EXPECT_TRUE(eventually([&] {
        scheduler.runPending();
        return before->windowManagerAnswers() && before->accessibility().isProcessTrusted() && told > 0;
    }));
    EXPECT_EQ(before->windowManagerName(), "");
    // The application started again meanwhile.
    auto after = platform::X11Desktop::connect(scheduler, display.name().c_str());
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(after->windowManagerAnswers());
    // Its windows are the ones listed.
    const std::string session = std::getenv("DISPLAY");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    TestClient client({"--title", "Managed"});
    ::setenv("DISPLAY", session.c_str(), 1);
    for (platform::X11Desktop* x11 : {before.get(), after.get()})
        EXPECT_TRUE(eventually([&] {
            const auto list = x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{});
            return list.size() == 1 && list.front().name == "Managed" && list.front().ownerPid == client.pid();
        }));

    manager.reset();
    for (platform::X11Desktop* x11 : {before.get(), after.get()})
        EXPECT_TRUE(eventually([&] { return !x11->windowManagerAnswers() && !x11->accessibility().isProcessTrusted(); }));
}

// Where the stacking never follows focus (i3 keeps its tree order; focus that follows the mouse leaves
// windows where they are), the switcher offers the active window first and then the others by when they
// were last active, so that ⌥Tab goes to the window the user came from; windows never active since the
// tools started follow in the stacking order. The window chosen is the one that becomes active, also when
// the window manager does not restack it in front of its application's others.
TEST_F(X11ConnectionTest, TheSwitchersWindowsFollowFocusWhereTheStackingNeverChanges) {
    support::ManualScheduler scheduler;
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    SelectionOnlyWindowManager manager(display.name());
    auto x11 = platform::X11Desktop::connect(scheduler, display.name().c_str());
    ASSERT_NE(x11, nullptr);
    ASSERT_TRUE(eventually([&] { return x11->windowManagerAnswers(); }));
    const std::string session = std::getenv("DISPLAY");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    TestClient client({"--title", "Focus", "--count", "4"});
    ::setenv("DISPLAY", session.c_str(), 1);
    auto listed = [&] { return x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}); };
    std::map<std::string, platform::WindowNumber> ids;
    ASSERT_TRUE(eventually([&] {
        ids.clear();
        for (const auto& d : listed()) ids[d.name.value_or("")] = d.number.value_or(0);
        return ids.size() == 4;
    }));
    // Clicked one after the other; none is raised.
    for (const char* title : {"Focus 1", "Focus 3", "Focus 2"}) {
        manager.activate(static_cast<xcb_window_t>(ids[title]));
        EXPECT_TRUE(eventually([&] {
            const auto list = listed();
            return !list.empty() && list.front().number == ids[title];
        })) << title;
    }
    x11test::DesktopTools on(*x11, scheduler);
    std::vector<std::string> offered;
    for (const velko::WindowInfo& w :
         velko::WindowTools::windowList(on.desktop, velko::WindowTools::applicationEntries(on.desktop.workspace, std::nullopt), on.services.background))
        offered.push_back(w.title);
    EXPECT_EQ(offered, (std::vector<std::string>{"Focus 2", "Focus 3", "Focus 1", "Focus 4"}));

    // ⌥Tab pressed twice and ⌥ let go.
    velko::WindowTools tools(on.services);
    velko::WindowSwitcher switcher(on.services, tools);
    switcher.setWindows(velko::WindowTools::windowList(on.desktop, velko::WindowTools::applicationEntries(on.desktop.workspace, std::nullopt), on.services.background));
    switcher.setSelection(2);
    switcher.activateSelection();
    EXPECT_TRUE(x11test::eventuallyOn(scheduler, [&] { return manager.active() == ids["Focus 1"]; }));
    EXPECT_EQ(listed().front().name, "Focus 1");
}

TEST_F(X11DesktopTest, ListsWindowsFrontToBackWithPidsTitlesAndOwners) {
    auto& alpha = start({"--title", "Alpha", "--class", "AlphaApp", "--icon"});
    const auto a = shown("Alpha");
    // Classic clients set no _NET_WM_PID: the pid comes from the X server.
    auto& beta = start({"--title", "Beta", "--class", "BetaApp", "--no-pid"});
    activeOnceShown(beta, "Beta");
    const auto b = shown("Beta");

    EXPECT_EQ(a.ownerPid, alpha.pid());
    EXPECT_EQ(b.ownerPid, beta.pid());
    EXPECT_EQ(a.ownerName, "AlphaApp");
    EXPECT_EQ(b.layer, 0);
    // Bounds are the frame: the client's 400 × 300 and the decorations around it, once the window
    // manager has framed it (a busy one may list the window a moment before).
    EXPECT_TRUE(eventually([&] {
        const auto now = listed("Alpha");
        return now && now->bounds && now->bounds->width.value_or(0) > 400 && now->bounds->height.value_or(0) > 300;
    }));

    ASSERT_TRUE(x11->workspace().activate(alpha.pid()));
    EXPECT_EQ(frontToBack(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_TRUE(frontmostIs(alpha.pid()));
    ASSERT_TRUE(x11->workspace().activate(beta.pid()));
    EXPECT_EQ(frontToBack(), (std::vector<std::string>{"Beta", "Alpha"}));
    EXPECT_TRUE(frontmostIs(beta.pid()));

    // Class and type are kept between lists; a change of either shows in the next ones.
    run("/usr/bin/xdotool", {"set_window", "--class", "RenamedApp", std::to_string(*a.number)});
    run("/usr/bin/xprop", {"-id", hex(*b.number), "-f", "_NET_WM_WINDOW_TYPE", "32a", "-set", "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_UTILITY"});
    EXPECT_TRUE(eventually([&] { return listed("Alpha")->ownerName == "RenamedApp"; }));
    EXPECT_TRUE(eventually([&] { return listed("Beta")->layer != 0; }));
    run("/usr/bin/xdotool", {"set_window", "--class", "AlphaApp", std::to_string(*a.number)});
    ASSERT_TRUE(eventually([&] { return listed("Alpha")->ownerName == "AlphaApp"; }));

    auto apps = x11->workspace().runningApplications();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].localizedName, "AlphaApp");
    EXPECT_EQ(apps[0].bundlePath, std::string(VELKO_X11_TEST_WINDOW));
    EXPECT_EQ(apps[0].activationPolicy, platform::ActivationPolicy::regular);
    auto icon = x11->workspace().icon(alpha.pid());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 32);
    EXPECT_EQ(icon->pixels.front(), 0x80FFFFFFu);
}

struct FrameCase {
    const char* name;
    bool maximized;
    bool primaryOnTheRight;  // the primary monitor at x = 640 of the X screen
};

class X11FrameTest : public X11DesktopTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(X11FrameTest, SetWindowFrameReadsBackExactly) {
    const FrameCase& c = GetParam();
    if (c.primaryOnTheRight) {
        run("/usr/bin/xrandr", {"--setmonitor", "VelkoLeft", "640/169x800/211+0+0", "none"});
        run("/usr/bin/xrandr", {"--setmonitor", "*VelkoRight", "640/169x800/211+640+0", "none"});
        monitorsAdded = {"VelkoLeft", "VelkoRight"};
        const auto screens = x11->screens().screens();
        ASSERT_GE(screens.size(), 2u);
        EXPECT_EQ(screens.front().frame, Rect(0, 0, 640, 800));
    }
    auto& client = start({"--title", "Framed"});
    activeOnceShown(client, "Framed");
    const auto d = shown("Framed");
    if (c.maximized) {
        run("/usr/bin/wmctrl", {"-i", "-r", hex(*d.number), "-b", "add,maximized_vert,maximized_horz"});
        ASSERT_TRUE(eventually([&] { return listed("Framed")->bounds->width == 1280.0; }));
    }
    auto window = element(client.pid(), "Framed");
    ASSERT_NE(window, nullptr);
    // The news of the window's moves tells its frame as the element reads it.
    std::atomic<int> told{0};
    auto observation = x11->accessibility().observe(
        window, {platform::ax::movedNotification, platform::ax::resizedNotification},
        [&](const std::string&, const std::optional<Rect>&) { ++told; });
    ASSERT_NE(observation, nullptr);
    EXPECT_EQ(observation->frame(), velko::axFrame(window));

    const Rect target(100, 120, 500, 350);
    velko::setWindowFrame(window, target);
    EXPECT_EQ(velko::axFrame(window), target);
    EXPECT_TRUE(eventually([&] { return told > 0 && observation->frame() == target; }))
        << "told " << told << " times";
    const auto bounds = listed("Framed")->bounds;
    EXPECT_EQ(bounds, (platform::WindowBounds{100.0, 120.0, 500.0, 350.0}));
    if (c.primaryOnTheRight) {
        // In the X screen's own coordinates the window sits on the right-hand monitor.
        const std::string info = run("/usr/bin/xwininfo", {"-id", hex(*d.number)});
        const auto at = info.find("Absolute upper-left X:");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(std::stoi(info.substr(at + 22)), 740);
    }
    // A move alone is told from the configure event, a resize after a read.
    for (const Rect& next : {Rect(180, 90, 500, 350), Rect(150, 100, 420, 300)}) {
        velko::setWindowFrame(window, next);
        EXPECT_TRUE(eventually([&] { return observation->frame() == next; })) << next.origin.x;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, X11FrameTest,
                         ::testing::Values(FrameCase{"plain", false, false}, FrameCase{"maximized", true, false},
                                           FrameCase{"primaryAt640", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client window's own rectangle in root coordinates.
std::optional<Rect> clientRect(xcb_connection_t* c, xcb_window_t window) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    std::optional<Rect> rect;
    if (at && geometry) rect = Rect(at->dst_x, at->dst_y, geometry->width, geometry->height);
    std::free(at);
    std::free(geometry);
    return rect;
}

// Resized by its left edge in even steps: openbox resizes the frame window and the client in two steps,
// and reads between the two steps of one resize step and of the next find them out of step alike. Every
// frame the watch tells keeps the right edge where it is.
TEST_F(X11DesktopTest, AFrameWatchedThroughALeftEdgeResizeKeepsItsRightEdge) {
    if (x11test::windowManager() != "openbox") GTEST_SKIP() << "the session binds edge resizes for openbox";
    auto& client = start({"--title", "Resized", "--at", "400,200", "--size", "400x300"});
    activeOnceShown(client, "Resized");
    auto window = element(client.pid(), "Resized");
    ASSERT_NE(window, nullptr);
    const auto start = velko::axFrame(window);
    ASSERT_TRUE(start);
    std::mutex mutex;
    std::vector<Rect> told;
    auto observation = x11->accessibility().observe(
        window, {platform::ax::movedNotification, platform::ax::resizedNotification},
        [&](const std::string&, const std::optional<Rect>& frame) {
            std::lock_guard lock(mutex);
            if (frame) told.push_back(*frame);
        });
    ASSERT_NE(observation, nullptr);

    x11test::Input input;
    const auto x = static_cast<int>(start->origin.x), y = static_cast<int>(start->origin.y + 12);
    input.moveTo(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    input.fake(XCB_BUTTON_PRESS, 1);
    for (int pass = 0; pass < 3; ++pass)
        for (const auto& [from, to] : {std::pair{x, 4}, std::pair{4, x}})
            for (int step = 1; step <= 25; ++step) {
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                input.moveTo(static_cast<std::int16_t>(from + ((to - from) * step) / 25), static_cast<std::int16_t>(y));
            }
    input.moveTo(4, static_cast<std::int16_t>(y));
    input.fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] {
        const auto now = velko::axFrame(window);
        return now && now->origin.x < 100 && observation->frame() == now;
    })) << "the window manager did not resize the window, or the watch did not follow";
    std::lock_guard lock(mutex);
    EXPECT_GT(told.size(), 10u);
    for (const Rect& frame : told)
        EXPECT_EQ(frame.maxX(), start->maxX()) << frame.origin.x << "," << frame.origin.y << " " << frame.size.width;
}

// A window that decorates itself (as GTK's do) draws a shadow around what it shows and says how wide it
// is in _GTK_FRAME_EXTENTS: the window is what it shows, for reads, placements and hit tests alike.
TEST_F(X11DesktopTest, ASelfDecoratedWindowIsWhatItShowsWithoutItsShadow) {
    auto& client = start({"--title", "Shadowed", "--at", "200,150", "--size", "500x400", "--shadow", "26,26,23,29"});
    activeOnceShown(client, "Shadowed");
    const auto d = shown("Shadowed");
    ASSERT_TRUE(d.bounds);
    EXPECT_EQ(d.bounds->width, 448.0);
    EXPECT_EQ(d.bounds->height, 348.0);
    auto window = element(client.pid(), "Shadowed");
    ASSERT_NE(window, nullptr);
    auto observation = x11->accessibility().observe(window, {platform::ax::movedNotification, platform::ax::resizedNotification},
                                                    [](const std::string&, const std::optional<Rect>&) {});
    ASSERT_NE(observation, nullptr);
    EXPECT_EQ(observation->frame(), velko::axFrame(window));

    // The right half: the client covers the shadow beyond it, past the screen's edges.
    const Rect target(640, 0, 640, 800);
    velko::setWindowFrame(window, target);
    EXPECT_EQ(velko::axFrame(window), target);
    EXPECT_EQ(listed("Shadowed")->bounds, (platform::WindowBounds{640.0, 0.0, 640.0, 800.0}));
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    EXPECT_EQ(clientRect(c, static_cast<xcb_window_t>(*d.number)), Rect(614, -23, 692, 852));
    xcb_disconnect(c);
    EXPECT_TRUE(eventually([&] { return observation->frame() == target; }));

    // Pressed in its shadow, the window is not hit; 50 points below what it shows (73 below its client's
    // top) it is, and there a press may still start a move.
    auto hits = [&](float x, float y) {
        auto found = x11->accessibility().systemWideElement()->elementAtPosition(x, y);
        return found.ok() && *found.value && (*found.value)->windowNumber().value == d.number;
    };
    EXPECT_FALSE(hits(630, 400));
    EXPECT_TRUE(hits(641, 1));
    const auto grabbed = velko::windowUnderPointerForDrag(x11->accessibility(), {900, 50});
    ASSERT_TRUE(grabbed);
    EXPECT_EQ(grabbed->second, target);
}

// A real GTK window with client-side decorations, where one can be run: placed by what it shows.
TEST_F(X11DesktopTest, AGtkWindowLandsOnItsZoneByWhatItShows) {
    if (!x11test::hasGtkDemo()) GTEST_SKIP() << "needs gtk3-demo";
    const pid_t pid = x11test::spawnGtkDemo();
    ASSERT_GT(pid, 0);
    x11test::Ended ended{pid};
    platform::AXElementRef window;
    ASSERT_TRUE(eventually([&] {
        auto app = x11->accessibility().applicationElement(pid);
        auto windows = velko::axElementsAttribute(app, platform::ax::windows).value_or(platform::AXElementList{});
        if (windows.empty()) return false;
        window = windows.front();
        return velko::axFrame(window).has_value();
    }, 30));
    const auto number = static_cast<xcb_window_t>(window->windowNumber().value.value_or(0));
    // Its shadow, as it publishes it (none on a desktop without a compositor).
    std::vector<double> shadow{0, 0, 0, 0};
    eventually([&] {
        const std::string text = run("/usr/bin/xprop", {"-id", hex(number), "_GTK_FRAME_EXTENTS"});
        return std::sscanf(text.c_str(), "_GTK_FRAME_EXTENTS(CARDINAL) = %lf, %lf, %lf, %lf", &shadow[0], &shadow[1],
                           &shadow[2], &shadow[3]) == 4;
    }, 5);
    const auto screen = x11->screens().mainScreen();
    ASSERT_TRUE(screen);
    const Rect visible = screen->visibleFrame;  // the primary screen: AppKit and top-left agree but for y
    const Rect target(visible.origin.x + visible.size.width / 2, 800 - visible.maxY(), visible.size.width / 2,
                      visible.size.height);
    EXPECT_TRUE(eventually([&] {
        velko::setWindowFrame(window, target);
        return velko::axFrame(window) == target;
    })) << velko::axFrame(window).value_or(Rect()).origin.x << "," << velko::axFrame(window).value_or(Rect()).origin.y
        << " " << velko::axFrame(window).value_or(Rect()).size.width << "x"
        << velko::axFrame(window).value_or(Rect()).size.height;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const auto client = clientRect(c, number);
    xcb_disconnect(c);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->origin.x, target.origin.x - shadow[0]);
    EXPECT_EQ(client->size.width, target.size.width + shadow[0] + shadow[1]);
}

// A window whose minimum size exceeds its zone takes what it needs from the zone's screen edges inward.
TEST_F(X11DesktopTest, AWindowLargerThanItsZoneEndsInsideTheScreenOnTheZonesEdges) {
    auto& client = start({"--title", "Large", "--at", "100,100", "--size", "400x300", "--min-size", "800x500"});
    activeOnceShown(client, "Large");
    auto window = element(client.pid(), "Large");
    ASSERT_NE(window, nullptr);
    const auto screen = x11->screens().screens().front();
    const double width = screen.visibleFrame.size.width, bottom = screen.frame.maxY() - screen.visibleFrame.minY();
    struct Case {
        mirat::WindowZone zone;
        bool right, low;  // against the right or bottom edge, else the left or top one
    };
    for (const Case& c : {Case{mirat::WindowZone::bottomRight, true, true}, Case{mirat::WindowZone::topRight, true, false},
                          Case{mirat::WindowZone::bottomLeft, false, true}}) {
        velko::placeWindow(window, c.zone, x11->screens());
        const auto frame = velko::axFrame(window);
        ASSERT_TRUE(frame);
        EXPECT_GE(frame->size.width, 800);
        EXPECT_GE(frame->size.height, 500);
        if (c.right)
            EXPECT_EQ(frame->maxX(), width) << c.zone.rawValue();
        else
            EXPECT_EQ(frame->minX(), 0) << c.zone.rawValue();
        if (c.low)
            EXPECT_EQ(frame->maxY(), bottom) << c.zone.rawValue();
        else
            EXPECT_EQ(frame->minY(), screen.frame.maxY() - screen.visibleFrame.maxY()) << c.zone.rawValue();
    }
}

// A dock on one of two monitors (scripts/x11-session --heads mixed): the other keeps its whole height.
TEST_F(X11DesktopTest, ADockOnOneMonitorLeavesTheOtherWhole) {
    const auto screens = x11->screens().screens();
    if (screens.size() < 2) GTEST_SKIP() << "needs two heads (scripts/x11-session --heads mixed)";
    const Rect primary = screens[0].frame, second = screens[1].frame;
    ASSERT_EQ(primary.origin, (support::Point{0, 0}));
    start({"--title", "Dock", "--dock-top", "40", "--dock-span", "0," + std::to_string(int(primary.maxX()) - 1)});
    ASSERT_TRUE(eventually([&] {
        const auto now = x11->screens().screens();
        return now.size() >= 2 && now[0].visibleFrame == Rect(0, 0, primary.size.width, primary.size.height - 40);
    })) << x11->screens().screens()[0].visibleFrame.size.height;
    EXPECT_EQ(x11->screens().screens()[1].visibleFrame, second);

    // A window on the other monitor placed into its right half fills its whole height. Xfwm and KWin keep
    // windows out of the band on every head themselves, whatever is asked of them.
    if (x11test::windowManager() == "xfwm4" || x11test::windowManager() == "kwin") return;
    const double top = primary.maxY() - second.maxY();  // the second head's top, in top-left coordinates
    auto& client = start({"--title", "Beside"});
    activeOnceShown(client, "Beside");
    auto window = element(client.pid(), "Beside");
    ASSERT_NE(window, nullptr);
    // Moved over there first (where the window manager lets it go).
    velko::setWindowFrame(window, Rect(second.minX() + 300, top + 100, 400, 300));
    ASSERT_GE(velko::axFrame(window).value_or(Rect()).midX(), second.minX());
    velko::placeWindow(window, mirat::WindowZone::rightHalf, x11->screens());
    EXPECT_EQ(velko::axFrame(window),
              Rect(second.minX() + second.size.width / 2, top, second.size.width / 2, second.size.height));
}

// A window manager that reparents its clients and announces no frame extents (i3): a window's frame is the
// window it was reparented into, title bar and borders included, so that a floating window placed in a zone
// keeps its title bar on the screen; and its bar, which the client list leaves out, is left out of the
// screen's visible frame.
TEST_F(X11DesktopTest, AFrameWithoutExtentsIsTheWindowItWasReparentedInto) {
    if (x11test::windowManager() != "i3") GTEST_SKIP() << "a window manager that announces no frame extents (i3)";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    struct Disconnect {
        xcb_connection_t* c;
        ~Disconnect() { xcb_disconnect(c); }
    } disconnect{c};
    // The window a client was reparented into, in root coordinates, its border included.
    auto outer = [&](xcb_window_t window) -> std::optional<Rect> {
        auto tree = platform::x11::own(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree) return std::nullopt;
        auto geometry = platform::x11::own(xcb_get_geometry_reply(c, xcb_get_geometry(c, tree->parent), nullptr));
        auto at = platform::x11::own(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, tree->parent, tree->root, 0, 0), nullptr));
        if (!geometry || !at) return std::nullopt;
        const double b = geometry->border_width;
        return Rect(at->dst_x - b, at->dst_y - b, geometry->width + 2 * b, geometry->height + 2 * b);
    };
    // i3's bar keeps the bottom of the screen; i3 starts it beside itself, so it may come a while later.
    std::string bars;
    ASSERT_TRUE(eventually([&] {
        const auto found =
            support::spawn::run("/usr/bin/xdotool", {"search", "--class", "i3bar"}, std::chrono::seconds(10));
        bars = found.ok() ? found.stdoutText : std::string();
        return !bars.empty();
    })) << "no i3bar";
    auto barGeometry = platform::x11::own(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(std::stoul(bars))), nullptr));
    ASSERT_TRUE(barGeometry);
    const double visibleHeight = 800 - barGeometry->height;
    EXPECT_TRUE(eventually([&] {
        const auto screen = x11->screens().mainScreen();
        return screen && screen->visibleFrame == Rect(0, barGeometry->height, 1280, visibleHeight);
    })) << x11->screens().mainScreen()->visibleFrame.size.height;

    // A dialog floats.
    auto& client = start({"--title", "Floating", "--dialog", "--at", "200,200", "--size", "400x300"});
    activeOnceShown(client, "Floating");
    const auto listedFloating = shown("Floating");
    const auto frame = outer(static_cast<xcb_window_t>(*listedFloating.number));
    ASSERT_TRUE(frame);
    EXPECT_GT(frame->size.height, 300) << "no title bar";
    auto window = element(client.pid(), "Floating");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(velko::axFrame(window), frame);
    velko::placeWindow(window, mirat::WindowZone::leftHalf, x11->screens());
    EXPECT_EQ(velko::axFrame(window), Rect(0, 0, 640, visibleHeight));
    EXPECT_EQ(outer(static_cast<xcb_window_t>(*listedFloating.number)), Rect(0, 0, 640, visibleHeight));
}

// i3 keeps a tiled window in its tile, whatever is asked (every ⌃⌥ key): the write ends with its one wait,
// and the window stays as i3 keeps it, never maximized.
TEST_F(X11DesktopTest, ATiledWindowOfAWindowManagerWithoutExtentsStaysAsItIsKept) {
    if (x11test::windowManager() != "i3") GTEST_SKIP() << "a window manager that announces no frame extents (i3)";
    auto& left = start({"--title", "Left"});
    shown("Left");
    auto& right = start({"--title", "Right"});
    activeOnceShown(right, "Right");
    // Side by side, each a half of the screen.
    ASSERT_TRUE(eventually([&] { return shown("Left").bounds->width < 700 && shown("Right").bounds->width < 700; }));
    auto window = element(right.pid(), "Right");
    ASSERT_NE(window, nullptr);
    const auto kept = velko::axFrame(window);
    ASSERT_TRUE(kept);
    window->setMessagingTimeout(1.5);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(window->setAttributeValue(platform::ax::position, AXValue::point({100, 100})), AXError::cannotComplete);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(took, 3.0) << "more than its one wait";
    EXPECT_EQ(velko::axFrame(window), kept);
    EXPECT_NE(left.pid(), right.pid());
}

// Whether a _NET_WM_STATE the window had, as a client watching it hears of each change, ever held a maximized
// state.
struct MaximizeWatch {
    explicit MaximizeWatch(xcb_window_t window) : c(xcb_connect(nullptr, nullptr)), window(window) {
        state = internAtom(c, "_NET_WM_STATE");
        vertical = internAtom(c, "_NET_WM_STATE_MAXIMIZED_VERT");
        horizontal = internAtom(c, "_NET_WM_STATE_MAXIMIZED_HORZ");
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~MaximizeWatch() { xcb_disconnect(c); }
    bool everMaximized() {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && p->atom == state) {
                auto reply = platform::x11::own(
                    xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 32), nullptr));
                if (reply) {
                    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
                    for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i)
                        maximized = maximized || atoms[i] == vertical || atoms[i] == horizontal;
                }
            }
            std::free(event);
        }
        return maximized;
    }
    xcb_connection_t* c;
    xcb_window_t window;
    xcb_atom_t state = 0, vertical = 0, horizontal = 0;
    bool maximized = false;
};

// A write the window manager refuses because it is moving the window itself (xfwm4 while the user drags the
// title bar) ends with its one wait, and the window is never maximized to take it out of a tile: it stands
// as none, and the window manager is moving it. A later placement of the window ends the earlier one's wait.
TEST_F(X11DesktopTest, AWriteRefusedDuringTheWindowManagersMoveEndsWithItsWaitAndMaximizesNothing) {
    if (x11test::windowManager() != "xfwm4") GTEST_SKIP() << "a window manager that refuses moves while it moves a window";
    auto& client = start({"--title", "Held", "--at", "300,200", "--size", "400x300"});
    activeOnceShown(client, "Held");
    const auto listedHeld = shown("Held");
    auto window = element(client.pid(), "Held");
    ASSERT_NE(window, nullptr);
    MaximizeWatch watch(static_cast<xcb_window_t>(*listedHeld.number));
    const Rect start = velko::axFrame(window).value_or(Rect());

    // The user holds the title bar and moves the window a little: the window manager moves it.
    x11test::Input input;
    const auto x = static_cast<std::int16_t>(start.midX()), y = static_cast<std::int16_t>(start.minY() + 8);
    input.moveTo(x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    input.fake(XCB_BUTTON_PRESS, 1);
    struct Release {
        x11test::Input& input;
        ~Release() { input.fake(XCB_BUTTON_RELEASE, 1); }
    } release{input};
    Rect moving;
    ASSERT_TRUE(eventually([&] {
        input.moveTo(static_cast<std::int16_t>(x + 30), static_cast<std::int16_t>(y + 20));
        input.moveTo(static_cast<std::int16_t>(x + 40), static_cast<std::int16_t>(y + 25));
        moving = velko::axFrame(window).value_or(start);
        return moving.origin != start.origin;
    })) << "the window manager did not move the window";

    // One write, its time-out 1.5 s: refused, it ends with that one wait.
    window->setMessagingTimeout(1.5);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(window->setAttributeValue(platform::ax::position, AXValue::point({40, 40})), AXError::cannotComplete);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(took, 3.0) << "more than its one wait";

    // A write waiting out a long time-out ends once a later placement of the window is asked. The later one
    // is asked once the earlier one's request has gone to the window manager: its message to the root, which
    // a client that hears of the root's children hears too.
    auto first = element(client.pid(), "Held");
    ASSERT_NE(first, nullptr);
    first->setMessagingTimeout(60);
    x11test::Input listener;
    const std::uint32_t children = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(listener.c, listener.root, XCB_CW_EVENT_MASK, &children);
    std::free(xcb_get_input_focus_reply(listener.c, xcb_get_input_focus(listener.c), nullptr));
    while (xcb_generic_event_t* stale = xcb_poll_for_event(listener.c)) std::free(stale);
    const xcb_atom_t moveResize = internAtom(listener.c, "_NET_MOVERESIZE_WINDOW");
    std::atomic<bool> firstDone{false};
    std::thread earlier([&] {
        first->setAttributeValue(platform::ax::position, AXValue::point({60, 60}));
        firstDone = true;
    });
    bool asked = false;
    EXPECT_TRUE(eventually([&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(listener.c)) {
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE && message->type == moveResize &&
                message->window == static_cast<xcb_window_t>(*listedHeld.number))
                asked = true;
            std::free(event);
        }
        return asked;
    })) << "the earlier write asked nothing";
    EXPECT_FALSE(firstDone);
    window->setAttributeValue(platform::ax::position, AXValue::point({80, 80}));
    EXPECT_TRUE(eventually([&] { return firstDone.load(); }, 10)) << "the earlier write waited on";
    if (!firstDone) first->setMessagingTimeout(0.01);
    earlier.join();

    EXPECT_EQ(velko::axFrame(window).value_or(Rect()).size, start.size);
    EXPECT_FALSE(watch.everMaximized());
}

// KWin's own tiling (Meta+←, with its settings as shipped) keeps a window in its tile against moves asked
// of it: the window is taken out of the tile and moved.
TEST_F(X11DesktopTest, AWindowTheWindowManagerTiledIsStillPlaced) {
    if (x11test::windowManager() != "kwin") GTEST_SKIP() << "KWin's own tiling";
    auto& client = start({"--title", "Tiled", "--at", "300,200", "--size", "400x300"});
    activeOnceShown(client, "Tiled");
    auto window = element(client.pid(), "Tiled");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(eventually([&] {
        run("/usr/bin/xdotool", {"key", "super+Left"});
        return eventually([&] { return velko::axFrame(window).value_or(Rect()).origin.x == 0; }, 2);
    })) << "KWin did not tile the window (needs --stock-settings)";
    const Rect target(500, 150, 520, 380);
    velko::setWindowFrame(window, target);
    EXPECT_EQ(velko::axFrame(window), target);
}

TEST_F(X11DesktopTest, AListedWindowAnswersAnAttributeAgainFromTheServer) {
    // A listing's read lives long here, so only the rule, not the clock, can make the second read fresh.
    platform::x11::X11Accessibility::setPrefetchLifetime(std::chrono::minutes(1));
    struct Restore {
        ~Restore() { platform::x11::X11Accessibility::setPrefetchLifetime(std::chrono::milliseconds(100)); }
    } restore;
    auto& client = start({"--title", "Moved"});
    activeOnceShown(client, "Moved");
    auto window = element(client.pid(), "Moved");
    ASSERT_NE(window, nullptr);
    const auto before = velko::axFrame(window);  // from the listing's read
    const auto d = shown("Moved");
    // Another program moves it.
    run("/usr/bin/wmctrl", {"-i", "-r", hex(*d.number), "-e", "0,240,180,-1,-1"});
    ASSERT_TRUE(eventually([&] { return listed("Moved")->bounds != d.bounds; }));
    const auto bounds = *listed("Moved")->bounds;
    EXPECT_EQ(velko::axFrame(window), Rect(*bounds.x, *bounds.y, *bounds.width, *bounds.height));
    EXPECT_NE(velko::axFrame(window), before);
}

TEST_F(X11DesktopTest, MinimizesRestoresActivatesAndCloses) {
    auto& first = start({"--title", "First"});
    shown("First");
    auto& second = start({"--title", "Second", "--dialog"});
    activeOnceShown(second, "Second");
    auto window = element(first.pid(), "First");
    ASSERT_NE(window, nullptr);
    // Each write waits for the window manager's news of it: a loaded machine's may take longer than the
    // tools give it.
    window->setMessagingTimeout(20);
    EXPECT_EQ(velko::axStringAttribute(window, platform::ax::subrole), platform::ax::standardWindowSubrole);
    EXPECT_EQ(velko::axStringAttribute(element(second.pid(), "Second"), platform::ax::subrole),
              platform::ax::dialogSubrole);

    ASSERT_EQ(window->setAttributeValue(platform::ax::minimized, true), AXError::success);
    EXPECT_EQ(velko::axNumberAttribute(window, platform::ax::minimized), 1.0);
    EXPECT_EQ(listed("First")->onScreen, false);
    // A minimized window stays among its application's windows.
    EXPECT_NE(element(first.pid(), "First"), nullptr);

    ASSERT_EQ(window->setAttributeValue(platform::ax::minimized, false), AXError::success);
    EXPECT_EQ(velko::axNumberAttribute(window, platform::ax::minimized), 0.0);
    EXPECT_EQ(listed("First")->onScreen, true);

    auto secondApp = x11->accessibility().applicationElement(second.pid());
    secondApp->setMessagingTimeout(20);
    ASSERT_EQ(secondApp->setAttributeValue(platform::ax::frontmost, true), AXError::success);
    EXPECT_TRUE(frontmostIs(second.pid()));
    EXPECT_EQ(velko::axAttribute<bool>(secondApp, platform::ax::frontmost), true);
    ASSERT_EQ(window->setAttributeValue(platform::ax::isMain, true), AXError::success);
    EXPECT_TRUE(frontmostIs(first.pid()));

    auto close = velko::axElementAttribute(window, platform::ax::closeButton);
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)->performAction(platform::ax::pressAction), AXError::success);
    EXPECT_TRUE(eventually([&] { return first.ended(); }));
    EXPECT_TRUE(eventually([&] { return !listed("First"); }));
    EXPECT_EQ(window->windowNumber().error, AXError::invalidElement);
    EXPECT_EQ(window->copyAttributeValue(platform::ax::position).error, AXError::invalidElement);
}

// An application that has quit is gone at once, also while its parent has not reaped it yet and signal
// 0 still reaches it.
TEST_F(X11DesktopTest, AnApplicationThatQuitIsGoneBeforeItIsReaped) {
    auto& client = start({"--title", "Quitting"});
    shown("Quitting");
    auto app = x11->accessibility().applicationElement(client.pid());
    EXPECT_EQ(velko::axStringAttribute(app, platform::ax::role), platform::ax::applicationRole);
    auto window = element(client.pid(), "Quitting");
    ASSERT_NE(window, nullptr);
    auto close = velko::axElementAttribute(window, platform::ax::closeButton);
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)->performAction(platform::ax::pressAction), AXError::success);
    // Ended, and left to be reaped.
    ASSERT_TRUE(eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(client.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == client.pid();
    }));
    ASSERT_EQ(::kill(client.pid(), 0), 0);
    EXPECT_EQ(app->copyAttributeValue(platform::ax::role).error, AXError::invalidElement);
    EXPECT_EQ(app->setAttributeValue(platform::ax::frontmost, true), AXError::invalidElement);
}

// The switcher and the Dock previews raise a window, then make its application frontmost: the raised
// window must be the one that comes forward.
TEST_F(X11DesktopTest, RaisedWindowIsTheOneItsApplicationBringsForward) {
    auto& client = start({"--title", "Stack", "--count", "3"});
    for (const char* title : {"Stack 1", "Stack 2", "Stack 3"}) shown(title);
    auto& other = start({"--title", "Other"});
    activeOnceShown(other, "Other");
    for (const char* title : {"Stack 2", "Stack 1"}) {
        auto window = element(client.pid(), title);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->performAction(platform::ax::raiseAction), AXError::success);
        EXPECT_EQ(x11->accessibility().applicationElement(client.pid())->setAttributeValue(platform::ax::frontmost, true),
                  AXError::success);
        EXPECT_EQ(frontToBack().front(), title);
        EXPECT_EQ(velko::axAttribute<bool>(window, platform::ax::isMain), true);
    }
    EXPECT_NE(other.pid(), client.pid());
}

// Connects while the root's _NET_SUPPORTED lacks the given atoms, as a window manager that does not
// announce them would; the window manager's own list is put back at once.
// The window manager's list is put back when the guard goes: the desktop follows the list as it changes.
struct SupportedList {
    std::function<void()> restore;
    ~SupportedList() {
        if (restore) restore();
    }
};

std::unique_ptr<platform::X11Desktop> connectWithout(support::Scheduler& scheduler, const std::vector<std::string>& left,
                                                     std::string* refusal, SupportedList& guard) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto intern = [&](const std::string& name) { return internAtom(c, name); };
    const xcb_atom_t supported = intern("_NET_SUPPORTED");
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr);
    std::vector<xcb_atom_t> all;
    if (reply)
        all.assign(static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)),
                   static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)) + xcb_get_property_value_length(reply) / 4);
    std::free(reply);
    std::vector<xcb_atom_t> reduced = all;
    for (const auto& name : left) std::erase(reduced, intern(name));
    // By value: the guard calls it after this function has returned.
    auto write = [c, root, supported](const std::vector<xcb_atom_t>& atoms) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, supported, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    };
    write(reduced);
    auto x11 = platform::X11Desktop::connect(scheduler, nullptr, refusal);
    guard.restore = [c, write, all] {
        write(all);
        xcb_disconnect(c);
    };
    return x11;
}

// A window manager that announces less than EWMH offers: the windows are still listed (by the client
// list when there is no stacking list, on one Space when there are no desktops), raised, moved and
// closed through the requests every window manager takes. Without a client list or an active window
// it is refused, and the refusal names what it lacks.
TEST_F(X11DesktopTest, AWindowManagerThatAnnouncesLessStillListsRaisesMovesAndClosesWindows) {
    auto& client = start({"--title", "Plain", "--count", "2"});
    shown("Plain 1");
    shown("Plain 2");
    SupportedList guard;
    auto reduced = connectWithout(scheduler, {"_NET_RESTACK_WINDOW", "_NET_MOVERESIZE_WINDOW", "_NET_CLOSE_WINDOW",
                                              "_NET_CLIENT_LIST_STACKING", "_NET_NUMBER_OF_DESKTOPS"}, nullptr, guard);
    ASSERT_NE(reduced, nullptr);
    auto titles = [&] {
        std::vector<std::string> found;
        for (auto& d : reduced->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            found.push_back(d.name.value_or("?"));
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"Plain 1", "Plain 2"}));
    EXPECT_EQ(reduced->windowServer().spacesForWindow(*shown("Plain 1").number), std::vector<platform::SpaceId>{1});

    auto element = [&](const std::string& title) -> platform::AXElementRef {
        auto app = reduced->accessibility().applicationElement(client.pid());
        for (auto& w : velko::axElementsAttribute(app, platform::ax::windows).value_or(platform::AXElementList{}))
            if (velko::axStringAttribute(w, platform::ax::title) == title) return w;
        return nullptr;
    };
    // Raised: the window manager's own stacking list, which the desktops do not read while it is not
    // announced, ends with it.
    for (const char* title : {"Plain 1", "Plain 2", "Plain 1"}) {
        auto window = element(title);
        ASSERT_NE(window, nullptr) << title;
        EXPECT_EQ(window->performAction(platform::ax::raiseAction), AXError::success);
        const std::string id = hex(*listed(title)->number);
        EXPECT_TRUE(eventually([&] {
            const std::string stacking = run("/usr/bin/xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
            return stacking.size() >= id.size() + 1 && stacking.compare(stacking.size() - id.size() - 1, id.size(), id) == 0;
        })) << title;
    }
    // Moved and resized by the frame, decorations included.
    const Rect target(100, 120, 500, 350);
    velko::setWindowFrame(element("Plain 2"), target);
    EXPECT_TRUE(eventually([&] { return listed("Plain 2")->bounds == platform::WindowBounds{100.0, 120.0, 500.0, 350.0}; }))
        << velko::axFrame(element("Plain 2")).value_or(Rect()).origin.x;
    // Closed by asking the client.
    for (const char* title : {"Plain 1", "Plain 2"}) {
        auto close = velko::axElementAttribute(element(title), platform::ax::closeButton);
        ASSERT_TRUE(close) << title;
        EXPECT_EQ((*close)->performAction(platform::ax::pressAction), AXError::success);
    }
    EXPECT_TRUE(eventually([&] { return client.ended(); }));

    for (const char* lacking : {"_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST"}) {
        std::string refusal;
        std::vector<std::string> left{lacking};
        if (std::string(lacking) == "_NET_CLIENT_LIST") left.push_back("_NET_CLIENT_LIST_STACKING");
        SupportedList lacks;
        auto lesser = connectWithout(scheduler, left, &refusal, lacks);
        ASSERT_NE(lesser, nullptr);
        // Such a window manager does not answer: no windows, no trust, until one that has it does.
        EXPECT_FALSE(lesser->windowManagerAnswers()) << lacking;
        EXPECT_FALSE(lesser->accessibility().isProcessTrusted()) << lacking;
        EXPECT_EQ(refusal, lacking);
    }
}

TEST_F(X11DesktopTest, WindowOnTheSecondDesktopIsAnotherSpace) {
    auto& client = start({"--title", "Pair", "--count", "2", "--class", "PairApp"});
    const auto one = shown("Pair 1");
    const auto two = shown("Pair 2");
    run("/usr/bin/wmctrl", {"-i", "-r", hex(*two.number), "-t", "1"});
    ASSERT_TRUE(eventually([&] { return listed("Pair 2")->onScreen == false; }));

    EXPECT_NE(element(client.pid(), "Pair 1"), nullptr);
    EXPECT_EQ(element(client.pid(), "Pair 2"), nullptr);
    auto& server = x11->windowServer();
    EXPECT_EQ(server.activeSpace(), 1u);
    EXPECT_EQ(server.spacesForWindow(*two.number), std::vector<platform::SpaceId>{2});
    EXPECT_FALSE(velko::isOnOtherSpace(server, *one.number));
    EXPECT_TRUE(velko::isOnOtherSpace(server, *two.number));

    platform::LinuxDesktop linux(x11->screens(), "com.example.velko.tests", "Velko Tests");
    const platform::Desktop desktop = x11->desktop(linux.desktop());
    velko::InlineBackground inTurn;
    const auto list = velko::WindowTools::windowList(desktop, velko::WindowTools::applicationEntries(desktop.workspace, {}), inTurn);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].title, "Pair 1");
    EXPECT_NE(list[0].element, nullptr);
    EXPECT_EQ(list[1].title, "Pair 2");
    EXPECT_EQ(list[1].element, nullptr);
    EXPECT_FALSE(list[1].onScreen);

    // On every desktop: each desktop's number, so never on another Space.
    start({"--title", "Everywhere", "--all-desktops"});
    const auto everywhere = shown("Everywhere");
    EXPECT_EQ(server.spacesForWindow(*everywhere.number), (std::vector<platform::SpaceId>{1, 2}));
    EXPECT_FALSE(velko::isOnOtherSpace(server, *everywhere.number));
}

// Activation carries the server's time: mutter takes a request with none for a buggy client's and does
// not show the window's desktop.
TEST_F(X11DesktopTest, ActivatingAWindowOnAnotherDesktopShowsThatDesktop) {
    // openbox brings such a window forward where it is and xfwm4 to the current desktop, as their users
    // set them; mutter shows its desktop.
    if (x11test::windowManager() != "mutter") GTEST_SKIP() << "mutter's case";
    auto& client = start({"--title", "Away"});
    const auto away = shown("Away");
    run("/usr/bin/wmctrl", {"-i", "-r", hex(*away.number), "-t", "1"});
    ASSERT_TRUE(eventually([&] { return listed("Away")->onScreen == false; }));
    ASSERT_EQ(x11->windowServer().activeSpace(), 1u);

    x11->workspace().activate(client.pid());
    EXPECT_TRUE(eventually([&] { return x11->windowServer().activeSpace() == 2; }));
    EXPECT_TRUE(frontmostIs(client.pid()));
}

// The desktop's own edge tiling is read where the window manager that runs keeps it, whatever
// XDG_CURRENT_DESKTOP says: the session's settings (GLib's keyfile backend in its folder, fluxbox's init
// file), which turn it off, or the window manager's as shipped, which have it on.
TEST_F(X11DesktopTest, TheWindowManagersOwnEdgeTilingIsReadWhereItKeepsIt) {
    const char* sessionConfig = std::getenv("VELKO_X11_CONFIG");
    if (!sessionConfig) GTEST_SKIP() << "needs the session's configuration folder";
    std::map<std::string, std::optional<std::string>> saved;
    // fluxbox keeps its settings in the session's home folder, the one above the configuration folder.
    const std::string sessionHome = std::string(sessionConfig).substr(0, std::string(sessionConfig).rfind('/'));
    const std::pair<const char*, std::string> environment[] = {{"GSETTINGS_BACKEND", "keyfile"},
                                                               {"XDG_CONFIG_HOME", sessionConfig},
                                                               {"XDG_CURRENT_DESKTOP", "KDE"},
                                                               {"HOME", sessionHome}};
    for (const auto& [name, value] : environment) {
        const char* before = std::getenv(name);
        saved[name] = before ? std::optional<std::string>(before) : std::nullopt;
        ::setenv(name, value.c_str(), 1);
    }
    auto desktop = platform::X11Desktop::connect(scheduler);
    ASSERT_NE(desktop, nullptr);
    platform::LinuxDesktop linux(desktop->screens(), "com.example.velko.tests", "Velko Tests");
    const platform::EdgeTiling tiling = desktop->desktop(linux.desktop()).windowManager.edgeTilingEnabled();
    for (const auto& [name, value] : saved)
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());

    const std::string wm = x11test::windowManager();
    const bool stock = x11test::stockSettings();
    const std::map<std::string, platform::TilingDesktop> desktops{
        {"openbox", platform::TilingDesktop::openbox},    {"xfwm4", platform::TilingDesktop::xfce},
        {"mutter", platform::TilingDesktop::gnome},       {"kwin", platform::TilingDesktop::kde},
        {"metacity", platform::TilingDesktop::flashback}, {"marco", platform::TilingDesktop::mate},
        {"muffin", platform::TilingDesktop::cinnamon},    {"fluxbox", platform::TilingDesktop::fluxbox},
        {"jwm", platform::TilingDesktop::jwm},            {"awesome", platform::TilingDesktop::awesome}};
    EXPECT_EQ(tiling.desktop, desktops.at(wm)) << desktop->windowManagerName();
    // xfwm4 keeps its settings behind the session bus of its own session, out of this test's reach.
    if (wm == "metacity" || wm == "marco" || wm == "muffin") EXPECT_EQ(tiling.enabled, stock) << wm;
    // mutter's is off as shipped here.
    if (wm == "openbox" || wm == "mutter" || wm == "fluxbox" || wm == "jwm") EXPECT_FALSE(tiling.enabled) << wm;
    // fluxbox, openbox (from the file it was given, the session's, else its own as shipped) and jwm tile
    // nothing, but switch desktops while a dragged window is held against a side edge as shipped.
    if (wm == "fluxbox" || wm == "openbox" || wm == "jwm") EXPECT_EQ(tiling.wrapsWindows, stock) << wm;
    // awesome snaps a window dragged to an edge itself, as shipped.
    if (wm == "awesome") EXPECT_TRUE(tiling.enabled);
}

// The window manager names a new window in _NET_CLIENT_LIST_STACKING and _NET_CLIENT_LIST one after
// the other (a busy openbox for a good part of a second). A read between the two (written here by the
// test, as the window manager leaves it for a moment) still counts the window's application as running,
// as the window list already shows it, finds its icon, and a placement of the window returns once the
// window manager has taken it.
TEST_F(X11DesktopTest, AnApplicationWhoseWindowIsListedRunsAlsoBeforeTheClientListNamesIt) {
    auto& gamma = start({"--title", "Gamma", "--class", "GammaApp", "--icon", "--at", "200,150", "--size", "400x300"});
    activeOnceShown(gamma, "Gamma");
    auto window = element(gamma.pid(), "Gamma");
    ASSERT_NE(window, nullptr);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto intern = [&](const std::string& name) { return internAtom(c, name); };
    const xcb_atom_t clientList = intern("_NET_CLIENT_LIST"), stackingList = intern("_NET_CLIENT_LIST_STACKING");
    auto read = [&](xcb_atom_t list) -> std::optional<std::vector<std::uint32_t>> {
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 1u << 16), nullptr);
        std::optional<std::vector<std::uint32_t>> words;
        if (reply && reply->type != XCB_ATOM_NONE)
            words.emplace(static_cast<const std::uint32_t*>(xcb_get_property_value(reply)),
                          static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) +
                              xcb_get_property_value_length(reply) / 4);
        std::free(reply);
        return words;
    };
    auto write = [&](xcb_atom_t list, const std::vector<std::uint32_t>& words) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, list, XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(words.size()), words.data());
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    };
    const auto clients = read(clientList);
    ASSERT_TRUE(clients);
    // xfwm4 writes no stacking list before its first restack: the moment is written whole.
    const auto stacking = read(stackingList);
    if (!stacking) write(stackingList, *clients);
    write(clientList, {});
    bool running = false;
    for (const auto& app : x11->workspace().runningApplications()) running = running || app.pid == gamma.pid();
    EXPECT_TRUE(running);
    EXPECT_TRUE(x11->workspace().runningApplication(gamma.pid()).has_value());
    EXPECT_TRUE(x11->workspace().icon(gamma.pid()).has_value());
    for (const Rect& target : {Rect(300, 100, 500, 400), Rect(120, 80, 420, 330)}) {
        velko::setWindowFrame(window, target);
        EXPECT_EQ(velko::axFrame(window), target);
    }
    write(clientList, *clients);
    if (!stacking) xcb_delete_property(c, root, stackingList);
    xcb_flush(c);
    xcb_disconnect(c);
}

TEST_F(X11DesktopTest, TellsWhenThisProcessBecomesActive) {
    // A window of this process, on a connection of its own.
    xcb_connection_t* own = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(own), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(own)).data;
    const xcb_window_t window = xcb_generate_id(own);
    xcb_create_window(own, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const std::string title = "Own window";
    xcb_change_property(own, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                        title.data());
    xcb_map_window(own, window);
    xcb_flush(own);
    auto& other = start({"--title", "Other"});
    activeOnceShown(other, "Other");
    shown("Own window");

    int calls = 0;
    const auto token = x11->workspace().observeOwnActivation([&calls] { ++calls; });
    // The window manager's change reaches the backend as an event: wait until it made the process the
    // front one, then until the observer had what it is owed. Calls that must not come get a moment
    // to show up after that.
    auto activate = [&](platform::Pid pid) {
        EXPECT_TRUE(x11->workspace().activate(pid));
        EXPECT_TRUE(frontmostIs(pid));
    };
    auto callsReach = [&](int expected) {
        return eventually([&] {
            scheduler.runPending();
            return calls == expected;
        });
    };
    auto callsStay = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        scheduler.runPending();
        return calls;
    };
    activate(::getpid());
    EXPECT_TRUE(callsReach(1));
    EXPECT_EQ(x11->workspace().runningApplication(::getpid())->activationPolicy, platform::ActivationPolicy::accessory);
    activate(other.pid());
    EXPECT_EQ(callsStay(), 1);
    activate(::getpid());
    EXPECT_TRUE(callsReach(2));
    EXPECT_EQ(callsStay(), 2);
    x11->workspace().removeObserver(token);
    activate(other.pid());
    activate(::getpid());
    EXPECT_EQ(callsStay(), 2);
    xcb_disconnect(own);
}

TEST_F(X11DesktopTest, LeftHalfHotKeyPlacesTheFocusedWindowUnderATopStrut) {
    start({"--title", "Dock", "--dock-top", "30"});
    auto& client = start({"--title", "Focused"});
    activeOnceShown(client, "Focused");
    ASSERT_TRUE(eventually([&] {
        auto screen = x11->screens().mainScreen();
        return screen && screen->visibleFrame.size.height == 770;
    }));
    ASSERT_TRUE(x11->workspace().activate(client.pid()));

    x11test::DesktopTools on(*x11, scheduler);
    velko::ToolServices& services = on.services;
    velko::WindowTools tools(services);
    tools.hotKeyPressed(21);
    scheduler.runPending();

    // The tools give each write half a second; a busy machine may need longer to settle.
    EXPECT_TRUE(eventually([&] { return velko::axFrame(element(client.pid(), "Focused")) == Rect(0, 30, 640, 770); }));
}

}  // namespace
