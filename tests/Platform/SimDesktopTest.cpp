// The simulated desktop behaves as the window tools expect a desktop to: Accessibility trees and
// their failures, the window server's lists, hot keys, monitors, screen capture and the Dock.
#include <gtest/gtest.h>

#include <thread>

#include "sim/DesktopSim.hpp"

namespace {

using namespace platform;

// Unpacks an attribute that should be there. A failed call or another type in the variant is
// recorded as a test failure and yields a default T, so T must name the exact alternative, as with
// AXValue for a point.
template <class T>
T valueOf(const AXResult<AXAttributeValue>& r) {
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return T{};
    auto v = std::get_if<T>(&*r.value);
    EXPECT_NE(v, nullptr);
    return v ? *v : T{};
}

// An element without a window number counts as 0 and is not skipped, so positions in the result
// match those in the list.
std::vector<WindowNumber> numbers(const AXElementList& list) {
    std::vector<WindowNumber> result;
    for (const auto& e : list) result.push_back(e->windowNumber().value.value_or(0));
    return result;
}

// Builds one desktop for each test: Safari in front with a normal, a minimized and an other-Space
// window, and Notes with one window. The tests rely on these frames and on the stacking order,
// with Safari's windows ahead of the one from Notes.
class SimDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim.addScreen({"main", support::Rect(0, 0, 1440, 900), support::Rect(0, 70, 1440, 805)});
        // Safari gets an icon colour and Notes none; the workspace test depends on that difference
        // to see both an icon and a missing one.
        sim.addApplication({.pid = 501, .name = "Safari", .bundleIdentifier = "com.apple.Safari",
                            .bundlePath = "/Applications/Safari.app", .iconColor = 0xFF3478F6});
        sim.addApplication({.pid = 502, .name = "Notes", .bundlePath = "/Applications/Notes.app"});
        front = sim.addWindow({.number = 11, .pid = 501, .title = "Front", .frame = support::Rect(100, 100, 800, 600)});
        minimized = sim.addWindow({.number = 12, .pid = 501, .title = "Mini", .frame = support::Rect(0, 0, 400, 300),
                                   .minimized = true});
        // Space 2 is not the active one, since the desktop starts on Space 1, so this window
        // exists without being on screen.
        elsewhere = sim.addWindow(
            {.number = 13, .pid = 501, .title = "Other Space", .frame = support::Rect(0, 0, 500, 400), .spaces = {2}});
        notes = sim.addWindow({.number = 21, .pid = 502, .title = "Note", .frame = support::Rect(300, 200, 400, 300)});
        sim.setFrontmost(501);
    }

    SimDesktop sim;
    WindowNumber front = 0, minimized = 0, elsewhere = 0, notes = 0;
};

// A minimized window still counts as a window of the application, unlike one in another Space. The
// application element is reused after the switch, which shows that it reads the present state and
// not the state at its creation.
TEST_F(SimDesktopTest, ApplicationWindowsAreThoseOfTheActiveSpaceFrontToBack) {
    auto app = sim.accessibility().applicationElement(501);
    auto windows = valueOf<AXElementList>(app->copyAttributeValue(ax::windows));
    EXPECT_EQ(numbers(windows), (std::vector<WindowNumber>{front, minimized}));

    auto focused = valueOf<AXElementRef>(app->copyAttributeValue(ax::focusedWindow));
    EXPECT_EQ(focused->windowNumber().value, front);
    EXPECT_EQ(valueOf<std::string>(focused->copyAttributeValue(ax::title)), "Front");
    EXPECT_EQ(valueOf<std::string>(focused->copyAttributeValue(ax::subrole)), "AXStandardWindow");
    EXPECT_EQ(valueOf<AXValue>(focused->copyAttributeValue(ax::position)), AXValue::point({100, 100}));
    EXPECT_EQ(valueOf<AXValue>(focused->copyAttributeValue(ax::size)), AXValue::size({800, 600}));
    EXPECT_TRUE(valueOf<bool>(windows[1]->copyAttributeValue(ax::minimized)));

    // Another Space becomes active: its window is listed, the others are not.
    sim.setActiveSpace(2);
    EXPECT_EQ(numbers(valueOf<AXElementList>(app->copyAttributeValue(ax::windows))),
              (std::vector<WindowNumber>{elsewhere}));
}

// The order matters: the delay comes first and is reset, then permission is lost and regained,
// then the window closes, and last the application quits. Each stage needs the earlier obstacle
// gone to show its own error.
TEST_F(SimDesktopTest, CallsFailAsTheApplicationOrPermissionDecides) {
    auto app = sim.accessibility().applicationElement(501);
    auto window = valueOf<AXElementRef>(app->copyAttributeValue(ax::focusedWindow));

    // An application that answers after 0.3 s: too late for a 0.25 s time-out, in time for 0.5 s.
    sim.setAnswerDelay(501, 0.3);
    EXPECT_TRUE(app->copyAttributeValue(ax::windows).ok());  // the default time-out is long
    app->setMessagingTimeout(0.25);
    EXPECT_EQ(app->copyAttributeValue(ax::windows).error, AXError::cannotComplete);
    app->setMessagingTimeout(0.5);
    auto windows = app->copyAttributeValue(ax::windows);
    ASSERT_TRUE(windows.ok());
    // Elements read through the application keep its time-out.
    app->setMessagingTimeout(0.25);
    // This element came from the read made under 0.5 s, so it still waits long enough for the 0.3
    // s answer. Had it followed the application's present 0.25 s, the title would fail.
    auto fromList = std::get<AXElementList>(*windows.value).front();
    EXPECT_TRUE(fromList->copyAttributeValue(ax::title).ok());
    // Without this reset the application element, now at 0.25 s, would go on giving cannotComplete
    // and hide the errors expected below.
    sim.setAnswerDelay(501, 0);

    sim.setTrusted(false);
    // An element obtained while permission was there stops working as soon as it is withdrawn.
    EXPECT_EQ(window->copyAttributeValue(ax::title).error, AXError::apiDisabled);
    EXPECT_FALSE(sim.accessibility().isProcessTrusted());
    sim.setTrustGrantedOnRequest(true);
    // The request grants the permission at once, so the calls after it fail for reasons of their
    // own and no longer with apiDisabled. Asking isProcessTrusted above did not count as a
    // request.
    EXPECT_TRUE(sim.accessibility().requestTrust());
    EXPECT_EQ(sim.trustRequests(), 1);

    // A missing attribute and a wrong value type.
    EXPECT_EQ(window->copyAttributeValue("AXNoSuchThing").error, AXError::attributeUnsupported);
    // The attribute can be written, but a position has to be an AXValue point; the wrong type is
    // told apart from an unknown attribute.
    EXPECT_EQ(window->setAttributeValue(ax::position, std::string("here")), AXError::illegalArgument);

    // The window closes: its element goes stale; the application quits: so does its element.
    auto close = valueOf<AXElementRef>(window->copyAttributeValue(ax::closeButton));
    EXPECT_EQ(close->performAction(ax::pressAction), AXError::success);
    EXPECT_FALSE(sim.window(front));
    EXPECT_EQ(window->copyAttributeValue(ax::title).error, AXError::invalidElement);
    sim.terminateApplication(501);
    EXPECT_EQ(app->copyAttributeValue(ax::windows).error, AXError::invalidElement);
    // Making an element for a process that does not exist succeeds; the error shows up at the
    // first read.
    EXPECT_EQ(sim.accessibility().applicationElement(9999)->copyAttributeValue(ax::windows).error,
              AXError::invalidElement);
}

TEST_F(SimDesktopTest, WritesFollowTheWindowsOwnRules) {
    // Combines the ways a window can resist: it cannot be moved, has a least size, shifts down by
    // 15 when resized and ignores its close button.
    SimWindow stubborn{.number = 31, .pid = 502, .title = "Fixed", .frame = support::Rect(10, 20, 300, 200),
                       .movable = false, .minSize = {250, 150}, .resizeShift = {0, 15}, .refusesClose = true};
    sim.addWindow(stubborn);
    auto app = sim.accessibility().applicationElement(502);
    AXElementRef window;
    // Windows are found by number and not by place in the list, because Notes has another window
    // as well.
    for (const auto& w : valueOf<AXElementList>(app->copyAttributeValue(ax::windows)))
        if (w->windowNumber().value == 31) window = w;
    ASSERT_TRUE(window);

    EXPECT_EQ(window->setAttributeValue(ax::position, AXValue::point({500, 500})), AXError::cannotComplete);
    EXPECT_EQ(window->setAttributeValue(ax::size, AXValue::size({100, 400})), AXError::success);
    // Held at its minimum width, and moved down by the application while resizing.
    EXPECT_EQ(sim.window(31)->frame, support::Rect(10, 35, 250, 400));
    // The log keeps refused writes too, marked as not applied, in the order they were made.
    ASSERT_EQ(sim.writes().size(), 2u);
    EXPECT_FALSE(sim.writes()[0].applied);
    EXPECT_EQ(sim.writes()[1].attribute, "AXSize");

    auto close = valueOf<AXElementRef>(window->copyAttributeValue(ax::closeButton));
    close->performAction(ax::pressAction);
    // Pressing the button does not itself prove the window closed; a caller has to look whether it
    // is still there.
    EXPECT_TRUE(sim.window(31));  // it refused

    EXPECT_EQ(window->performAction(ax::raiseAction), AXError::success);
    EXPECT_EQ(sim.windowOrder().front(), 31u);
    EXPECT_EQ(window->setAttributeValue(ax::minimized, true), AXError::success);
    EXPECT_TRUE(sim.window(31)->minimized);
}

// Hit testing works in screen coordinates against the front window at (100, 100) and the Dock
// items at the bottom edge.
TEST_F(SimDesktopTest, ElementAtPointKnowsTitleBarButtonsAndDockItems) {
    sim.setDockItems({{.title = "Safari", .url = "file:///Applications/Safari.app/",
                       .frame = support::Rect(600, 836, 64, 64)},
                      {.title = "", .subrole = ax::separatorDockItemSubrole, .frame = support::Rect(664, 836, 10, 64)}});
    auto system = sim.accessibility().systemWideElement();

    struct Case {
        support::Point p;
        const char* role;
        const char* subrole;
    };
    // Relative to the window the buttons are hit at 10, 30 and 50 from the left. The point (400,
    // 400) also lies inside the Notes window, which spans 300 to 700 and 200 to 500, so the
    // stacking order has to choose Safari's.
    const Case cases[] = {
        {{130, 110}, ax::buttonRole, ax::minimizeButtonSubrole},  // 28 + 2 from the left, 10 down
        {{110, 110}, ax::buttonRole, ax::closeButtonSubrole},
        {{150, 110}, ax::buttonRole, ax::zoomButtonSubrole},
        {{400, 120}, ax::windowRole, nullptr},                   // title bar
        {{400, 400}, ax::groupRole, nullptr},                    // content
        {{620, 850}, ax::dockItemRole, ax::applicationDockItemSubrole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.p.x) + "," + std::to_string(c.p.y));
        auto hit = system->elementAtPosition(float(c.p.x), float(c.p.y));
        ASSERT_TRUE(hit.ok());
        EXPECT_EQ(valueOf<std::string>((*hit.value)->copyAttributeValue(ax::role)), c.role);
        // A null subrole in the table means it is not checked, not that the element must have
        // none.
        if (c.subrole) {
            EXPECT_EQ(valueOf<std::string>((*hit.value)->copyAttributeValue(ax::subrole)), c.subrole);
        }
        // Buttons and content lead back to their window through an attribute. The window hit is
        // that element itself, and a Dock item belongs to no window.
        if (std::string(c.role) != ax::dockItemRole && std::string(c.role) != ax::windowRole) {
            auto window = valueOf<AXElementRef>((*hit.value)->copyAttributeValue(ax::window));
            EXPECT_EQ(window->windowNumber().value, front);
        }
    }
    // Nothing there, and an application that does not answer in time.
    EXPECT_EQ(system->elementAtPosition(1300, 20).error, AXError::noValue);
    sim.setAnswerDelay(501, 1);
    system->setMessagingTimeout(0.1);
    // The same point gave a button before. Now the application needs 1 s and the system-wide
    // element waits 0.1 s, so its time-out covers the application under the point too.
    EXPECT_EQ(system->elementAtPosition(130, 110).error, AXError::cannotComplete);
}

TEST_F(SimDesktopTest, DockTreeAndPressingItems) {
    sim.setDockItems({{.title = "Notes", .url = "file:///Applications/Notes.app/", .frame = support::Rect(0, 0, 64, 64)},
                      {.title = "", .subrole = ax::trashDockItemSubrole, .frame = support::Rect(64, 0, 64, 64)}});
    std::optional<Pid> dock;
    // The Dock's process id is not set by the test, so it is looked up by bundle identifier, as a
    // real tool would have to do.
    for (const auto& app : sim.workspace().runningApplications())
        if (app.bundleIdentifier == "com.apple.dock") dock = app.pid;
    ASSERT_TRUE(dock);
    auto element = sim.accessibility().applicationElement(*dock);
    auto children = valueOf<AXElementList>(element->copyAttributeValue(ax::children));
    // The items are not direct children of the Dock: a single list element lies between, and code
    // that walks the tree has to go through it.
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(valueOf<std::string>(children[0]->copyAttributeValue(ax::role)), ax::listRole);
    auto items = valueOf<AXElementList>(children[0]->copyAttributeValue(ax::children));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(valueOf<AXUrl>(items[0]->copyAttributeValue(ax::url)).url, "file:///Applications/Notes.app/");
    // An empty title reads as no value and not as an empty string; the trash has no URL either.
    EXPECT_EQ(items[1]->copyAttributeValue(ax::title).error, AXError::noValue);
    EXPECT_EQ(items[1]->copyAttributeValue(ax::url).error, AXError::noValue);

    // The item carries no process id, just a title and a URL, and pressing it still has to bring
    // process 502 to the front.
    EXPECT_EQ(items[0]->performAction(ax::pressAction), AXError::success);
    EXPECT_EQ(sim.frontmost(), 502);
    EXPECT_EQ(sim.windowOrder().front(), notes);  // its front window came forward
}

TEST_F(SimDesktopTest, WindowServerListsOnScreenAndAllWindows) {
    sim.addWindow({.number = 40, .pid = 502, .title = "Desktop", .frame = support::Rect(0, 0, 1440, 900), .layer = -2147483623});
    auto onScreen = sim.windowServer().windowList({.onScreenOnly = true});
    ASSERT_TRUE(onScreen);
    std::vector<WindowNumber> shown;
    for (const auto& d : *onScreen) shown.push_back(*d.number);
    // Three windows are missing: the minimized one, the one in Space 2 and the desktop element on
    // its very low layer.
    EXPECT_EQ(shown, (std::vector<WindowNumber>{front, notes}));

    auto all = *sim.windowServer().windowList({});
    ASSERT_EQ(all.size(), 4u);  // the desktop element stays out
    // Off-screen windows keep their place in the stacking order, so the minimized one comes second
    // and is told apart by its onScreen flag.
    EXPECT_EQ(all[1].number, minimized);
    EXPECT_EQ(all[1].onScreen, false);
    EXPECT_EQ(all[0].ownerName, "Safari");
    EXPECT_EQ(all[0].bounds, (WindowBounds{100, 100, 800, 600}));
    EXPECT_EQ(all[0].name, "Front");
    EXPECT_EQ(sim.windowServer().spacesForWindow(elsewhere), (std::vector<SpaceId>{2}));
    EXPECT_EQ(sim.windowServer().activeSpace(), 1u);

    // Titles need the screen-capture permission; a server that gives no list gives nothing.
    sim.setScreenCaptureAllowed(false);
    // Without permission the window is still listed and just its name is absent, so code must not
    // take a missing title for a missing window.
    EXPECT_FALSE(sim.windowServer().windowList({})->front().name);
    sim.setWindowListAvailable(false);
    // An unavailable server gives an absent result, which is different from an empty list of
    // windows.
    EXPECT_FALSE(sim.windowServer().windowList({}));
}

TEST_F(SimDesktopTest, HotKeysRegisterPressAndRefuse) {
    auto& keys = sim.hotKeys();
    std::vector<std::uint32_t> pressed;
    std::thread::id pressThread;
    // The handler holds references to this test's locals, so presses may happen only while they
    // live. An event without an id is recorded as 0, which no registration here uses.
    keys.installPressedHandler([&](const HotKeyEvent& e) {
        pressed.push_back(e.hotKeyID ? e.hotKeyID->id : 0);
        pressThread = std::this_thread::get_id();
        return 0;
    });
    const std::uint32_t sig = fourCharCode("VMTS");
    auto tab = keys.registerHotKey(48, hotKeyModifier::option, {sig, 10});
    ASSERT_TRUE(tab);
    // The key and modifiers decide, not the id: a second registration with id 99 is refused
    // because the first still holds the combination.
    EXPECT_FALSE(keys.registerHotKey(48, hotKeyModifier::option, {sig, 99}));  // already ours
    sim.holdHotKey(123, hotKeyModifier::control | hotKeyModifier::option);
    // Refusal looks the same when another application holds the combination.
    EXPECT_FALSE(keys.registerHotKey(123, hotKeyModifier::control | hotKeyModifier::option, {sig, 21}));

    // The thread is joined before its results are read, so the vector and the thread id need no
    // lock.
    std::thread([&] { EXPECT_TRUE(sim.pressHotKey(48, hotKeyModifier::option)); }).join();
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{10}));
    EXPECT_NE(pressThread, std::this_thread::get_id());  // delivered where it was pressed
    // The press finds no registration of ours, as the attempt above was refused.
    EXPECT_FALSE(sim.pressHotKey(123, hotKeyModifier::control | hotKeyModifier::option));

    keys.unregisterHotKey(*tab);
    EXPECT_FALSE(sim.pressHotKey(48, hotKeyModifier::option));
    // Zero also shows that the refused attempts left nothing behind.
    EXPECT_EQ(sim.registeredHotKeyCount(), 0u);
    // The first letter lands in the highest byte: V, M, T and S are 0x56, 0x4D, 0x54 and 0x53.
    EXPECT_EQ(fourCharCode("VMTS"), 0x564D5453u);
}

TEST_F(SimDesktopTest, GlobalMonitorsSeeOnlyOtherApplicationsEvents) {
    auto& events = sim.events();
    std::vector<InputEvent> seen;
    auto token = events.addGlobalMonitor(eventMask(EventType::leftMouseDown) | eventMask(EventType::rightMouseDown),
                                         [&](const InputEvent& e) { seen.push_back(e); });
    ASSERT_TRUE(token);
    // The mask has one bit for each event type: left is bit 1 and right bit 3, so 2 + 8 = 10.
    EXPECT_EQ(eventMask(EventType::leftMouseDown) | eventMask(EventType::rightMouseDown), 10u);
    // Pointer and modifiers are set before posting, because the event reports the state of the
    // desktop at that time.
    sim.movePointer(support::Point{5, 6});
    sim.setModifierFlags(modifierFlag::control | modifierFlag::option);
    sim.postEvent(EventType::leftMouseDown);
    sim.postEvent(EventType::mouseMoved);
    sim.postEvent(EventType::rightMouseDown, /*toOwnApplication=*/true);
    // Of the three events one arrives: the move is not in the mask, and the right click went to
    // our own application, which a global monitor does not see.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].location, (support::Point{5, 6}));
    // Control is 0x40000 and option 0x80000, together 0xC0000. Masking first drops bits that
    // depend on the device.
    EXPECT_EQ(seen[0].modifierFlags & modifierFlag::deviceIndependentMask, 0xC0000u);
    EXPECT_EQ(events.pointerLocation(), (support::Point{5, 6}));

    events.removeMonitor(*token);
    sim.postEvent(EventType::leftMouseDown);
    EXPECT_EQ(seen.size(), 1u);
    sim.setMonitorsRefused(true);
    // A refused monitor yields no token, so there is nothing to remove later.
    EXPECT_FALSE(events.addGlobalMonitor(eventMask(EventType::mouseMoved), [](const InputEvent&) {}));
    sim.movePointer(std::nullopt);
    EXPECT_FALSE(events.pointerLocation());
}

TEST_F(SimDesktopTest, ScreenCaptureNeedsThePermissionAndOffersOffScreenWindows) {
    auto& capture = sim.screenCapture();
    auto windows = capture.shareableWindows();
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->size(), 4u);  // minimized and other-Space windows included
    auto picture = capture.captureWindow((*windows)[0], 640, 480);
    ASSERT_TRUE(picture);
    // The picture has the size asked for and not that of the window, which is 800 by 600.
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 480);
    sim.setCaptureFails(front, true);
    // The window is still in the list fetched earlier; being listed is no promise that a capture
    // succeeds.
    EXPECT_FALSE(capture.captureWindow((*windows)[0], 640, 480));

    sim.setScreenCaptureAllowed(false);
    EXPECT_FALSE(capture.preflightAccess());
    EXPECT_FALSE(capture.shareableWindows());
    EXPECT_FALSE(capture.requestAccess());
    sim.setScreenCaptureGrantedOnRequest(true);
    EXPECT_TRUE(capture.requestAccess());
    // Both requests count, the denied and the granted one, while preflightAccess asks nobody and
    // adds nothing.
    EXPECT_EQ(sim.screenCaptureRequests(), 2);
}

TEST_F(SimDesktopTest, WorkspaceActivatesUnhidesAndObserves) {
    auto& ws = sim.workspace();
    sim.setApplicationHidden(502, true);
    EXPECT_TRUE(ws.runningApplication(502)->hidden);
    // Activating does three things at once: it unhides the application, makes it frontmost and
    // brings its window to the top.
    EXPECT_TRUE(ws.activate(502));
    EXPECT_FALSE(ws.runningApplication(502)->hidden);
    EXPECT_EQ(ws.frontmostApplication()->pid, 502);
    EXPECT_EQ(sim.windowOrder().front(), notes);
    EXPECT_FALSE(ws.activate(4242));
    EXPECT_EQ(ws.icon(501)->pixels.front(), 0xFF3478F6u);
    EXPECT_FALSE(ws.icon(502));

    int activations = 0;
    auto token = ws.observeOwnActivation([&] { ++activations; });
    sim.activateOwnApplication();
    ws.removeObserver(token);
    sim.activateOwnApplication();
    // The second activation comes after the observer is removed, so the count stays at 1.
    EXPECT_EQ(activations, 1);

    ws.sendDockNotification(appExposeDockNotification);
    ws.beep();
    EXPECT_EQ(sim.dockNotifications(), (std::vector<std::string>{"com.apple.expose.front.awake"}));
    EXPECT_EQ(sim.beeps(), 1);
}

TEST_F(SimDesktopTest, ScreensListThePrimaryFirstAndAMainScreen) {
    sim.addScreen({"left", support::Rect(-1001, 0, 1001, 701), support::Rect(-1001, 0, 1001, 701)});
    EXPECT_EQ(sim.screens().screens().size(), 2u);
    EXPECT_EQ(sim.screens().mainScreen()->id, "main");
    // The index refers to the order of adding, so 1 is "left". The main screen can change without
    // the primary one being replaced.
    sim.setMainScreen(1);
    EXPECT_EQ(sim.screens().mainScreen()->id, "left");
    sim.removeScreens();
    // With no screens left there is no main screen, and callers have to expect that.
    EXPECT_FALSE(sim.screens().mainScreen());
}

}  // namespace
