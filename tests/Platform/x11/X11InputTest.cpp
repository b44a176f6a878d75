// Hot keys, input monitors and window pictures of the X11 backend in the X11 test session, driven
// with xdotool and XTEST as a user would type and point. Outside the session every case skips.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/Spawn.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/Tools/HotKeyHandler.hpp"
#include "x11/X11Desktop.hpp"
#include "x11/X11HotKeys.hpp"

extern char** environ;

namespace {

using platform::hotKeyModifier::control;
using platform::hotKeyModifier::option;

bool inSession() {
    const char* session = std::getenv("VELKO_X11_SESSION");
    return session && std::string(session) == "1" && std::getenv("DISPLAY");
}

bool eventually(const std::function<bool()>& condition, int seconds = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

void xdotool(std::vector<std::string> args) {
    auto result = support::spawn::run("/usr/bin/xdotool", args, std::chrono::seconds(10));
    EXPECT_TRUE(result.ok()) << result.stderrText;
}

// One test-window client, ended with the object.
class TestClient {
public:
    explicit TestClient(std::vector<std::string> args) {
        args.insert(args.begin(), VELKO_X11_TEST_WINDOW);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~TestClient() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    platform::Pid pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A plain connection of the test's own, as another program on the desktop.
struct OtherClient {
    OtherClient() : c(xcb_connect(nullptr, nullptr)) {
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    ~OtherClient() { xcb_disconnect(c); }
    bool grab(xcb_keycode_t key, std::uint16_t mask) {
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_grab_key_checked(c, 1, root, mask, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }
    xcb_connection_t* c;
    xcb_window_t root = 0;
};

class X11InputTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        if (!inSession()) GTEST_SKIP() << "needs scripts/x11-session";
        TempHome::SetUp();
        x11 = platform::X11Desktop::connect(scheduler);
        ASSERT_NE(x11, nullptr);
    }
    void TearDown() override {
        if (!inSession()) return;
        clients.clear();
        x11.reset();
        TempHome::TearDown();
    }
    TestClient& start(std::vector<std::string> args) {
        clients.push_back(std::make_unique<TestClient>(std::move(args)));
        return *clients.back();
    }
    // Runs what reached the main queue until `condition` holds.
    bool onMainQueue(const std::function<bool()>& condition, int seconds = 5) {
        return eventually([&] {
            scheduler.runPending();
            return condition();
        }, seconds);
    }
    // Gives late events time to arrive and runs them.
    void settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        scheduler.runPending();
    }

    support::ManualScheduler scheduler;
    std::unique_ptr<platform::X11Desktop> x11;
    std::vector<std::unique_ptr<TestClient>> clients;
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
    settle();
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{21, 22, 21}));

    x11->hotKeys().unregisterHotKey(*ref);
    xdotool({"key", "ctrl+alt+Left"});
    xdotool({"key", "ctrl+alt+Right"});
    ASSERT_TRUE(onMainQueue([&] { return pressed.size() == 4; }));
    settle();
    EXPECT_EQ(pressed.back(), 22u);
    EXPECT_EQ(pressed.size(), 4u);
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

}  // namespace
