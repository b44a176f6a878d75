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

private:
    StateRef s_;
};

}  // namespace

std::unique_ptr<Accessibility> makeSimAccessibilityService(const std::shared_ptr<SimState>& state) { return std::make_unique<SimAccessibilityService>(state); }

}  // namespace platform
