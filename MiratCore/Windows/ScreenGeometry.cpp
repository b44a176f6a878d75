#include "MiratCore/Windows/ScreenGeometry.hpp"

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
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const support::Rect f = toTopLeftRect(screens[i].frame, screens);
        const support::Rect grown(f.origin.x - 1, f.origin.y - 1, f.size.width + 2, f.size.height + 2);
        if (grown.contains(p)) return i;
    }
    return std::nullopt;
}

std::optional<support::Rect> placementFrame(WindowZone zone, const support::Rect& windowFrame, ScreenList screens,
                                            const std::optional<ScreenFrames>& screen,
                                            const std::optional<ScreenFrames>& mainScreen) {
    std::optional<ScreenFrames> target = screen;
    if (!target) {
        const support::Point centre{windowFrame.midX(), windowFrame.midY()};
        if (auto i = screenContaining(centre, screens)) target = screens[*i];
    }
    if (!target) target = mainScreen;
    if (!target) return std::nullopt;
    const support::Rect visible = toTopLeftRect(target->visibleFrame, screens);
    return zone.frame(visible, windowFrame.size);
}

}  // namespace mirat
