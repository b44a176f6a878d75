#include "x11/X11ActivationHistory.hpp"

#include <algorithm>
#include <unordered_set>

namespace platform::x11 {

void ActivationHistory::noteActive(xcb_window_t active) {
    {
        std::lock_guard lock(mutex_);
        if (active == lastActive_) return;
        lastActive_ = active;
    }
    noteForward(active);
}

void ActivationHistory::noteForward(xcb_window_t window) {
    if (!window) return;
    std::lock_guard lock(mutex_);
    std::erase(forward_, window);
    forward_.insert(forward_.begin(), window);
    if (forward_.size() > kept) forward_.pop_back();
}

void ActivationHistory::keepOnly(const std::vector<xcb_window_t>& managed) {
    const std::unordered_set<xcb_window_t> still(managed.begin(), managed.end());
    std::lock_guard lock(mutex_);
    std::erase_if(forward_, [&](xcb_window_t w) { return !still.count(w); });
}

std::vector<xcb_window_t> ActivationHistory::frontToBack(const std::vector<xcb_window_t>& stacking,
                                                         xcb_window_t active) const {
    std::vector<xcb_window_t> order;
    {
        std::lock_guard lock(mutex_);
        if (active && active != lastActive_ && std::find(stacking.begin(), stacking.end(), active) != stacking.end())
            order.push_back(active);
        for (xcb_window_t w : forward_)
            if (std::find(order.begin(), order.end(), w) == order.end() &&
                std::find(stacking.begin(), stacking.end(), w) != stacking.end())
                order.push_back(w);
    }
    for (xcb_window_t w : stacking)
        if (std::find(order.begin(), order.end(), w) == order.end()) order.push_back(w);
    return order;
}

}  // namespace platform::x11
