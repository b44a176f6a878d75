#pragma once
// The Dock's icons as its own Accessibility tree gives them: read the items with their frames,
// titles, kinds and locations; the edge the Dock is on; where a panel beside an item goes; and
// pressing the n-th application item (⌃⌥ + digit).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Windows/DockLayout.hpp"
#include "Support/Geometry.hpp"
#include "platform/Desktop.hpp"

namespace velko {

struct ToolServices;

namespace DockItems {

inline constexpr const char* dockBundleIdentifier = "com.apple.dock";
inline constexpr double messagingTimeout = 0.25;

struct Item {
    platform::AXElementRef element;  // pressing it acts like a click on the icon
    std::string title;               // "" when the item has none
    support::Rect frame;             // top-left global coordinates
    bool isApp = false;              // an application's item, running or not
    std::optional<std::string> url;  // the item's location (an application's bundle)
};

// The items in the Dock's order; empty on any failure. Blocks (up to the time-out per request): call
// it in the background.
std::vector<Item> read(platform::Workspace& workspace, platform::Accessibility& accessibility);

// The edge the Dock sits on, from the Dock's "orientation" preference, read afresh; bottom by default.
mirat::DockLayout::Edge orientation(platform::Preferences& preferences);

// Bottom-left origin (AppKit coordinates) of a panel of that size beside the item (top-left frame).
support::Point panelOrigin(platform::Screens& screens, platform::Preferences& preferences,
                           const support::Size& panelSize, const support::Rect& itemFrame);

// Reads the Dock in the background and presses the application item with that number (1 to 9) on
// the main queue; `done` (optional) runs after that, pressed or not.
void pressNumbered(ToolServices& services, int number, std::function<void()> done = {});

}  // namespace DockItems

}  // namespace velko
