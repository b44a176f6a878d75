#pragma once
// The two coordinate spaces of the window tools and the screen under a point.
//
// AppKit coordinates: origin at the bottom-left corner of the primary screen, y upward (screen frames,
// visible frames, panels). Top-left global coordinates: origin at the top-left corner of the primary
// screen, y downward (window frames, Accessibility, zone frames, event locations of the window server).
// Screens are handed in, primary first, so that the application and the tests share one computation.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "MiratCore/Windows/WindowZone.hpp"
#include "Support/Geometry.hpp"

namespace mirat {

// One screen as the screen list describes it, both rectangles in AppKit coordinates.
struct ScreenFrames {
    support::Rect frame;
    support::Rect visibleFrame;  // without the menu bar and the Dock
    bool operator==(const ScreenFrames&) const = default;
};

// The screen list, the primary screen first.
using ScreenList = std::span<const ScreenFrames>;

// The frames of any screen record with `frame` and `visibleFrame` (such as the platform's screen list),
// in the same order.
template <class Screen>
std::vector<ScreenFrames> screenFramesOf(const std::vector<Screen>& screens) {
    std::vector<ScreenFrames> frames;
    frames.reserve(screens.size());
    for (const Screen& s : screens) frames.push_back({s.frame, s.visibleFrame});
    return frames;
}

// Both directions use y' = H − (y + height), H being the primary screen's maximum y; without any
// screen H is the rectangle's own maximum y, so the new y is 0.
support::Rect toTopLeftRect(const support::Rect& appKitRect, ScreenList screens);
support::Rect toAppKitRect(const support::Rect& topLeftRect, ScreenList screens);

// Index of the screen under the point (top-left coordinates): the first whose frame holds it, else the
// first whose frame grown by 1 point on every side holds it (a pointer just past an outer edge).
std::optional<std::size_t> screenContaining(support::Point topLeftPoint, ScreenList screens);

// The visible frame (top-left coordinates) a window with the current frame `windowFrame` is placed in: of
// `screen` when given, else of the screen under the window's centre, else of `mainScreen`; nothing
// without any of them.
std::optional<support::Rect> placementVisibleFrame(const support::Rect& windowFrame, ScreenList screens,
                                                   const std::optional<ScreenFrames>& screen = std::nullopt,
                                                   const std::optional<ScreenFrames>& mainScreen = std::nullopt);

// Where a window placed at `target` (a zone's frame in `visible`, both top-left coordinates) goes once it
// took the size `obtained` instead (a minimum or maximum size of its own): a zone against the right or
// bottom edge of the visible frame keeps to that edge, any other keeps its origin, and the window is then
// kept inside the visible frame as far as it fits (one larger than it from the left and top edges).
support::Point keptInside(const support::Rect& target, support::Size obtained, const support::Rect& visible);

// The frame a window placed into `zone` gets, in top-left coordinates, from the window's current frame
// (top-left coordinates). The screen is `screen` when given, else the one under the window's centre,
// else `mainScreen`; with none of them nothing is placed.
std::optional<support::Rect> placementFrame(WindowZone zone, const support::Rect& windowFrame, ScreenList screens,
                                            const std::optional<ScreenFrames>& screen = std::nullopt,
                                            const std::optional<ScreenFrames>& mainScreen = std::nullopt);

}  // namespace mirat
