#pragma once
// The window server: every window of the session with its owner, title, bounds and layer, front to
// back, and the Spaces (virtual desktops) windows are on.
//
// Entries are read the way the window tools read them: a field the server did not give is absent, and
// the tools decide what an absent field means. Bounds are in top-left global coordinates.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Common.hpp"

namespace platform {

struct WindowBounds {
    std::optional<double> x, y, width, height;
    bool operator==(const WindowBounds&) const = default;
};

struct WindowDescription {
    std::optional<WindowNumber> number;
    std::optional<std::int64_t> layer;  // 0 for ordinary application windows
    std::optional<Pid> ownerPid;
    std::optional<std::string> ownerName;
    std::optional<std::string> name;  // the title; servers may withhold it without screen-capture access
    std::optional<bool> onScreen;
    std::optional<WindowBounds> bounds;
    bool operator==(const WindowDescription&) const = default;
};

struct WindowListOptions {
    bool onScreenOnly = false;            // only windows on screen now
    bool excludeDesktopElements = true;   // leave out the desktop and its icons
};

using SpaceId = std::uint64_t;

class WindowServer {
public:
    virtual ~WindowServer() = default;

    // Front to back. Nothing when the server gives no list at all.
    virtual std::optional<std::vector<WindowDescription>> windowList(WindowListOptions options) = 0;

    // Every Space the window is on; empty when unknown.
    virtual std::vector<SpaceId> spacesForWindow(WindowNumber window) = 0;
    virtual SpaceId activeSpace() = 0;
};

}  // namespace platform
