#pragma once
// The placement panel: the 16 window layouts as buttons in a floating panel over one window; choosing
// one moves and resizes that window into the zone on its screen. Opened centred over the focused
// window by the hot key, or just below the pointer by the yellow-button watch (then it closes by
// itself once the pointer leaves it).
#include <memory>
#include <optional>

#include "MiratCore/Windows/WindowZone.hpp"
#include "Support/Clock.hpp"
#include "Support/Geometry.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Views/FloatingPanel.hpp"
#include "platform/Accessibility.hpp"
#include "platform/EventMonitor.hpp"

namespace velko {

class WindowTools;

class PlacementPanel : public SharedInstance<PlacementPanel> {
public:
    // The panel stays this far inside the visible frame of its screen.
    static constexpr double screenInset = 6;
    // A panel opened at the pointer: its left edge lies this far left of the pointer, its top edge this
    // far below it.
    static constexpr double pointerOffsetX = 10;
    static constexpr double pointerOffsetY = 8;
    // The leave check of a panel opened at the pointer: every 0.2 s, with the pointer allowed this far
    // around the panel and the 32-point square at the opening point.
    static constexpr double watchInterval = 0.2;
    static constexpr double anchorSize = 32;
    static constexpr double leaveMargin = 24;

    PlacementPanel(ToolServices& services, WindowTools& settings);
    virtual ~PlacementPanel();
    PlacementPanel(const PlacementPanel&) = delete;
    PlacementPanel& operator=(const PlacementPanel&) = delete;

    // Replaces any open panel by a new one for `window`. `point` is in top-left global coordinates: the
    // window's centre when opened by the hot key (the panel is centred on it), else the pointer.
    virtual void show(platform::AXElementRef window, bool openedByHotKey, support::Point point);
    // Closes the panel, its leave watch and its outside-click monitor; nothing for parts not there.
    virtual void close();
    // Closes the panel and moves `window` into the zone of the screen under the window's centre.
    virtual void place(mirat::WindowZone zone, platform::AXElementRef window);
    // Opens the panel over the frontmost application's focused window, or beeps when there is none.
    // Returns at once; the focused window is asked in the background.
    virtual void openForFocusedWindow();
    // The leave check: closes the panel once the pointer is outside the panel and the anchor square
    // (AppKit coordinates), grown by 24 points.
    void watchTick(const support::Rect& anchor);

    std::unique_ptr<FloatingPanel> panel;          // the open panel
    std::optional<platform::MonitorToken> outside;  // closes the panel on a click elsewhere
    support::TaskId watch;                          // the leave check of a pointer-opened panel

protected:
    ToolServices& services_;
    WindowTools& settings_;

private:
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko
