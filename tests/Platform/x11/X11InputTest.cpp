// Hot keys, input monitors and window pictures of the X11 backend in the X11 test session, driven
// with xdotool and XTEST as a user would type and point. Outside the session those cases skip.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// The XKB header names a field `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QLabel>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/App/SettingsForm.hpp"
#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/HotKeyHandler.hpp"
#include "Velko_Dock/Tools/PlacementPanel.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowSnapping.hpp"
#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "linux/DesktopLinux.hpp"
#include "x11/X11Desktop.hpp"
#include "x11/X11EventMonitor.hpp"
#include "x11/X11HotKeys.hpp"
#include "x11/X11ScreenCapture.hpp"
#include "x11/X11Toolkit.hpp"
#include "X11TestSupport.hpp"

namespace {

using platform::hotKeyModifier::control;
using platform::hotKeyModifier::option;

using x11test::eventually;
using x11test::inSession;

void xdotool(std::vector<std::string> args) { x11test::run("/usr/bin/xdotool", std::move(args)); }

using x11test::TestClient;

// Another program on the desktop, which also types and points through XTEST (the raw events a real
// device makes), grabs keys and makes windows.
struct OtherClient : x11test::Input {
    bool grab(xcb_keycode_t key, std::uint16_t mask) {
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_grab_key_checked(c, 1, root, mask, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }
    // As mutter binds its keys: a passive XInput 2 grab on the master keyboard. False when another client
    // holds the combination so.
    bool grabByXInput(xcb_keycode_t key, std::uint16_t mask) {
        const std::uint16_t keyboard = masterKeyboard();
        const std::uint32_t events = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS, modifiers = mask;
        auto* reply = xcb_input_xi_passive_grab_device_reply(
            c,
            xcb_input_xi_passive_grab_device(c, XCB_CURRENT_TIME, root, XCB_NONE, key, keyboard, 1, 1,
                                             XCB_INPUT_GRAB_TYPE_KEYCODE, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                             XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &events, &modifiers),
            nullptr);
        const bool taken = reply && reply->num_modifiers == 0;
        std::free(reply);
        return keyboard && taken;
    }
    void ungrabByXInput(xcb_keycode_t key, std::uint16_t mask) {
        const std::uint32_t modifiers = mask;
        xcb_input_xi_passive_ungrab_device(c, root, key, masterKeyboard(), 1, XCB_INPUT_GRAB_TYPE_KEYCODE, &modifiers);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    std::uint16_t masterKeyboard() {
        std::uint16_t keyboard = 0;
        if (auto* devices = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER), nullptr)) {
            for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it))
                if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) keyboard = it.data->deviceid;
            std::free(devices);
        }
        return keyboard;
    }
    // A window of this process: it belongs to the process whatever connection made it.
    xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t w = xcb_generate_id(c);
        const std::uint32_t values[] = {screen->white_pixel, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, w);
        xcb_flush(c);
        return w;
    }
};

class X11InputTest : public x11test::DesktopSession {
protected:
    bool onMainQueue(const std::function<bool()>& condition) { return x11test::eventuallyOn(scheduler, condition); }
    void settle() { x11test::settle(scheduler); }

    std::optional<support::Rect> frameOf(const std::string& title) {
        return x11test::listedFrame(*x11, [&](const platform::WindowDescription& d) { return d.name == title; });
    }
};

// --- Hot keys ---

TEST_F(X11InputTest, PressReachesTheMainQueueOnceWithItsIdAlsoWithNumLockAndHeld) {
    velko::HotKeyHandler handler(x11->hotKeys(), scheduler);
    std::vector<std::uint32_t> pressed;
    handler.installHotKeyHandler([&](std::uint32_t id) { pressed.push_back(id); });
    const auto ref = x11->hotKeys().registerHotKey(123, control | option, {platform::fourCharCode("VMTS"), 21});
    ASSERT_TRUE(ref);
    ASSERT_TRUE(x11->hotKeys().registerHotKey(124, control | option, {platform::fourCharCode("VMTS"), 22}));

    xdotool({"key", "ctrl+alt+Left"});
    ASSERT_TRUE(onMainQueue([&] { return pressed.size() == 1; }));
    EXPECT_EQ(pressed, std::vector<std::uint32_t>{21});

    xdotool({"key", "Num_Lock"});
    xdotool({"key", "ctrl+alt+Right"});
    EXPECT_TRUE(onMainQueue([&] { return pressed.size() == 2; }));
    xdotool({"key", "Num_Lock"});

    // Held for a second, the key repeats at the server: still one press.
    xdotool({"keydown", "ctrl+alt+Left", "sleep", "1", "keyup", "ctrl+alt+Left"});
    ASSERT_TRUE(onMainQueue([&] { return pressed.size() >= 3; }));
    settle();  // repeats that were counted would show up by now
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{21, 22, 21}));

    x11->hotKeys().unregisterHotKey(*ref);
    xdotool({"key", "ctrl+alt+Left"});
    xdotool({"key", "ctrl+alt+Right"});
    ASSERT_TRUE(onMainQueue([&] { return pressed.size() == 4; }));
    settle();
    EXPECT_EQ(pressed.back(), 22u);
    EXPECT_EQ(pressed.size(), 4u);
}

TEST_F(X11InputTest, KeyboardMappingChangeGrabsAgainWithTheModifierWhereAltNowIs) {
    velko::HotKeyHandler handler(x11->hotKeys(), scheduler);
    std::vector<std::uint32_t> pressed;
    handler.installHotKeyHandler([&](std::uint32_t id) { pressed.push_back(id); });
    ASSERT_TRUE(x11->hotKeys().registerHotKey(123, control | option, {platform::fourCharCode("VMTS"), 21}));
    // Alt moves from Mod1 to Mod3; the session's map is put back whatever happens.
    auto xmodmap = [](const std::string& expression) {
        return support::spawn::run("/usr/bin/xmodmap", {"-e", expression}, std::chrono::seconds(10)).ok();
    };
    struct Restore {
        std::function<bool(const std::string&)> run;
        ~Restore() {
            run("clear mod3");
            run("add mod1 = Alt_L");
        }
    } restore{xmodmap};
    ASSERT_TRUE(xmodmap("remove mod1 = Alt_L"));
    settle();
    // With Alt on no modifier, no grab falls back to the key without it.
    EXPECT_FALSE(x11->hotKeys().registerHotKey(48, option, {platform::fourCharCode("VMTS"), 10}));
    xdotool({"key", "ctrl+Left"});
    ASSERT_TRUE(xmodmap("add mod3 = Alt_L"));
    settle();
    xdotool({"key", "ctrl+alt+Left"});
    EXPECT_TRUE(onMainQueue([&] { return pressed.size() == 1; }));
    settle();
    EXPECT_EQ(pressed.size(), 1u);
}

TEST_F(X11InputTest, RefusesCombinationsHeldElsewhereOrAlreadyOrUnknownAndKeepsNoPartOfThem) {
    platform::HotKeys& hotKeys = x11->hotKeys();
    const platform::HotKeyID id{platform::fourCharCode("VMTS"), 1};
    // Another program holds ⌃⌥↑, but only with Caps Lock on.
    OtherClient other;
    const xcb_keycode_t up = 111;
    const std::uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    ASSERT_TRUE(other.grab(up, controlAlt | XCB_MOD_MASK_LOCK));
    EXPECT_FALSE(hotKeys.registerHotKey(126, control | option, id));
    // What this side took on the way was given back.
    OtherClient third;
    EXPECT_TRUE(third.grab(up, controlAlt));

    const auto first = hotKeys.registerHotKey(125, control | option, id);
    ASSERT_TRUE(first);
    EXPECT_FALSE(hotKeys.registerHotKey(125, control | option, id));
    EXPECT_FALSE(hotKeys.registerHotKey(0, control | option, id));  // A: not a key the tools use
    hotKeys.unregisterHotKey(*first);
    EXPECT_TRUE(hotKeys.registerHotKey(125, control | option, id));
}

// A window manager may bind its keys by XInput 2 (mutter does), which never conflicts with a core grab:
// such a key is left to it, and one held here stays here when it grabs again.
TEST_F(X11InputTest, KeysAnotherClientHoldsByXInputAreLeftToItAndOnesHeldHereStayHere) {
    velko::HotKeyHandler handler(x11->hotKeys(), scheduler);
    std::vector<std::uint32_t> pressed;
    handler.installHotKeyHandler([&](std::uint32_t id) { pressed.push_back(id); });
    platform::HotKeys& hotKeys = x11->hotKeys();
    OtherClient windowManager;
    const std::uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    // ⌃⌥Return and ⌃⌥C, which no window manager binds as shipped.
    const xcb_keycode_t enter = windowManager.keycodeOf(0xff0d), c = windowManager.keycodeOf(0x0063);
    ASSERT_TRUE(windowManager.grabByXInput(enter, controlAlt));
    EXPECT_FALSE(hotKeys.registerHotKey(36, control | option, {platform::fourCharCode("VMTS"), 25}));
    // Nothing of it was kept here: a third client can take it by either kind.
    OtherClient third;
    EXPECT_TRUE(third.grab(enter, controlAlt | XCB_MOD_MASK_LOCK));

    ASSERT_TRUE(hotKeys.registerHotKey(8, control | option, {platform::fourCharCode("VMTS"), 26}));
    EXPECT_FALSE(windowManager.grabByXInput(c, controlAlt));
    xdotool({"key", "ctrl+alt+c"});
    EXPECT_TRUE(onMainQueue([&] { return pressed == std::vector<std::uint32_t>{26}; }));
}

// Presses typed while a combination is being grabbed: each one is the hot key's or the focused window's,
// also one that comes between the grab's two kinds, when the XInput 2 one is there alone.
TEST_F(X11InputTest, EveryPressWhileTheKeysAreGrabbedIsTheHotKeysOrTheFocusedWindows) {
    // A window of another program, which the window manager gives the keyboard, heard from here.
    start({"--title", "Typed"});
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] {
        for (const auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            if (d.name == "Typed" && d.number) window = static_cast<xcb_window_t>(*d.number);
        return window.has_value();
    }));
    x11test::Input listener;
    ASSERT_TRUE(eventually([&] {
        auto* focus = xcb_get_input_focus_reply(listener.c, xcb_get_input_focus(listener.c), nullptr);
        const bool focused = focus && focus->focus == *window;
        std::free(focus);
        return focused;
    })) << "the window manager never focused the window";
    const std::uint32_t keyPresses = XCB_EVENT_MASK_KEY_PRESS;
    xcb_change_window_attributes(listener.c, *window, XCB_CW_EVENT_MASK, &keyPresses);
    std::free(xcb_get_input_focus_reply(listener.c, xcb_get_input_focus(listener.c), nullptr));

    platform::x11::X11HotKeys keys(nullptr);
    std::atomic<int> taken{0};
    keys.installPressedHandler([&](const platform::HotKeyEvent&) { return ++taken, 0; });
    x11test::Input typist;
    const xcb_keycode_t c = typist.keycodeOf(0x0063), controlKey = typist.keycodeOf(0xffe3),
                        altKey = typist.keycodeOf(0xffe9);
    ASSERT_TRUE(c && controlKey && altKey);
    // ⌃⌥ held throughout, and let go whatever happens.
    struct Held {
        x11test::Input& typist;
        std::vector<xcb_keycode_t> keys;
        ~Held() {
            for (xcb_keycode_t key : keys) typist.fake(XCB_KEY_RELEASE, key);
            std::free(xcb_get_input_focus_reply(typist.c, xcb_get_input_focus(typist.c), nullptr));
        }
    } held{typist, {altKey, controlKey}};
    typist.fake(XCB_KEY_PRESS, controlKey);
    typist.fake(XCB_KEY_PRESS, altKey);

    int typed = 0, heard = 0;
    auto everyPressCame = [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(listener.c)) {
            if ((event->response_type & 0x7F) == XCB_KEY_PRESS && reinterpret_cast<xcb_key_press_event_t*>(event)->detail == c)
                ++heard;
            std::free(event);
        }
        return heard + taken == typed;
    };
    OtherClient other;
    const std::uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    for (int round = 0; round < 20; ++round) {
        // C typed over and over while the combination is grabbed, and a few times once it is held.
        std::atomic<bool> grabbed{false};
        std::thread typing([&] {
            for (int after = 0; after < 3;) {
                if (grabbed) ++after;
                typist.fake(XCB_KEY_PRESS, c);
                typist.fake(XCB_KEY_RELEASE, c);
                std::free(xcb_get_input_focus_reply(typist.c, xcb_get_input_focus(typist.c), nullptr));
                ++typed;
            }
        });
        const auto ref = keys.registerHotKey(8, control | option, {platform::fourCharCode("VMTS"), 26});
        grabbed = true;
        typing.join();
        ASSERT_TRUE(ref);
        // Counted while the combination is still held: a press handled after it is given back is no one's.
        ASSERT_TRUE(eventually(everyPressCame)) << "round " << round << ": " << typed << " typed, " << heard
                                                << " heard by the window, " << taken << " by the hot key";
        keys.unregisterHotKey(*ref);
        // Given back, the XInput 2 grab last: another client can take it so.
        ASSERT_TRUE(eventually([&] { return other.grabByXInput(c, controlAlt); }));
        other.ungrabByXInput(c, controlAlt);
    }
    EXPECT_GE(taken, 20 * 3);
}

// Key codes come from the server's own map, also one that is not evdev's, and follow it as it changes.
TEST_F(X11InputTest, KeysAreFoundByTheirSymbolInTheServersMapAndFollowItWhenItMoves) {
    velko::HotKeyHandler handler(x11->hotKeys(), scheduler);
    std::vector<std::uint32_t> pressed;
    handler.installHotKeyHandler([&](std::uint32_t id) { pressed.push_back(id); });
    OtherClient keyboard;
    const xcb_keycode_t left = keyboard.keycodeOf(0xff51), spare = keyboard.keycodeOf(0xff13);  // Left, Pause
    ASSERT_TRUE(left && spare);
    auto xmodmap = [](const std::string& expression) {
        return support::spawn::run("/usr/bin/xmodmap", {"-e", expression}, std::chrono::seconds(10)).ok();
    };
    const std::string onLeft = "keycode " + std::to_string(left), onSpare = "keycode " + std::to_string(spare);
    // Left moves to Pause's key and back; the session's map is put back whatever happens.
    struct Restore {
        std::function<bool(const std::string&)> run;
        std::string left, spare;
        ~Restore() { run(left + " = Left"), run(spare + " = Pause"); }
    } restore{xmodmap, onLeft, onSpare};
    ASSERT_TRUE(xmodmap(onSpare + " = Left") && xmodmap(onLeft + " = Pause"));
    ASSERT_TRUE(eventually([&] { return keyboard.keycodeOf(0xff51) == spare; }));
    settle();
    ASSERT_TRUE(x11->hotKeys().registerHotKey(123, control | option, {platform::fourCharCode("VMTS"), 21}));
    xdotool({"key", "ctrl+alt+Left"});
    EXPECT_TRUE(onMainQueue([&] { return pressed.size() == 1; }));
    // Where Left was, Pause now is: not a hot key.
    xdotool({"key", "ctrl+alt+Pause"});

    ASSERT_TRUE(xmodmap(onLeft + " = Left") && xmodmap(onSpare + " = Pause"));
    ASSERT_TRUE(eventually([&] { return keyboard.keycodeOf(0xff51) == left; }));
    settle();
    xdotool({"key", "ctrl+alt+Left"});
    EXPECT_TRUE(onMainQueue([&] { return pressed.size() == 2; }));
    settle();
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{21, 21}));
}

// Stock mutter binds ⌥Tab, ⌥Esc and ⌃⌥ with the arrows by XInput 2: they stay mutter's, also once it
// has grabbed its keys again after a change of the key map.
TEST_F(X11InputTest, KeysStockMutterBindsStayMutters) {
    if (x11test::windowManager() != "mutter" || !x11test::stockSettings()) GTEST_SKIP() << "needs stock mutter";
    platform::HotKeys& hotKeys = x11->hotKeys();
    const platform::HotKeyID id{platform::fourCharCode("VMTS"), 1};
    auto mutterHoldsItsKeys = [&] {
        for (std::uint32_t key : {123u, 124u, 126u, 125u})
            if (const auto ref = hotKeys.registerHotKey(key, control | option, id)) {
                hotKeys.unregisterHotKey(*ref);
                return false;
            }
        for (std::uint32_t key : {48u, 53u})
            if (const auto ref = hotKeys.registerHotKey(key, option, id)) {
                hotKeys.unregisterHotKey(*ref);
                return false;
            }
        return true;
    };
    // A window keeps a first workspace and so a second, empty one.
    start({"--title", "Here"});
    ASSERT_TRUE(eventually([&] { return frameOf("Here").has_value(); }));
    EXPECT_TRUE(mutterHoldsItsKeys());
    // ⌃⌥→ still switches mutter's workspace.
    xdotool({"key", "ctrl+alt+Right"});
    EXPECT_TRUE(eventually([&] { return x11->windowServer().activeSpace() == 2; }));
    // A change of the key map: mutter grabs its keys again, and so does this side.
    OtherClient keyboard;
    const std::string pause = "keycode " + std::to_string(keyboard.keycodeOf(0xff13)) + " = Pause";
    ASSERT_TRUE(support::spawn::run("/usr/bin/xmodmap", {"-e", pause}, std::chrono::seconds(10)).ok());
    settle();
    EXPECT_TRUE(mutterHoldsItsKeys());
    xdotool({"key", "ctrl+alt+Left"});
    EXPECT_TRUE(eventually([&] { return x11->windowServer().activeSpace() == 1; }));
}

// X11 has no Dock and no title-bar buttons to find: the settings offer the three tools that need them
// as unavailable, and ⌃⌥ + digit stays free for other programs although the Dock numbers are stored on.
TEST_F(X11InputTest, SettingsOfferNoDockToolsAndLeaveControlOptionDigitsToOthers) {
    x11test::DesktopTools on(*x11, scheduler);
    const platform::Desktop& desktop = on.desktop;
    velko::ToolServices& services = on.services;
    for (const char* key : {velko::WindowTools::previewsKey, velko::WindowTools::yellowButtonKey,
                            velko::WindowTools::dockNumbersKey, velko::WindowTools::switcherKey})
        desktop.preferences.standard().setBool(key, true);
    velko::WindowTools tools(services);
    tools.registerHotKeys();
    EXPECT_TRUE(tools.isHotKeyRegistered(10));  // the switcher's ⌥Tab is there
    for (std::uint32_t id = 31; id <= 39; ++id) EXPECT_FALSE(tools.isHotKeyRegistered(id)) << id;
    OtherClient other;
    const std::uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    for (xcb_keycode_t digit = 10; digit <= 18; ++digit) EXPECT_TRUE(other.grab(digit, controlAlt)) << int(digit);

    velko::ModuleUpdater::Operations ops;
    ops.check = [](const auto&, const auto&, const auto&) { return std::optional<velko::ModuleUpdater::Release>(); };
    velko::ModuleRuntime runtime(velko::ModuleRuntime::Services{
        .preferences = desktop.preferences,
        .notifications = desktop.notifications,
        .loginItem = desktop.loginItem,
        .workspace = desktop.workspace,
        .mainQueue = scheduler,
        .arguments = {"/opt/Velko_Dock"},
        .updates = ops,
        .bundlePath = "/opt/Velko_Dock",
        .terminate = [] {},
        .runInBackground = [](std::function<void()> work) { work(); },
    });
    runtime.module = mirat::ModuleApp::dock();
    velko::WindowToolsView view(tools, runtime, false);
    for (const char* name : {"previewsToggle", "dockNumbersToggle", "yellowButtonToggle"}) {
        auto* toggle = view.findChild<QCheckBox*>(name);
        ASSERT_NE(toggle, nullptr) << name;
        EXPECT_FALSE(toggle->isEnabled() || toggle->isChecked()) << name;
    }
    for (const char* name : {"previewsUnavailable", "dockNumbersUnavailable", "yellowButtonUnavailable"}) {
        auto* line = view.findChild<QLabel*>(name);
        ASSERT_NE(line, nullptr) << name;
        EXPECT_TRUE(line->isVisibleTo(&view)) << name;
    }
    EXPECT_TRUE(view.findChild<QCheckBox*>("switcherToggle")->isChecked());
    // What was stored stays.
    EXPECT_TRUE(desktop.preferences.standard().boolForKey(velko::WindowTools::dockNumbersKey));
}

TEST_F(X11InputTest, TypedOptionCommandFOpensThePlacementPanelAndOptionTabSwitchesOnRelease) {
    auto& first = start({"--title", "First"});
    ASSERT_TRUE(eventually([&] { return frameOf("First").has_value(); }));
    auto& second = start({"--title", "Second"});
    ASSERT_TRUE(eventually([&] {
        auto front = x11->workspace().frontmostApplication();
        return frameOf("Second") && front && front->pid == second.pid();
    }));

    x11test::DesktopTools on(*x11, scheduler);
    velko::ToolServices& services = on.services;
    velko::WindowTools tools(services);
    velko::WindowTools::Scope toolsInstalled(tools);
    velko::PlacementPanel placement(services, tools);
    velko::PlacementPanel::Scope placementInstalled(placement);
    velko::WindowSwitcher switcher(services, tools);
    velko::WindowSwitcher::Scope switcherInstalled(switcher);
    tools.setPlacementPanel(true);
    tools.setSwitcher(true);
    ASSERT_TRUE(tools.registeredHotKeys().count(20));
    ASSERT_TRUE(tools.registeredHotKeys().count(10));

    xdotool({"key", "super+alt+f"});
    EXPECT_TRUE(onMainQueue([&] { return placement.panel != nullptr; }));
    placement.close();

    // ⌥ held, Tab typed: the panel offers both windows with the second one chosen; ⌥ let go switches.
    xdotool({"keydown", "alt", "key", "Tab"});
    EXPECT_TRUE(onMainQueue([&] { return switcher.panel != nullptr; }));
    EXPECT_EQ(switcher.windows().size(), 2u);
    EXPECT_EQ(switcher.selection(), 1);
    xdotool({"keyup", "alt"});
    EXPECT_TRUE(eventually([&] {
        scheduler.advance(velko::WindowSwitcher::optionWatchInterval);
        auto front = x11->workspace().frontmostApplication();
        return !switcher.panel && front && front->pid == first.pid();
    }));
}

// --- Input monitors ---

struct Seen {
    platform::EventType type;
    support::Point location;
    std::uint64_t flags;
};

TEST_F(X11InputTest, MonitorSeesOtherWindowsPointerAndModifiersButNotThisProcesssWindows) {
    platform::EventMonitor& events = x11->events();
    std::vector<Seen> seen;
    const auto all = platform::eventMask(platform::EventType::mouseMoved) |
                     platform::eventMask(platform::EventType::flagsChanged);
    const auto token = events.addGlobalMonitor(all, [&](const platform::InputEvent& e) {
        seen.push_back({e.type, e.location, e.modifierFlags});
    });
    ASSERT_TRUE(token);
    OtherClient input;
    input.moveTo(300, 200);
    ASSERT_TRUE(onMainQueue([&] { return !seen.empty() && seen.back().location == support::Point{300, 200}; }));
    EXPECT_EQ(seen.back().type, platform::EventType::mouseMoved);
    EXPECT_EQ(events.pointerLocation(), (support::Point{300, 200}));

    // ⌥ held: told as a change of the flags, and read back while held.
    seen.clear();
    xdotool({"keydown", "alt"});
    ASSERT_TRUE(onMainQueue([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back().type, platform::EventType::flagsChanged);
    EXPECT_EQ(seen.back().flags, platform::modifierFlag::option);
    EXPECT_EQ(events.modifierFlags(), platform::modifierFlag::option);
    xdotool({"keyup", "alt"});
    EXPECT_TRUE(onMainQueue([&] { return events.modifierFlags() == 0 && !seen.empty() && seen.back().flags == 0; }));

    // Over a window of this process nothing is told; over the desktop again it is.
    input.window(600, 400, 200, 200);
    settle();
    seen.clear();
    input.moveTo(700, 500);
    EXPECT_TRUE(eventually([&] { return events.pointerLocation() == support::Point{700, 500}; }));
    settle();
    EXPECT_TRUE(seen.empty());
    input.moveTo(100, 100);
    EXPECT_TRUE(onMainQueue([&] { return !seen.empty() && seen.back().location == support::Point{100, 100}; }));

    // A window of this process that lets input through does not count: the desktop below takes the
    // events.
    const xcb_window_t through = input.window(100, 500, 200, 200);
    xcb_shape_rectangles(input.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, through, 0, 0, 0,
                         nullptr);
    xcb_flush(input.c);
    settle();
    seen.clear();
    input.moveTo(200, 600);
    EXPECT_TRUE(onMainQueue([&] { return !seen.empty() && seen.back().location == support::Point{200, 600}; }));

    // Removed, it hears nothing more.
    events.removeMonitor(*token);
    seen.clear();
    input.moveTo(150, 150);
    settle();
    EXPECT_TRUE(seen.empty());
}

TEST_F(X11InputTest, ADragAndItsReleaseAreToldWhereverThePressWasToldWhateverWindowTheyEndOver) {
    platform::EventMonitor& events = x11->events();
    std::vector<platform::EventType> seen;
    int flags = 0;
    const auto watched = platform::eventMask(platform::EventType::leftMouseDown) |
                         platform::eventMask(platform::EventType::leftMouseDragged) |
                         platform::eventMask(platform::EventType::leftMouseUp) |
                         platform::eventMask(platform::EventType::flagsChanged);
    const auto token = events.addGlobalMonitor(watched, [&](const platform::InputEvent& e) {
        if (e.type == platform::EventType::flagsChanged)
            ++flags;
        else if (seen.empty() || seen.back() != e.type)
            seen.push_back(e.type);
    });
    ASSERT_TRUE(token);
    // The monitor finds the pointer's window when it reads the press, so the pointer stays put until
    // the press has been read: a tap of shift behind it comes out once it has, as long as another
    // program has the focus.
    start({"--title", "Focused", "--at", "1000,100", "--size", "200x100"});
    ASSERT_TRUE(eventually([&] { return frameOf("Focused").has_value(); }));
    xdotool({"search", "--name", "^Focused$", "windowactivate", "--sync", "%1"});
    OtherClient input;
    input.window(600, 400, 200, 200);
    auto pressHere = [&] {
        input.fake(XCB_BUTTON_PRESS, 1);
        const int before = flags;
        xdotool({"key", "shift"});
        EXPECT_TRUE(onMainQueue([&] { return flags >= before + 2; }));
    };
    settle();
    const std::vector<platform::EventType> told{platform::EventType::leftMouseDown,
                                                platform::EventType::leftMouseDragged,
                                                platform::EventType::leftMouseUp};

    // Pressed on the desktop, let go over a window of this process: the release goes where the press
    // went, and both are told.
    input.moveTo(100, 100);
    settle();
    pressHere();
    EXPECT_TRUE(eventually([&] { return events.pressedMouseButtons() == std::optional<std::uint64_t>(platform::mouseButton::left); }));
    input.moveTo(400, 300);
    input.moveTo(700, 500);
    EXPECT_TRUE(eventually([&] { return events.pointerLocation() == support::Point{700, 500}; }));
    input.fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(onMainQueue([&] { return seen == told; })) << ::testing::PrintToString(seen);
    EXPECT_TRUE(eventually([&] { return events.pressedMouseButtons() == std::optional<std::uint64_t>(0); }));

    // Pressed on this process's window: nothing of it is told, wherever it is let go.
    settle();
    seen.clear();
    pressHere();
    input.moveTo(300, 200);
    input.moveTo(100, 100);
    EXPECT_TRUE(eventually([&] { return events.pointerLocation() == support::Point{100, 100}; }));
    input.fake(XCB_BUTTON_RELEASE, 1);
    settle();
    EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(seen);

    // And the next press elsewhere is told again.
    pressHere();
    input.fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(onMainQueue([&] { return seen.size() == 2; })) << ::testing::PrintToString(seen);
    events.removeMonitor(*token);
}

TEST_F(X11InputTest, PlainMovesReachTheMainQueueOnlyWhileAMonitorAsksForThemAndDragsStillDo) {
    // A monitor of its own, on a main queue of its own: every post of it shows there.
    support::ManualScheduler queue;
    platform::x11::X11EventMonitor events(nullptr, queue);
    using platform::EventType;
    std::vector<EventType> seen;
    int moves = 0;
    auto watch = [&](platform::EventMask mask) {
        const auto token = events.addGlobalMonitor(mask, [&](const platform::InputEvent& e) {
            if (e.type == EventType::mouseMoved)
                ++moves;
            else if (seen.empty() || seen.back() != e.type)
                seen.push_back(e.type);
        });
        EXPECT_TRUE(token);
        // A round trip on the monitor's connection: its selection is in place before the input.
        events.pointerLocation();
        return token.value_or(platform::MonitorToken{});
    };
    OtherClient input;
    // Plain moves over the desktop, as a mouse makes them; the posts they caused.
    auto sweep = [&] {
        for (int i = 0; i <= 60; ++i) input.moveTo(static_cast<std::int16_t>(100 + 8 * i), static_cast<std::int16_t>(300 + i % 2));
        EXPECT_TRUE(eventually([&] { return events.pointerLocation() == support::Point{580, 300}; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return queue.runPending();
    };
    input.moveTo(100, 300);
    const auto drags = watch(platform::eventMask(EventType::leftMouseDown) |
                             platform::eventMask(EventType::leftMouseDragged) |
                             platform::eventMask(EventType::leftMouseUp));
    const auto keys = watch(platform::eventMask(EventType::flagsChanged));
    EXPECT_EQ(sweep(), 0u) << "plain moves that no monitor asked for reached the main queue";

    // A drag is told from its press to its release.
    input.fake(XCB_BUTTON_PRESS, 1);
    EXPECT_TRUE(eventually([&] { return events.pressedMouseButtons() == std::optional<std::uint64_t>(platform::mouseButton::left); }));
    for (int i = 1; i <= 10; ++i) {
        input.moveTo(static_cast<std::int16_t>(100 + 20 * i), 300);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    input.fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(onMainQueue([&] {
        queue.runPending();
        return seen.size() == 3;
    }));
    EXPECT_EQ(seen, (std::vector<EventType>{EventType::leftMouseDown, EventType::leftMouseDragged, EventType::leftMouseUp}));
    EXPECT_EQ(moves, 0);
    EXPECT_EQ(sweep(), 0u) << "the moves after the release reached the main queue";

    // A monitor that asks for plain moves gets them, until it goes.
    const auto plain = watch(platform::eventMask(EventType::mouseMoved));
    EXPECT_GT(sweep(), 0u);
    EXPECT_GT(moves, 0);
    events.removeMonitor(plain);
    events.pointerLocation();
    EXPECT_EQ(sweep(), 0u);
    events.removeMonitor(drags);
    events.removeMonitor(keys);
}

TEST_F(X11InputTest, TitleBarDragIsDownDraggedUpAndSnapsTheWindowIntoTheLeftHalf) {
    start({"--title", "Dragged", "--at", "400,300", "--size", "400x300"});
    std::optional<support::Rect> frame;
    ASSERT_TRUE(eventually([&] { return (frame = frameOf("Dragged")).has_value(); }));

    x11test::DesktopTools on(*x11, scheduler);
    const platform::Desktop& desktop = on.desktop;
    velko::ToolServices& services = on.services;
    velko::WindowTools tools(services);
    tools.setSnapping(true);
    velko::WindowSnapping snapping(services, tools);
    velko::WindowSnapping::Scope installed(snapping);
    snapping.start();

    std::vector<platform::EventType> seen;
    const auto mouse = platform::eventMask(platform::EventType::leftMouseDown) |
                       platform::eventMask(platform::EventType::leftMouseDragged) |
                       platform::eventMask(platform::EventType::leftMouseUp);
    const auto token = desktop.events.addGlobalMonitor(mouse, [&](const platform::InputEvent& e) {
        if (seen.empty() || seen.back() != e.type) seen.push_back(e.type);
    });
    ASSERT_TRUE(token);

    // Grab the title bar, drag to the left edge in steps, let go.
    OtherClient input;
    const auto x = static_cast<std::int16_t>(frame->origin.x + frame->size.width / 2);
    const auto y = static_cast<std::int16_t>(frame->origin.y + 8);
    input.moveTo(x, y);
    settle();
    input.fake(XCB_BUTTON_PRESS, 1);
    ASSERT_TRUE(onMainQueue([&] { return !seen.empty(); }));
    // The session's window manager moves the window along itself.
    for (int step = 1; step <= 10; ++step) {
        input.moveTo(static_cast<std::int16_t>(x - (x * step) / 10), y);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        scheduler.advance(0.06);
    }
    input.fake(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(onMainQueue([&] { return seen.back() == platform::EventType::leftMouseUp; }));
    settle();
    scheduler.advance(0.1);

    EXPECT_EQ(seen, (std::vector<platform::EventType>{platform::EventType::leftMouseDown,
                                                      platform::EventType::leftMouseDragged,
                                                      platform::EventType::leftMouseUp}));
    // The tools check their writes on later turns of the main queue.
    EXPECT_TRUE(eventually([&] {
        scheduler.advance(0.1);
        return frameOf("Dragged") == support::Rect(0, 0, 640, 800);
    }));

    desktop.events.removeMonitor(*token);
}

// The session's XTEST pointer: the slave device whose raw events the fake presses make.
std::optional<std::uint16_t> xtestPointer(xcb_connection_t* c) {
    auto* reply = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::uint16_t> found;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem; xcb_input_xi_device_info_next(&it)) {
        const std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
        if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && name.find("XTEST") != std::string::npos)
            found = it.data->deviceid;
    }
    std::free(reply);
    return found;
}

// `xmodmap -e 'pointer = 3 2 1'` and `xinput set-button-map DEVICE 3 2 1`, undone when it goes.
struct ButtonMaps {
    explicit ButtonMaps(OtherClient& client) : c(client.c) {
        auto* core = xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr);
        const std::uint8_t* map = xcb_get_pointer_mapping_map(core);
        coreIdentity.assign(map, map + xcb_get_pointer_mapping_map_length(core));
        std::free(core);
        device = xtestPointer(c);
    }
    ~ButtonMaps() {
        setCore(false);
        setDevice(false);
    }
    static std::vector<std::uint8_t> swapped(std::vector<std::uint8_t> map) {
        if (map.size() >= 3) std::swap(map[0], map[2]);
        return map;
    }
    bool setCore(bool swap) {
        const auto map = swap ? swapped(coreIdentity) : coreIdentity;
        auto* reply = xcb_set_pointer_mapping_reply(
            c, xcb_set_pointer_mapping(c, static_cast<std::uint8_t>(map.size()), map.data()), nullptr);
        const bool ok = reply && reply->status == XCB_MAPPING_STATUS_SUCCESS;
        std::free(reply);
        return ok;
    }
    bool setDevice(bool swap) {
        if (!device) return false;
        auto* current = xcb_input_get_device_button_mapping_reply(
            c, xcb_input_get_device_button_mapping(c, static_cast<std::uint8_t>(*device)), nullptr);
        if (!current) return false;
        std::vector<std::uint8_t> map(xcb_input_get_device_button_mapping_map_length(current));
        std::free(current);
        for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint8_t>(i + 1);
        if (swap) map = swapped(map);
        auto* reply = xcb_input_set_device_button_mapping_reply(
            c, xcb_input_set_device_button_mapping(c, static_cast<std::uint8_t>(*device), static_cast<std::uint8_t>(map.size()),
                                                   map.data()),
            nullptr);
        const bool ok = reply && reply->status == XCB_MAPPING_STATUS_SUCCESS;
        std::free(reply);
        return ok;
    }
    xcb_connection_t* c;
    std::vector<std::uint8_t> coreIdentity;
    std::optional<std::uint16_t> device;
};

// The primary button is whatever the maps make of a raw button: the device's map, then the core
// pointer map, each changed while the monitor runs.
TEST_F(X11InputTest, ThePrimaryButtonFollowsTheDeviceAndCorePointerMapsAsTheyChange) {
    using platform::EventType;
    platform::EventMonitor& events = x11->events();
    std::vector<EventType> seen;
    const auto buttons = platform::eventMask(EventType::leftMouseDown) | platform::eventMask(EventType::leftMouseUp) |
                         platform::eventMask(EventType::rightMouseDown);
    const auto token = events.addGlobalMonitor(buttons, [&](const platform::InputEvent& e) { seen.push_back(e.type); });
    ASSERT_TRUE(token);
    OtherClient input;
    ButtonMaps maps(input);
    ASSERT_TRUE(maps.device) << "no XTEST pointer in the session";
    input.moveTo(60, 60);
    settle();

    // Physical button 1, then 3, each pressed and let go; what the monitor told of the two.
    auto clickBoth = [&] {
        seen.clear();
        input.fake(XCB_BUTTON_PRESS, 1);
        input.fake(XCB_BUTTON_RELEASE, 1);
        input.fake(XCB_BUTTON_PRESS, 3);
        input.fake(XCB_BUTTON_RELEASE, 3);
        onMainQueue([&] { return seen.size() >= 3; });
        settle();
        return seen;
    };
    const std::vector<EventType> plain{EventType::leftMouseDown, EventType::leftMouseUp, EventType::rightMouseDown};
    const std::vector<EventType> leftHanded{EventType::rightMouseDown, EventType::leftMouseDown, EventType::leftMouseUp};
    const struct {
        const char* what;
        bool core, device;
        std::vector<EventType> expected;
    } cases[] = {
        {"as made", false, false, plain},
        {"core map swapped", true, false, leftHanded},
        {"core map swapped back", false, false, plain},
        {"device map swapped", false, true, leftHanded},
        {"both swapped undo each other", true, true, plain},
        {"device map swapped back", true, false, leftHanded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(maps.setCore(c.core));
        ASSERT_TRUE(maps.setDevice(c.device));
        EXPECT_EQ(clickBoth(), c.expected);
    }

    events.removeMonitor(*token);
}

// --- The toolkit's connection ---

// A toolkit selects every part of XKB's state notifications on its connection, the pointer buttons
// among them: each button event anywhere on the display, a wheel's notch too, reached it. Quietened, the
// connection still hears of the modifiers, and of the buttons no longer.
TEST_F(X11InputTest, TheToolkitsConnectionHearsOfModifiersButNotOfButtons) {
    xcb_connection_t* toolkit = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(toolkit));
    auto* use = xcb_xkb_use_extension_reply(toolkit, xcb_xkb_use_extension(toolkit, 1, 0), nullptr);
    ASSERT_TRUE(use && use->supported);
    std::free(use);
    const xcb_xkb_select_events_details_t none{};
    std::free(xcb_request_check(toolkit, xcb_xkb_select_events_aux_checked(
                                             toolkit, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0,
                                             XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0, 0, &none)));
    ASSERT_TRUE(platform::x11::quietToolkitConnection(toolkit));
    const std::uint8_t xkbEvent = xcb_get_extension_data(toolkit, &xcb_xkb_id)->first_event;
    // The state notifications that reached the toolkit's connection since the last count.
    auto stateNotifications = [&] {
        std::free(xcb_get_input_focus_reply(toolkit, xcb_get_input_focus(toolkit), nullptr));
        int count = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(toolkit)) {
            if (event->response_type == xkbEvent &&
                reinterpret_cast<xcb_xkb_state_notify_event_t*>(event)->xkbType == XCB_XKB_STATE_NOTIFY)
                ++count;
            std::free(event);
        }
        return count;
    };
    stateNotifications();

    OtherClient other;
    for (int notch = 0; notch < 10; ++notch) {
        other.fake(XCB_BUTTON_PRESS, 5);
        other.fake(XCB_BUTTON_RELEASE, 5);
    }
    other.fake(XCB_BUTTON_PRESS, 3);
    other.fake(XCB_BUTTON_RELEASE, 3);
    std::free(xcb_get_input_focus_reply(other.c, xcb_get_input_focus(other.c), nullptr));
    EXPECT_EQ(stateNotifications(), 0);

    xdotool({"key", "shift"});
    int modifiers = 0;
    EXPECT_TRUE(eventually([&] { return (modifiers += stateNotifications()) > 0; }));
    xcb_disconnect(toolkit);
}

// --- Window pictures ---

TEST(X11Scaling, AveragesCoveredPixelsAndUndoesPremultipliedAlpha) {
    // 4 × 2: opaque red and blue halves, then a half-transparent green (premultiplied) and nothing.
    const std::uint32_t pixels[] = {0xFFFF0000, 0xFFFF0000, 0xFF0000FF, 0xFF0000FF,
                                    0xFFFF0000, 0xFFFF0000, 0x80008000, 0x00000000};
    const platform::Image half = platform::x11::scalePremultiplied(pixels, 4, 2, 4, 2, 1);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 1);
    EXPECT_EQ(half.pixels[0], 0xFFFF0000u);
    // (255 + 255 + 128 + 0) / 4 alpha; colours un-premultiplied by it.
    EXPECT_EQ(half.pixels[1], 0xA00033CCu);
    // Enlarging repeats pixels; fully transparent stays black, not a division by zero.
    const platform::Image big = platform::x11::scalePremultiplied(pixels + 7, 1, 1, 1, 3, 2);
    EXPECT_EQ(big.pixels, std::vector<std::uint32_t>(6, 0));
    const platform::Image semi = platform::x11::scalePremultiplied(pixels + 6, 1, 1, 1, 1, 1);
    EXPECT_EQ(semi.pixels, std::vector<std::uint32_t>{0x8000FF00});
    EXPECT_TRUE(platform::x11::scalePremultiplied(pixels, 4, 2, 4, 0, 5).isEmpty());
}

TEST_F(X11InputTest, CoveredWindowComesOutWholeAtTheAskedSizeAndAMinimizedOneNotAtAll) {
    platform::ScreenCapture& capture = x11->screenCapture();
    ASSERT_TRUE(capture.preflightAccess());
    auto& client = start({"--title", "Covered", "--at", "100,100", "--size", "400x300", "--colour", "C02040"});
    ASSERT_TRUE(eventually([&] { return frameOf("Covered").has_value(); }));
    start({"--title", "Cover", "--at", "200,200", "--size", "400x300", "--colour", "20C020"});
    ASSERT_TRUE(eventually([&] { return frameOf("Cover").has_value(); }));
    settle();

    std::optional<platform::ShareableWindow> covered;
    std::optional<platform::WindowDescription> listedCovered;
    for (auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
        if (d.name == "Covered") listedCovered = d;
    ASSERT_TRUE(listedCovered && listedCovered->number);
    for (const auto& w : capture.shareableWindows().value_or(std::vector<platform::ShareableWindow>{}))
        if (w.windowID == *listedCovered->number) covered = w;
    ASSERT_TRUE(covered);
    EXPECT_EQ(covered->frame, *frameOf("Covered"));

    const auto picture = capture.captureWindow(*covered, 200, 150);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 200);
    ASSERT_EQ(picture->height, 150);
    // The client's middle and its lower right, where the other window lies on top, both in its colour.
    const auto at = [&](int x, int y) { return picture->pixels[std::size_t(y) * 200 + std::size_t(x)]; };
    EXPECT_EQ(at(100, 80), 0xFFC02040u);
    EXPECT_EQ(at(180, 135), 0xFFC02040u);

    // A busy window manager names the window hidden, or on another desktop, a while before it unmaps it
    // (the moment is written here by the test): the window list no longer shows it, and it has no
    // picture either.
    {
        x11test::Input other;
        const auto id = static_cast<xcb_window_t>(*listedCovered->number);
        auto atom = [&](const char* name) {
            auto reply = platform::x11::own(
                xcb_intern_atom_reply(other.c, xcb_intern_atom(other.c, 0, std::strlen(name), name), nullptr));
            return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        };
        auto words = [&](xcb_window_t window, xcb_atom_t property) {
            auto cookie = xcb_get_property(other.c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 32);
            auto reply = platform::x11::own(xcb_get_property_reply(other.c, cookie, nullptr));
            std::vector<std::uint32_t> out;
            if (reply && reply->format == 32) {
                const auto* w = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
                out.assign(w, w + xcb_get_property_value_length(reply.get()) / 4);
            }
            return out;
        };
        auto write = [&](xcb_atom_t property, xcb_atom_t type, const std::vector<std::uint32_t>& value) {
            if (value.empty())
                xcb_delete_property(other.c, id, property);
            else
                xcb_change_property(other.c, XCB_PROP_MODE_REPLACE, id, property, type, 32,
                                    static_cast<std::uint32_t>(value.size()), value.data());
            xcb_flush(other.c);
        };
        const xcb_atom_t state = atom("_NET_WM_STATE"), desktop = atom("_NET_WM_DESKTOP");
        const auto shown = words(id, state), on = words(id, desktop);
        const auto current = words(other.root, atom("_NET_CURRENT_DESKTOP"));
        auto minimized = shown;
        minimized.push_back(atom("_NET_WM_STATE_HIDDEN"));
        struct Moment {
            const char* what;
            xcb_atom_t property, type;
            std::vector<std::uint32_t> before, during;
        };
        const Moment moments[] = {
            {"hidden", state, XCB_ATOM_ATOM, shown, minimized},
            {"on another desktop", desktop, XCB_ATOM_CARDINAL, on, {current.empty() ? 1u : current.front() + 1}},
        };
        for (const auto& m : moments) {
            write(m.property, m.type, m.during);
            ASSERT_TRUE(eventually([&] { return !frameOf("Covered"); })) << m.what;
            EXPECT_FALSE(capture.captureWindow(*covered, 200, 150)) << m.what;
            write(m.property, m.type, m.before);
            ASSERT_TRUE(eventually([&] { return frameOf("Covered").has_value(); })) << m.what;
            EXPECT_TRUE(capture.captureWindow(*covered, 200, 150)) << m.what;
        }
    }

    auto app = x11->accessibility().applicationElement(client.pid());
    auto windows = velko::axElementsAttribute(app, platform::ax::windows).value_or(platform::AXElementList{});
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_EQ(windows.front()->setAttributeValue(platform::ax::minimized, true), platform::AXError::success);
    ASSERT_TRUE(eventually([&] { return !frameOf("Covered"); }));
    EXPECT_FALSE(capture.captureWindow(*covered, 200, 150));
}

// How a window's picture differs from what the screen shows where the picture lies.
struct ScreenComparison {
    int mismatches = 0, checked = 0;
    std::string first;
};
std::optional<ScreenComparison> compareWithScreen(xcb_connection_t* c, xcb_window_t root, const platform::Image& picture,
                                                  support::Point origin) {
    auto* screen = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(origin.x),
                      static_cast<std::int16_t>(origin.y), static_cast<std::uint16_t>(picture.width),
                      static_cast<std::uint16_t>(picture.height), ~0u),
        nullptr);
    if (!screen) return std::nullopt;
    const auto* shown = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(screen));
    ScreenComparison result;
    // Every fifth pixel, but for the corners that a window manager may round.
    constexpr int corner = 12;
    for (int y = 0; y < picture.height; y += (y + 5 < picture.height ? 5 : 1)) {
        for (int x = 0; x < picture.width; x += (x + 5 < picture.width ? 5 : 1)) {
            const bool inCorner =
                (x < corner || x >= picture.width - corner) && (y < corner || y >= picture.height - corner);
            if (inCorner) continue;
            ++result.checked;
            const std::uint32_t p = picture.pixels[std::size_t(y) * std::size_t(picture.width) + std::size_t(x)];
            const std::uint32_t s = shown[std::size_t(y) * std::size_t(picture.width) + std::size_t(x)] & 0xFFFFFF;
            if ((p >> 24) == 0xFF && x11test::near(p & 0xFFFFFF, s)) continue;
            if (result.mismatches++ == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "at %d,%d of %dx%d: picture %08x, screen %06x", x, y, picture.width,
                              picture.height, p, s);
                result.first = text;
            }
        }
    }
    std::free(screen);
    return result;
}

// The test window's listed description and its shareable window, once it shows.
std::optional<std::pair<platform::WindowDescription, platform::ShareableWindow>> shownWindow(
    platform::X11Desktop& x11, const std::string& title) {
    std::optional<platform::WindowDescription> listed;
    if (!eventually([&] {
            for (auto& d : x11.windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
                if (d.name == title && d.number && d.onScreen == true) listed = d;
            return listed.has_value();
        }))
        return std::nullopt;
    for (const auto& w : x11.screenCapture().shareableWindows().value_or(std::vector<platform::ShareableWindow>{}))
        if (w.windowID == *listed->number) return std::pair{*listed, w};
    return std::nullopt;
}

// A window's picture at full size is what the screen shows of the window, pixel for pixel: its frame as
// the window manager draws it on screen, or its client alone, never invisible borders to resize by
// (mutter) nor a title strip the window manager paints only in its scene (KWin with compositing). The
// window opens over another one, whose pixels a frame's new pixmap may start with where nothing paints.
TEST_F(X11InputTest, APictureShowsThePixelsTheScreenShowsOfTheWindow) {
    platform::ScreenCapture& capture = x11->screenCapture();
    ASSERT_TRUE(capture.preflightAccess());
    // Its compositor may start a moment after the window manager answers.
    ASSERT_TRUE(eventually([&] { return x11->compositing() == x11test::composited(); }));
    OtherClient other;
    other.moveTo(0, 0);  // the pointer away from the window
    start({"--title", "Beneath", "--at", "250,120", "--size", "500x300", "--colour", "20C020"});
    ASSERT_TRUE(shownWindow(*x11, "Beneath"));
    start({"--title", "Pictured", "--at", "300,200", "--size", "400x300", "--colour", "C02040"});
    const auto shown = shownWindow(*x11, "Pictured");
    ASSERT_TRUE(shown);
    const platform::ShareableWindow& window = shown->second;
    const auto client = static_cast<xcb_window_t>(*shown->first.number);
    auto* at = xcb_translate_coordinates_reply(other.c, xcb_translate_coordinates(other.c, client, other.root, 0, 0),
                                               nullptr);
    ASSERT_TRUE(at);
    const support::Point clientOrigin{double(at->dst_x), double(at->dst_y)};
    std::free(at);

    const int width = static_cast<int>(window.frame.size.width), height = static_cast<int>(window.frame.size.height);
    // The window manager may still be drawing the frame, or fading the window in: the two agree in the end.
    ScreenComparison comparison;
    EXPECT_TRUE(eventually([&] {
        const auto picture = capture.captureWindow(window, width, height);
        if (!picture) return false;
        // Where the picture lies on screen: the frame's place, or the client's when it is the client alone.
        const support::Point origin =
            picture->width == width && picture->height == height ? window.frame.origin : clientOrigin;
        const auto compared = compareWithScreen(other.c, other.root, *picture, origin);
        if (!compared) return false;
        comparison = *compared;
        if (comparison.mismatches == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    })) << comparison.mismatches << " of " << comparison.checked << " pixels differ, first " << comparison.first;
    EXPECT_GT(comparison.checked, 1000);
}

// A GTK window that decorates itself: its picture is what it shows, without the shadow it draws around.
TEST_F(X11InputTest, APictureOfAGtkWindowIsWhatItShows) {
    if (!x11test::hasGtkDemo()) GTEST_SKIP() << "needs gtk3-demo";
    platform::ScreenCapture& capture = x11->screenCapture();
    ASSERT_TRUE(capture.preflightAccess());
    ASSERT_TRUE(eventually([&] { return x11->compositing() == x11test::composited(); }));
    OtherClient other;
    other.moveTo(0, 0);
    const pid_t pid = x11test::spawnGtkDemo();
    ASSERT_GT(pid, 0);
    x11test::Ended ended{pid};
    std::optional<platform::WindowDescription> listed;
    ASSERT_TRUE(eventually([&] {
        for (auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            if (d.ownerPid == pid && d.number && d.onScreen == true) listed = d;
        return listed.has_value();
    }, 30));
    ScreenComparison comparison;
    std::optional<platform::Image> picture;
    std::optional<platform::ShareableWindow> window;
    EXPECT_TRUE(eventually([&] {
        for (const auto& w : capture.shareableWindows().value_or(std::vector<platform::ShareableWindow>{}))
            if (w.windowID == *listed->number) window = w;
        if (!window) return false;
        const int width = static_cast<int>(window->frame.size.width), height = static_cast<int>(window->frame.size.height);
        picture = capture.captureWindow(*window, width, height);
        if (!picture) return false;
        const auto compared = compareWithScreen(other.c, other.root, *picture, window->frame.origin);
        if (!compared) return false;
        comparison = *compared;
        if (picture->width == width && picture->height == height && comparison.mismatches == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    }, 30)) << (picture ? picture->width : 0) << "x" << (picture ? picture->height : 0) << "; " << comparison.mismatches
            << " of " << comparison.checked << " pixels differ, first " << comparison.first;
}

// A window manager that paints its title bars into the frames (KWin too while it does not composite)
// keeps them in the picture when another program is the compositing manager.
TEST_F(X11InputTest, APictureKeepsTheTitleBarBesideAnotherProgramsCompositingManager) {
    platform::ScreenCapture& capture = x11->screenCapture();
    ASSERT_TRUE(capture.preflightAccess());
    ASSERT_TRUE(eventually([&] { return x11->compositing() == x11test::composited(); }));
    if (x11->compositing()) GTEST_SKIP() << "the window manager composites";
    // This program takes the compositing manager's selection, as one that runs beside the window
    // manager does; it paints nothing, so the screen still shows what the window manager paints.
    OtherClient compositor;
    compositor.moveTo(0, 0);
    const xcb_window_t owner = compositor.window(-10, -10, 1, 1);
    auto* selection = xcb_intern_atom_reply(compositor.c, xcb_intern_atom(compositor.c, 0, 13, "_NET_WM_CM_S0"), nullptr);
    ASSERT_TRUE(selection);
    xcb_set_selection_owner(compositor.c, owner, selection->atom, XCB_CURRENT_TIME);
    std::free(selection);
    xcb_flush(compositor.c);
    ASSERT_TRUE(eventually([&] { return x11->compositing(); }));

    start({"--title", "Pictured", "--at", "300,200", "--size", "400x300", "--colour", "C02040"});
    const auto shown = shownWindow(*x11, "Pictured");
    ASSERT_TRUE(shown);
    const auto& window = shown->second;
    const int width = static_cast<int>(window.frame.size.width), height = static_cast<int>(window.frame.size.height);
    ScreenComparison comparison;
    std::optional<platform::Image> picture;
    EXPECT_TRUE(eventually([&] {
        picture = capture.captureWindow(window, width, height);
        if (!picture) return false;
        const auto compared = compareWithScreen(compositor.c, compositor.root, *picture, window.frame.origin);
        if (!compared) return false;
        comparison = *compared;
        if (picture->width == width && picture->height == height && comparison.mismatches == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    })) << (picture ? picture->width : 0) << "x" << (picture ? picture->height : 0) << " of " << width << "x" << height
        << "; " << comparison.mismatches << " of " << comparison.checked << " pixels differ, first " << comparison.first;
}

}  // namespace
