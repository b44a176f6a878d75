// The input monitor in the X11 test session, driven through XTEST: what it tells of the left button
// when monitors come and go during a press, the drags of a press its monitors ignore, and, on a server
// with two heads (scripts/x11-session --heads 2), pointer readings and snapping zones after the primary
// monitor moved while the monitor or the application runs. Outside the session these cases skip.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "X11TestSupport.hpp"
#include "x11/X11EventMonitor.hpp"
#include "x11/X11Replies.hpp"

namespace {

using platform::EventType;
using x11test::eventually;
using x11test::eventuallyOn;
using x11test::inSession;
using x11test::run;

bool twoHeads() {
    const char* heads = std::getenv("VELKO_X11_HEADS");
    return heads && std::string(heads) == "2";
}

// Two heads of 1280 x 800 side by side: the primary one (DUMMY0) on the left as the session starts
// them, or on the right with the other one left of it, as when a laptop is docked beside a monitor on
// its left. Root coordinates of the primary monitor's top-left.
void primaryOnTheRight(bool right) {
    if (right)
        run("/usr/bin/xrandr", {"--output", "DUMMY1", "--pos", "0x0", "--output", "DUMMY0", "--pos", "1280x0"});
    else
        run("/usr/bin/xrandr", {"--output", "DUMMY0", "--pos", "0x0", "--output", "DUMMY1", "--pos", "1280x0"});
}

// A monitor of its own on a main queue of its own, so that every post of it shows there.
class X11EventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inSession()) GTEST_SKIP() << "needs scripts/x11-session";
        events = std::make_unique<platform::x11::X11EventMonitor>(nullptr, queue);
    }
    void TearDown() override {
        events.reset();
        if (inSession() && twoHeads()) primaryOnTheRight(false);
    }

    platform::MonitorToken watch(platform::EventMask mask) {
        const auto token = events->addGlobalMonitor(mask, [this](const platform::InputEvent& e) { seen.push_back(e); });
        EXPECT_TRUE(token);
        // A round trip on the monitor's connection: its selection is in place before the input.
        events->pointerLocation();
        return token.value_or(platform::MonitorToken{});
    }
    // Moves from (100, 300) rightwards, until the server has them all; then the posts they caused.
    std::size_t sweep() {
        for (int i = 0; i <= 30; ++i) input.moveTo(static_cast<std::int16_t>(100 + 10 * i), 300);
        EXPECT_TRUE(eventually([&] { return events->pointerLocation() == support::Point{400, 300}; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return queue.runPending();
    }
    void settle() { x11test::settle(queue); }
    // Presses the left button once the monitor has seen it: the number it gave the press.
    std::uint64_t pressLeft() {
        input.fake(XCB_BUTTON_PRESS, 1);
        EXPECT_TRUE(eventuallyOn(queue, [&] { return !seen.empty() && seen.back().type == EventType::leftMouseDown; }));
        return seen.empty() ? 0 : seen.back().press;
    }
    std::vector<EventType> typesSeen() const {
        std::vector<EventType> types;
        for (const auto& e : seen)
            if (types.empty() || types.back() != e.type) types.push_back(e.type);
        return types;
    }

    support::ManualScheduler queue;
    std::unique_ptr<platform::x11::X11EventMonitor> events;
    x11test::Input input;
    std::vector<platform::InputEvent> seen;
};

const platform::EventMask drags = platform::eventMask(EventType::leftMouseDown) |
                                  platform::eventMask(EventType::leftMouseDragged) |
                                  platform::eventMask(EventType::leftMouseUp);

// A socket another thread waits on for a reply stays readable until that thread reads it: the event
// thread sleeps through that rather than waking again and again, and is woken when the wait ends.
TEST(X11SocketWatch, ASleeperIsNotWokenByASocketAnotherThreadIsWaitingOnButWhenTheWaitEnds) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::x11::SocketWatch watch;
    ASSERT_TRUE(watch.ready());
    watch.enter();
    ASSERT_EQ(::write(pair[1], "r", 1), 1);  // the reply, not yet read
    std::atomic<int> wakes{0};
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        while (!done) {
            watch.sleep(pair[0]);
            ++wakes;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(wakes.load(), 0);
    done = true;
    watch.leave();
    EXPECT_TRUE(eventually([&] { return wakes.load() > 0; }));
    sleeper.join();
    EXPECT_EQ(wakes.load(), 1);
    for (int fd : pair) ::close(fd);
}

// The only monitor goes while the left button is down, so its release is seen by nobody: plain moves
// asked for afterwards are moves, not drags.
TEST_F(X11EventMonitorTest, PlainMovesAfterTheOnlyMonitorWentDuringAPressAreToldAsMoves) {
    input.moveTo(100, 300);
    const auto first = watch(drags);
    input.fake(XCB_BUTTON_PRESS, 1);
    ASSERT_TRUE(eventuallyOn(queue, [&] { return !seen.empty(); }));
    events->removeMonitor(first);
    events->pointerLocation();  // a round trip: the server sends nothing more before the release
    input.fake(XCB_BUTTON_RELEASE, 1);
    settle();

    seen.clear();
    const auto plain = watch(platform::eventMask(EventType::mouseMoved));
    EXPECT_GT(sweep(), 0u);
    EXPECT_EQ(typesSeen(), std::vector<EventType>{EventType::mouseMoved});
    events->removeMonitor(plain);
}

// Once its only monitor ignores a press, that press's drags cost not even a post; its release is still
// told, and the next press's drags come again. Ignoring a press already over changes nothing.
TEST_F(X11EventMonitorTest, DragsOfAPressItsMonitorsIgnoreAreNotReadAndTheNextPressBringsThemBack) {
    input.moveTo(100, 300);
    const auto token = watch(drags);

    const std::uint64_t ignored = pressLeft();
    EXPECT_NE(ignored, 0u);
    events->ignoreDrags(token, ignored);
    seen.clear();
    EXPECT_EQ(sweep(), 0u) << "the drags of an ignored press were read and posted";
    input.fake(XCB_BUTTON_RELEASE, 1);
    settle();
    EXPECT_EQ(typesSeen(), std::vector<EventType>{EventType::leftMouseUp});

    input.moveTo(100, 300);
    const std::uint64_t next = pressLeft();
    EXPECT_GT(next, ignored);
    events->ignoreDrags(token, ignored);
    seen.clear();
    EXPECT_GT(sweep(), 0u);
    input.fake(XCB_BUTTON_RELEASE, 1);
    settle();
    EXPECT_EQ(typesSeen(), (std::vector<EventType>{EventType::leftMouseDragged, EventType::leftMouseUp}));
    for (const auto& e : seen) EXPECT_EQ(e.press, next);
    events->removeMonitor(token);
}

// A wheel's notches are buttons 4 to 7 to the server: no monitor hears of them, and during a drag they
// neither end it nor stand for its release.
TEST_F(X11EventMonitorTest, AWheelsNotchesReachNoMonitorAndLeaveADragAlone) {
    input.moveTo(100, 300);
    watch(drags | platform::eventMask(EventType::rightMouseDown));
    auto turnTheWheel = [&] {
        for (std::uint8_t button : {4, 5, 6, 7, 5, 5}) {
            input.fake(XCB_BUTTON_PRESS, button);
            input.fake(XCB_BUTTON_RELEASE, button);
        }
        settle();
    };
    turnTheWheel();
    EXPECT_TRUE(seen.empty());

    const std::uint64_t press = pressLeft();
    seen.clear();
    turnTheWheel();
    EXPECT_TRUE(seen.empty());
    EXPECT_GT(sweep(), 0u);
    turnTheWheel();
    input.fake(XCB_BUTTON_RELEASE, 1);
    settle();
    EXPECT_EQ(typesSeen(), (std::vector<EventType>{EventType::leftMouseDragged, EventType::leftMouseUp}));
    for (const auto& e : seen) EXPECT_EQ(e.press, press);
}

// A scroll wheel's notches are a press and a release each: releases are asked of the server only while a left
// press is followed, so that a notch wakes the monitor once, not twice. A click let go before the server had
// that word is told all the same, and leaves nothing asked for that belongs to a press.
TEST_F(X11EventMonitorTest, ButtonReleasesAreAskedForOnlyWhileALeftPressIsFollowed) {
    input.moveTo(100, 300);
    watch(drags | platform::eventMask(EventType::rightMouseDown));
    // The raw events this monitor's connection asks of the server on the root.
    auto selected = [&]() -> std::uint32_t {
        xcb_connection_t* c = events->pump()->connection();
        platform::x11::EventPump::Settled settled{*events->pump()};
        auto reply = platform::x11::own(
            xcb_input_xi_get_selected_events_reply(c, xcb_input_xi_get_selected_events(c, events->pump()->root()), nullptr));
        if (!reply) return 0;
        std::uint32_t bits = 0;
        for (auto it = xcb_input_xi_get_selected_events_masks_iterator(reply.get()); it.rem; xcb_input_event_mask_next(&it))
            if (it.data->deviceid == XCB_INPUT_DEVICE_ALL_MASTER && it.data->mask_len > 0)
                bits |= *xcb_input_event_mask_mask(it.data);
        return bits;
    };
    constexpr std::uint32_t press = XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS;
    constexpr std::uint32_t release = XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    constexpr std::uint32_t motion = XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    EXPECT_EQ(selected() & (press | release | motion), press);

    // Scrolling, and a right click: still no releases.
    for (std::uint8_t button : {4, 5, 3}) {
        input.fake(XCB_BUTTON_PRESS, button);
        input.fake(XCB_BUTTON_RELEASE, button);
    }
    settle();
    EXPECT_EQ(selected() & (press | release | motion), press);

    // A left press held: its release and drags are asked for until the release.
    const std::uint64_t held = pressLeft();
    EXPECT_TRUE(eventually([&] { return (selected() & (release | motion)) == (release | motion); }));
    input.fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventuallyOn(queue, [&] { return seen.back().type == EventType::leftMouseUp; }));
    EXPECT_EQ(seen.back().press, held);
    EXPECT_TRUE(eventually([&] { return (selected() & (press | release | motion)) == press; }));

    // Clicks whose release comes at once: each is told, and nothing of a press stays asked for.
    seen.clear();
    for (int click = 0; click < 5; ++click) {
        input.fake(XCB_BUTTON_PRESS, 1);
        input.fake(XCB_BUTTON_RELEASE, 1);
    }
    settle();
    EXPECT_TRUE(eventuallyOn(queue, [&] {
        return std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.type == EventType::leftMouseUp; }) == 5;
    }));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.type == EventType::leftMouseDown; }), 5);
    EXPECT_EQ(selected() & (press | release | motion), press);
}

// Drags of a press within the region its monitor calls quiet cost no post; those outside it still come,
// and the next press's drags come everywhere.
TEST_F(X11EventMonitorTest, DragsWithinTheQuietRegionOfTheirPressAreNotPosted) {
    input.moveTo(100, 300);
    const auto token = watch(drags);
    auto dragThrough = [&](std::initializer_list<std::int16_t> xs) {
        for (std::int16_t x : xs) {
            input.moveTo(x, 300);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        settle();
    };

    const std::uint64_t press = pressLeft();
    events->quietDragsWithin(token, press, support::Rect(50, 250, 300, 100));
    seen.clear();
    dragThrough({150, 200, 250});
    EXPECT_TRUE(seen.empty()) << "drags within the quiet region were posted";
    dragThrough({400});
    EXPECT_EQ(typesSeen(), std::vector<EventType>{EventType::leftMouseDragged});
    if (!seen.empty()) EXPECT_EQ(seen.back().location, (support::Point{400, 300}));
    input.fake(XCB_BUTTON_RELEASE, 1);
    settle();

    input.moveTo(100, 300);
    EXPECT_GT(pressLeft(), press);
    seen.clear();
    dragThrough({200});
    EXPECT_EQ(typesSeen(), std::vector<EventType>{EventType::leftMouseDragged});
    input.fake(XCB_BUTTON_RELEASE, 1);
    settle();
    events->removeMonitor(token);
}

// Escape is told as a key-down (it ends a window manager's move); other keys are not.
TEST_F(X11EventMonitorTest, AnEscapePressIsToldAsAKeyDownAndOtherKeysAreNot) {
    const auto token = watch(platform::eventMask(EventType::keyDown));
    for (const xcb_keysym_t symbol : {xcb_keysym_t{'a'}, xcb_keysym_t{0xff1b}}) {
        const xcb_keycode_t code = input.keycodeOf(symbol);
        ASSERT_NE(code, 0);
        input.fake(XCB_KEY_PRESS, code);
        input.fake(XCB_KEY_RELEASE, code);
    }
    EXPECT_TRUE(eventuallyOn(queue, [&] { return !seen.empty(); }));
    settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().type, EventType::keyDown);
    EXPECT_EQ(seen.front().keyCode, platform::escapeKeyCode);
    events->removeMonitor(token);
}

// A quiet region is in the coordinates of the layout it was given in: a change of the layout ends it.
TEST_F(X11EventMonitorTest, AQuietRegionEndsWhenTheLayoutChanges) {
    if (!twoHeads()) GTEST_SKIP() << "needs scripts/x11-session --heads 2";
    input.moveTo(100, 300);
    const auto token = watch(drags);
    const std::uint64_t press = pressLeft();
    events->quietDragsWithin(token, press, support::Rect(50, 250, 300, 100));
    primaryOnTheRight(true);
    // The monitor has learned the layout once the pointer reads elsewhere.
    ASSERT_TRUE(eventually([&] { return events->pointerLocation().value_or(support::Point{100, 300}).x != 100; }));
    seen.clear();
    // Within the region's rectangle in the new coordinates, on the other monitor from where it was given.
    input.moveTo(1280 + 200, 300);
    EXPECT_TRUE(eventuallyOn(queue, [&] { return !seen.empty(); }, 5))
        << "drags within the old layout's quiet region were held back";
    input.fake(XCB_BUTTON_RELEASE, 1);
    settle();
    events->removeMonitor(token);
}

// Global coordinates start at the primary monitor's top-left wherever the layout puts it, also when it
// moves while the monitor runs: the pointer as read and as told with a press.
TEST_F(X11EventMonitorTest, PointerReadingsFollowThePrimaryMonitorWhereverTheLayoutMovesIt) {
    if (!twoHeads()) GTEST_SKIP() << "needs scripts/x11-session --heads 2";
    const auto token = watch(platform::eventMask(EventType::leftMouseDown) | platform::eventMask(EventType::leftMouseUp));
    const struct {
        const char* layout;
        bool right;
        support::Point expected;  // of the root point (1300, 100)
    } cases[] = {
        {"as the session starts", false, {1300, 100}},
        {"primary moved right of the other", true, {20, 100}},
        {"and back", false, {1300, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        primaryOnTheRight(c.right);
        input.moveTo(1300, 100);
        EXPECT_TRUE(eventually([&] { return events->pointerLocation() == c.expected; }))
            << "read at " << events->pointerLocation().value_or(support::Point{-1, -1}).x;
        seen.clear();
        input.fake(XCB_BUTTON_PRESS, 1);
        input.fake(XCB_BUTTON_RELEASE, 1);
        EXPECT_TRUE(eventuallyOn(queue, [&] { return seen.size() == 2; }));
        for (const auto& e : seen) EXPECT_EQ(e.location, c.expected);
    }
    events->removeMonitor(token);
}

std::string describe(const std::optional<support::Rect>& r) {
    if (!r) return "none";
    return std::to_string(int(r->origin.x)) + "," + std::to_string(int(r->origin.y)) + " " +
           std::to_string(int(r->size.width)) + "x" + std::to_string(int(r->size.height));
}

class X11LayoutTest : public x11test::AppSession {
protected:
    void SetUp() override {
        if (!inSession() || !twoHeads()) GTEST_SKIP() << "needs scripts/x11-session --heads 2";
        AppSession::SetUp();
    }
    void TearDown() override {
        if (inSession() && twoHeads()) primaryOnTheRight(false);
        AppSession::TearDown();
    }

    // The application's overlay in root coordinates, when it shows one.
    std::optional<support::Rect> overlay() { return overlayZone(app); }
};

// The primary monitor moves right of the other while the application runs; then the window is dragged
// by its title bar to each outer edge and to the top of each monitor: the zone shows, and the window
// goes, where the new layout puts them.
TEST_F(X11LayoutTest, ZonesShowWhereTheLayoutPutsThemAfterThePrimaryMonitorMoved) {
    // xfwm4 keeps windows within the heads as they were when it started: it would not let the window go
    // where the left head went.
    if (x11test::windowManager() != "openbox") GTEST_SKIP() << "xfwm4 does not follow heads that move";
    startSnapping();
    primaryOnTheRight(true);
    const double originX = 1280;  // the primary monitor's left edge in root coordinates now
    // The window keeps its place on the root, which is now left of the primary monitor.
    ASSERT_TRUE(eventually([&] { return frameOf(target).value_or(support::Rect()).origin.x < 0; }));
    // The application learns of the change from the server as the window manager does.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const struct {
        const char* edge;
        int x, y;              // where the pointer goes, root coordinates
        support::Rect zone;    // root coordinates
    } cases[] = {
        {"left edge of the left monitor", 0, 400, support::Rect(0, 0, 640, 800)},
        {"top of the left monitor", 640, 0, support::Rect(0, 0, 1280, 800)},
        {"right edge of the primary monitor", 2559, 400, support::Rect(1920, 0, 640, 800)},
        {"top of the primary monitor", 1920, 0, support::Rect(1280, 0, 1280, 800)},
    };
    for (const auto& edge : cases) {
        SCOPED_TRACE(edge.edge);
        const auto frame = frameOf(target);
        ASSERT_TRUE(frame);
        const int x = static_cast<int>(frame->origin.x + originX + frame->size.width / 2);
        const int y = static_cast<int>(frame->origin.y + 8);
        ASSERT_TRUE(press(target, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)));
        glide(x, y, edge.x, edge.y, 12, std::chrono::milliseconds(60));
        EXPECT_TRUE(eventually([&] { return overlay() == edge.zone; }, 10))
            << "zone " << describe(overlay()) << ", window " << describe(frameOf(target)) << ", pressed at " << x
            << "," << y;
        fake(XCB_BUTTON_RELEASE, 1);
        support::Rect placed = edge.zone;
        placed.origin.x -= originX;
        EXPECT_TRUE(eventually([&] { return frameOf(target) == placed; }, 10));
        EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); }));
    }
}

// A monitor moves under a zone shown on it, the pointer at rest: the zone follows where the monitor went.
TEST_F(X11LayoutTest, TheZoneFollowsItsMonitorWhenTheLayoutMovesIt) {
    if (x11test::windowManager() != "openbox") GTEST_SKIP() << "xfwm4 does not follow heads that move";
    const support::Rect start = startSnapping();
    const int x = static_cast<int>(start.origin.x + start.size.width / 2), y = static_cast<int>(start.origin.y + 8);
    ASSERT_TRUE(press(target, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)));
    glide(x, y, 2559, 400, 12, std::chrono::milliseconds(60));
    ASSERT_TRUE(eventually([&] { return overlay() == support::Rect(1920, 0, 640, 800); }, 10))
        << "zone " << describe(overlay());
    run("/usr/bin/xrandr", {"--output", "DUMMY1", "--pos", "1280x200"});
    EXPECT_TRUE(eventually([&] { return overlay() == support::Rect(1920, 200, 640, 800); }, 10))
        << "zone " << describe(overlay());
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); }));
}

}  // namespace
