#pragma once
// Shared by the X11 test programs: whether the X11 test session is there, and a bounded wait.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace x11test {

// True only inside scripts/x11-session, so the tests never touch a developer's own display.
inline bool inSession() {
    const char* session = std::getenv("VELKO_X11_SESSION");
    return session && std::string(session) == "1" && std::getenv("DISPLAY");
}

// The window manager the session runs (scripts/x11-session --wm), and whether its compositor is on.
inline std::string windowManager() {
    const char* wm = std::getenv("VELKO_X11_WM");
    return wm ? wm : "openbox";
}
inline bool composited() {
    const char* on = std::getenv("VELKO_X11_COMPOSITOR");
    return on && std::string(on) == "on";
}

// Polls until the condition holds, at most `seconds`: the window manager works asynchronously, and on a
// busy machine it may take far longer than usual.
inline bool eventually(const std::function<bool()>& condition, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace x11test
