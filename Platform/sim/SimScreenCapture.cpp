// Screen capture on the simulated desktop: its permission, the shareable windows and their pictures.
#include <memory>

#include "sim/SimServices.hpp"
#include "sim/SimState.hpp"

namespace platform {

namespace {

using StateRef = std::shared_ptr<SimState>;

// The request, listing and capture calls raise their counters before any check, so a refused call
// is counted too; preflightAccess counts nothing.
class SimScreenCapture final : public ScreenCapture {
public:
    explicit SimScreenCapture(StateRef s) : s_(std::move(s)) {}

    bool preflightAccess() override {
        std::lock_guard lock(s_->mutex);
        return s_->captureAllowed;
    }
    bool requestAccess() override {
        std::lock_guard lock(s_->mutex);
        ++s_->captureRequests;
        // A request can grant the permission but never withdraws it: with captureOnRequest off,
        // the present answer stands.
        if (s_->captureOnRequest) s_->captureAllowed = true;
        return s_->captureAllowed;
    }
    std::optional<std::vector<ShareableWindow>> shareableWindows() override {
        std::lock_guard lock(s_->mutex);
        ++s_->shareableRequests;
        // No list at all means the listing failed; an empty list means it worked and no window
        // qualified.
        if (!s_->captureAllowed || !s_->shareableAvailable) return std::nullopt;
        std::vector<ShareableWindow> list;
        for (WindowNumber n : s_->order) {
            const SimWindow& w = s_->windows.at(n);
            if (w.shareable && w.layer >= 0) list.push_back(ShareableWindow{n, w.frame});
        }
        return list;
    }
    std::optional<Image> captureWindow(const ShareableWindow& window, int width, int height) override {
        std::lock_guard lock(s_->mutex);
        ++s_->captures;
        // The bounds are inclusive: a side of 16384 passes, while 0 or 16385 gives no picture.
        if (!s_->captureAllowed || width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
        if (s_->failingCaptures.count(window.windowID)) return std::nullopt;
        // The window is looked up again by its ID, since it may have gone or changed since it was
        // listed. The listed frame plays no part in the picture.
        auto it = s_->windows.find(window.windowID);
        if (it == s_->windows.end() || !it->second.shareable) return std::nullopt;
        return Image::filled(width, height, it->second.color);
    }

private:
    StateRef s_;
};

}  // namespace

std::unique_ptr<ScreenCapture> makeSimScreenCapture(const std::shared_ptr<SimState>& state) { return std::make_unique<SimScreenCapture>(state); }

}  // namespace platform
