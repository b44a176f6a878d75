// The simulated screens, in AppKit coordinates.
#include <memory>

#include "sim/SimServices.hpp"
#include "sim/SimState.hpp"

namespace platform {

namespace {

using StateRef = std::shared_ptr<SimState>;

class SimScreens final : public Screens {
public:
    explicit SimScreens(StateRef s) : s_(std::move(s)) {}

    std::vector<ScreenInfo> screens() override {
        std::lock_guard lock(s_->mutex);
        std::vector<ScreenInfo> list;
        for (const auto& screen : s_->screens) list.push_back(describe(screen));
        return list;
    }
    std::optional<ScreenInfo> mainScreen() override {
        std::lock_guard lock(s_->mutex);
        // With no screens there is nothing to fall back on; past this check, index 0 is valid.
        if (s_->screens.empty()) return std::nullopt;
        // The chosen index counts only while it lies within the list. With two screens, index 1 is
        // used as it is, while index 2 or no choice gives screen 0.
        const std::size_t i = s_->mainScreen && *s_->mainScreen < s_->screens.size() ? *s_->mainScreen : 0;
        return describe(s_->screens[i]);
    }

private:
    // Takes no lock itself: the callers hold the mutex while the screen is read by reference.
    static ScreenInfo describe(const SimScreen& s) { return ScreenInfo{s.id, s.frame, s.visibleFrame, s.scale}; }
    StateRef s_;
};

}  // namespace

std::unique_ptr<Screens> makeSimScreens(const std::shared_ptr<SimState>& state) { return std::make_unique<SimScreens>(state); }

}  // namespace platform
