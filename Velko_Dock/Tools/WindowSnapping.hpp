#pragma once
// Edge snapping: dragging a window by its title bar to a screen edge or corner places it in that zone.
// Three global mouse monitors follow other applications' drags: the press finds the window under the
// pointer (within 60 points of its top), the drag becomes a move once the window's origin changes at
// the same size, the zone under the pointer is shown as an overlay, and the release places the window
// 0.05 s later. It runs whatever the system's own edge-tiling setting says. A release that never
// reaches the monitors must not leave the overlay on screen: the left button found up at a drag event
// or at a check four times a second counts as the release, and a dragged window that is gone ends the
// drag.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "MiratCore/Windows/WindowZone.hpp"
#include "Support/Date.hpp"
#include "Support/Geometry.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Views/SnappingOverlay.hpp"
#include "platform/Accessibility.hpp"
#include "platform/EventMonitor.hpp"
#include "platform/Screens.hpp"

namespace velko {

class WindowTools;

// The window under the point (top-left global coordinates) with its frame, when the point lies at most
// 60 points below the window's top edge. Blocks up to 0.2 s per Accessibility call.
std::optional<std::pair<platform::AXElementRef, support::Rect>> windowUnderPointerForDrag(
    platform::Accessibility& accessibility, support::Point point);

class WindowSnapping : public SharedInstance<WindowSnapping> {
public:
    static constexpr double hitTestTimeout = 0.2;
    static constexpr double grabDepth = 60;        // how far below its top a window may be grabbed
    static constexpr double frameReadInterval = 0.05;
    static constexpr double edgeMargin = 6;
    static constexpr double cornerMargin = 60;
    static constexpr double snapDelay = 0.05;
    static constexpr double dragCheckInterval = 0.25;

    WindowSnapping(ToolServices& services, WindowTools& settings);
    virtual ~WindowSnapping();
    WindowSnapping(const WindowSnapping&) = delete;
    WindowSnapping& operator=(const WindowSnapping&) = delete;

    // Installs the three mouse monitors when the snapping setting is on (after removing the old ones and the
    // overlay).
    virtual void start();

    // The monitors' handlers; each reads the pointer itself.
    void mouseDown();
    void mouseDragged();
    void mouseUp();
    // Forgets the drag and hides the overlay.
    void reset();
    // Shows the overlay over `frame` (AppKit coordinates), replacing the one shown.
    void showOverlay(const support::Rect& frame);
    // Places the window into the zone of the screen's visible frame, at the window's current size.
    void snap(const platform::AXElementRef& window, mirat::WindowZone zone, const platform::ScreenInfo& screen);

    std::vector<platform::MonitorToken> monitors;
    std::unique_ptr<SnappingOverlay> overlay;
    platform::AXElementRef window;            // pressed on at mouse-down
    std::optional<support::Rect> startFrame;  // its frame then (top-left coordinates)
    bool moving = false;
    std::optional<mirat::WindowZone> zone;
    std::optional<platform::ScreenInfo> zoneScreen;
    support::Date lastAsked{-1e300};  // the distant past

protected:
    ToolServices& services_;
    WindowTools& settings_;

private:
    void closeOverlay();
    // While a window is known: whether the button is still held and the window still there.
    void checkDrag();
    // Whether the left button was found up (not when the buttons cannot be read).
    bool leftButtonFoundUp();
    void addMonitor(platform::EventType type, void (WindowSnapping::*handler)());

    support::TaskId dragCheck_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko
