// The Accessibility service of the simulated desktop: the trust check and the root elements.
#include <memory>

#include "sim/SimServices.hpp"
#include "sim/SimState.hpp"

namespace platform {

namespace {

using StateRef = std::shared_ptr<SimState>;

class SimAccessibilityService final : public Accessibility {
public:
    explicit SimAccessibilityService(StateRef s) : s_(std::move(s)) {}

    bool isProcessTrusted() override {
        std::lock_guard lock(s_->mutex);
        return s_->trusted;
    }
    bool requestTrust() override {
        std::lock_guard lock(s_->mutex);
        ++s_->trustRequests;
        if (s_->trustOnRequest) s_->trusted = true;
        return s_->trusted;
    }
    AXElementRef applicationElement(Pid pid) override { return makeSimApplicationElement(s_, pid); }
    AXElementRef systemWideElement() override { return makeSimSystemWideElement(s_); }
    // Told on the thread that changed the frame, right after the change.
    std::unique_ptr<AXObservation> observe(const AXElementRef& element, const std::vector<std::string>& notifications,
                                           AXNotificationHandler handler) override {
        return observeSimElement(s_, element, notifications, std::move(handler));
    }

private:
    StateRef s_;
};

}  // namespace

std::unique_ptr<Accessibility> makeSimAccessibilityService(const std::shared_ptr<SimState>& state) { return std::make_unique<SimAccessibilityService>(state); }

}  // namespace platform
