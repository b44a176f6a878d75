/*
 * Turns a window zone into a pixel frame and writes that frame to a window through its
 * accessibility attributes. Both placing functions read the window's position and size first,
 * compute the target with `zoneFrame` and hand it to `setWindowFrame`. `placeInVisibleFrame` does
 * this in the background for a visible frame already chosen, while `placeWindow` picks the screen
 * itself and works on the calling thread. The last two functions only pass a request on to the
 * platform.
 */
#include "Velko_Dock/Tools/WindowPlacer.hpp"

#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "Velko_Dock/Tools/AXAttributes.hpp"

namespace velko {

using platform::AXValue;

namespace {

// The zone on the far side of the visible frame's centre, on both axes.
mirat::WindowZone mirrored(mirat::WindowZone zone) {
    using Z = mirat::WindowZone;
    // Halves, thirds and two-thirds change sides on one axis, corners on both. Each pair must be
    // listed in both directions, because `zoneFrame` takes the far edges from the partner.
    switch (static_cast<Z::Value>(zone)) {
        case Z::leftHalf: return Z::rightHalf;
        case Z::rightHalf: return Z::leftHalf;
        case Z::topHalf: return Z::bottomHalf;
        case Z::bottomHalf: return Z::topHalf;
        case Z::topLeft: return Z::bottomRight;
        case Z::topRight: return Z::bottomLeft;
        case Z::bottomLeft: return Z::topRight;
        case Z::bottomRight: return Z::topLeft;
        case Z::leftThird: return Z::rightThird;
        case Z::rightThird: return Z::leftThird;
        case Z::leftTwoThirds: return Z::rightTwoThirds;
        case Z::rightTwoThirds: return Z::leftTwoThirds;
        default: return zone;  // the middle third, the whole, almost the whole and the centre are their own
    }
}

}  // namespace

// With rows 0 to 1055, the bottom half starts at 527.5, rounded to 528. Its partner in the
// mirrored frame starts at -1055, so the height is 1055 - 528 = 527. The top half starts at 0 and
// its partner at -527.5, rounded to -528, which gives 528 rows.
support::Rect zoneFrame(mirat::WindowZone zone, const support::Rect& visible, const support::Size& windowSize) {
    // The zone's own frame has its near edges where they belong, rounded. Its far edges are the near edges
    // of the mirrored zone in the visible frame mirrored through the origin, rounded the same way (halves
    // away from zero, which mirroring keeps), and mirrored back.
    const support::Rect near = zone.frame(visible, windowSize);
    // The window's size has to survive here, and taking it from two rounded edges could change a
    // fractional one.
    if (zone == mirat::WindowZone::center) return near;
    const support::Rect mirroredVisible(-visible.maxX(), -visible.maxY(), visible.size.width, visible.size.height);
    const support::Rect farSide = mirrored(zone).frame(mirroredVisible, windowSize);
    return support::Rect(near.minX(), near.minY(), -farSide.minX() - near.minX(), -farSide.minY() - near.minY());
}

void setWindowFrame(const platform::AXElementRef& window, const support::Rect& frame) {
    setWindowFrame(window, frame, [] { return true; });
}

void setWindowFrame(const platform::AXElementRef& window, const support::Rect& frame,
                    const std::function<bool()>& wanted, const std::optional<support::Rect>& visible) {
    // A null element is ignored, so callers need not test for it.
    if (!window) return;
    if (wanted()) window->setAttributeValue(platform::ax::position, AXValue::point(frame.origin));
    if (wanted()) window->setAttributeValue(platform::ax::size, AXValue::size(frame.size));
    support::Point origin = frame.origin;
    // The size is read back only when a visible frame was given. If that read fails or the size is
    // as asked, the last write repeats the first origin.
    if (visible && wanted())
        if (auto size = axValueAttribute(window, platform::ax::size))
            if (auto obtained = size->sizeValue(); obtained && *obtained != frame.size)
                origin = mirat::keptInside(frame, *obtained, *visible);
    if (wanted()) window->setAttributeValue(platform::ax::position, AXValue::point(origin));
}

void placeInVisibleFrame(Background& background, const platform::AXElementRef& window, mirat::WindowZone zone,
                         const support::Rect& visible, std::function<bool()> wanted) {
    // Calling an empty `std::function` throws, so a missing condition becomes one that holds for
    // good.
    if (!wanted) wanted = [] { return true; };
    // The task owns copies of its arguments, since it may run after the caller's references have
    // ended.
    background.run([window, zone, visible, wanted = std::move(wanted)] {
        auto position = axValueAttribute(window, platform::ax::position);
        auto size = axValueAttribute(window, platform::ax::size);
        // The position only has to be readable here; its value is not used.
        if (!position || !size) return;
        setWindowFrame(window, zoneFrame(zone, visible, size->sizeValue().value_or(support::Size{})), wanted, visible);
    });
}

void placeWindow(const platform::AXElementRef& window, mirat::WindowZone zone, platform::Screens& screens,
                 const std::optional<platform::ScreenInfo>& screen) {
    auto position = axValueAttribute(window, platform::ax::position);
    auto size = axValueAttribute(window, platform::ax::size);
    if (!position || !size) return;
    const support::Rect current(position->pointValue().value_or(support::Point{}),
                                size->sizeValue().value_or(support::Size{}));

    const auto list = screens.screens();
    const auto frames = mirat::screenFramesOf(list);
    std::optional<mirat::ScreenFrames> given, main;
    if (screen) given = mirat::ScreenFrames{screen->frame, screen->visibleFrame};
    if (auto m = screens.mainScreen()) main = mirat::ScreenFrames{m->frame, m->visibleFrame};

    // Without a visible frame to place into, nothing is written.
    if (auto visible = mirat::placementVisibleFrame(current, frames, given, main))
        setWindowFrame(window, zoneFrame(zone, *visible, current.size), [] { return true; }, *visible);
}

// No answer is kept, so each call asks the window manager settings again.
platform::EdgeTiling systemEdgeTilingEnabled(platform::WindowManagerSettings& windowManager) {
    return windowManager.edgeTilingEnabled();
}

void showAppExpose(platform::Workspace& workspace) {
    workspace.sendDockNotification(platform::appExposeDockNotification);
}

}  // namespace velko
