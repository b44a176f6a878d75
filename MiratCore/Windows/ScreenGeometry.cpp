#include "MiratCore/Windows/ScreenGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace mirat {

namespace {

// The formula is its own inverse, so one flip serves both directions.
support::Rect flip(const support::Rect& r, ScreenList screens) {
    const double top = r.origin.y + r.size.height;
    const double H = screens.empty() ? top : screens.front().frame.maxY();
    return support::Rect(r.origin.x, H - top, r.size.width, r.size.height);
}

}  // namespace

support::Rect toTopLeftRect(const support::Rect& appKitRect, ScreenList screens) { return flip(appKitRect, screens); }

support::Rect toAppKitRect(const support::Rect& topLeftRect, ScreenList screens) { return flip(topLeftRect, screens); }

std::optional<std::size_t> screenContaining(support::Point p, ScreenList screens) {
    // The point of slack lets a pointer pushed a little past the outer edge still count; at an edge two
    // screens share, it would hand the neighbour's first column to the screen listed first.
    std::optional<std::size_t> near;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const support::Rect f = toTopLeftRect(screens[i].frame, screens);
        if (f.contains(p)) return i;
        const support::Rect grown(f.origin.x - 1, f.origin.y - 1, f.size.width + 2, f.size.height + 2);
        if (!near && grown.contains(p)) near = i;
    }
    return near;
}

std::optional<support::Rect> placementVisibleFrame(const support::Rect& windowFrame, ScreenList screens,
                                                   const std::optional<ScreenFrames>& screen,
                                                   const std::optional<ScreenFrames>& mainScreen) {
    std::optional<ScreenFrames> target = screen;
    if (!target) {
        const support::Point centre{windowFrame.midX(), windowFrame.midY()};
        if (auto i = screenContaining(centre, screens)) target = screens[*i];
    }
    if (!target) target = mainScreen;
    if (!target) return std::nullopt;
    return toTopLeftRect(target->visibleFrame, screens);
}

support::Point keptInside(const support::Rect& target, support::Size obtained, const support::Rect& visible) {
    // Zone frames are rounded one value at a time: an edge within a point of the visible frame's is on it.
    auto axis = [](double at, double length, double obtainedLength, double low, double high) {
        const bool onLow = std::fabs(at - low) <= 1, onHigh = std::fabs(at + length - high) <= 1;
        double origin = onHigh && !onLow ? high - obtainedLength : at;
        origin = std::min(origin, high - obtainedLength);
        return std::max(origin, low);
    };
    return {axis(target.minX(), target.size.width, obtained.width, visible.minX(), visible.maxX()),
            axis(target.minY(), target.size.height, obtained.height, visible.minY(), visible.maxY())};
}

std::optional<support::Rect> placementFrame(WindowZone zone, const support::Rect& windowFrame, ScreenList screens,
                                            const std::optional<ScreenFrames>& screen,
                                            const std::optional<ScreenFrames>& mainScreen) {
    const auto visible = placementVisibleFrame(windowFrame, screens, screen, mainScreen);
    if (!visible) return std::nullopt;
    return zone.frame(*visible, windowFrame.size);
}

}  // namespace mirat
