// The simulated window server: the window list, front to back, and the Spaces of windows.
#include <memory>

#include "sim/SimServices.hpp"
#include "sim/SimState.hpp"

namespace platform {

namespace {

using StateRef = std::shared_ptr<SimState>;

class SimWindowServer final : public WindowServer {
public:
    explicit SimWindowServer(StateRef s) : s_(std::move(s)) {}

    std::optional<std::vector<WindowDescription>> windowList(WindowListOptions options) override {
        std::lock_guard lock(s_->mutex);
        // No value means the list could not be had, unlike an empty list, which means that no
        // window matched.
        if (!s_->windowListAvailable) return std::nullopt;
        std::vector<WindowDescription> list;
        for (WindowNumber n : s_->order) {
            const SimWindow& w = s_->windows.at(n);
            // Negative layers are what counts as desktop elements here; layer 0 and above stay.
            if (options.excludeDesktopElements && w.layer < 0) continue;
            // Worked out even when onScreenOnly is off, because the description carries it:
            // hidden, minimized and other-Space windows are then listed with onScreen false.
            const bool visible = s_->onScreen(w);
            if (options.onScreenOnly && !visible) continue;
            WindowDescription d;
            d.number = n;
            d.layer = w.layer;
            d.ownerPid = w.pid;
            // A window whose owner is not among the applications keeps the default ownerName. As
            // onScreen is false for it, it appears only when off-screen windows are asked for.
            if (const SimApplication* app = s_->app(w.pid)) d.ownerName = app->name;
            // Titles of other programs' windows need the screen-capture permission.
            if (s_->captureAllowed) d.name = w.title;
            d.onScreen = visible;
            d.bounds = WindowBounds{w.frame.origin.x, w.frame.origin.y, w.frame.size.width, w.frame.size.height};
            list.push_back(std::move(d));
        }
        return list;
    }

    // An unknown window gives an empty list, just as a window assigned to no Space does, so the
    // answer cannot tell the two apart.
    std::vector<SpaceId> spacesForWindow(WindowNumber window) override {
        std::lock_guard lock(s_->mutex);
        auto it = s_->windows.find(window);
        return it == s_->windows.end() ? std::vector<SpaceId>{} : it->second.spaces;
    }

    SpaceId activeSpace() override {
        std::lock_guard lock(s_->mutex);
        return s_->activeSpace;
    }

private:
    StateRef s_;
};

}  // namespace

std::unique_ptr<WindowServer> makeSimWindowServer(const std::shared_ptr<SimState>& state) { return std::make_unique<SimWindowServer>(state); }

}  // namespace platform
