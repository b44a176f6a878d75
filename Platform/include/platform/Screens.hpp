#pragma once
// The screens, the primary one first, with their frames and visible frames in AppKit coordinates
// (origin at the bottom-left corner of the primary screen, y upward). The visible frame leaves out the
// menu bar and the Dock.
#include <optional>
#include <string>
#include <vector>

#include "Support/Geometry.hpp"

namespace platform {

struct ScreenInfo {
    std::string id;  // stable while the screen is attached; tells two screens apart
    support::Rect frame;
    support::Rect visibleFrame;
    double scale = 1;  // device pixels per point
    bool operator==(const ScreenInfo&) const = default;
};

class Screens {
public:
    virtual ~Screens() = default;
    // Primary first; empty when no screen is attached.
    virtual std::vector<ScreenInfo> screens() = 0;
    // The screen with the keyboard focus; nothing when there is no screen.
    virtual std::optional<ScreenInfo> mainScreen() = 0;
};

}  // namespace platform
