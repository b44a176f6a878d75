#pragma once
// One window as the window tools see it, and the free functions of the window listing. The list
// operations themselves are static members of WindowTools (WindowTools.hpp); they are defined in
// WindowListing.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Support/Geometry.hpp"
#include "platform/Accessibility.hpp"
#include "platform/WindowServer.hpp"

namespace velko {

struct ToolServices;

struct WindowInfo {
    platform::WindowNumber id = 0;
    platform::Pid pid = 0;
    std::string app;
    std::string title;
    support::Rect frame;  // top-left global coordinates
    bool minimized = false;
    bool onScreen = false;
    // Absent (null) for a window the window server lists but Accessibility does not give.
    platform::AXElementRef element;

    // A window is the same record while its number, title and minimized state stay: moving it, or it
    // going on or off screen, does not make a list differ.
    bool operator==(const WindowInfo& other) const {
        return id == other.id && minimized == other.minimized && title == other.title;
    }
};

// One application whose windows are listed.
struct ApplicationEntry {
    platform::Pid pid = 0;
    std::string name;
};

// Whether the window is only on other Spaces than the active one (false when its Spaces are unknown).
bool isOnOtherSpace(platform::WindowServer& windowServer, platform::WindowNumber window);

// The frontmost application's focused window, or null. The frontmost application is read on the
// calling (main) thread, the query runs in the background with a 0.5 s time-out, and `done` gets the
// answer on the main queue.
void focusedWindow(ToolServices& services, std::function<void(platform::AXElementRef)> done);

}  // namespace velko

template <>
struct std::hash<velko::WindowInfo> {
    std::size_t operator()(const velko::WindowInfo& w) const noexcept { return std::hash<std::uint32_t>()(w.id); }
};
