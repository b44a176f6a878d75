/*
 * Keeps a short list of windows, latest first, fed by reads of the active window and by raises,
 * and lays it over a stacking order on request. The public methods take mutex_, and putFirst
 * relies on them holding it.
 */
#include "x11/X11ActivationHistory.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace platform::x11 {

void ActivationHistory::noteActive(xcb_window_t active, unsigned int sequence) {
    std::lock_guard lock(mutex_);
    // Sequence numbers wrap: a read is later when it is less than half the range ahead.
    if (lastRead_ && static_cast<std::int32_t>(sequence - *lastRead_) <= 0) return;
    lastRead_ = sequence;
    // Compared with the last window noted, not with the head of the list: after a raise of another
    // window, an unchanged active one does not move back to the front.
    if (active == lastActive_) return;
    lastActive_ = active;
    putFirst(active);
}

void ActivationHistory::noteForward(xcb_window_t window) {
    std::lock_guard lock(mutex_);
    putFirst(window);
}

void ActivationHistory::putFirst(xcb_window_t window) {
    if (!window) return;
    // Erased first, so a window is listed once and at most one falls off the end.
    std::erase(forward_, window);
    forward_.insert(forward_.begin(), window);
    if (forward_.size() > kept) forward_.pop_back();
}

void ActivationHistory::keepOnly(const std::vector<xcb_window_t>& managed) {
    const std::unordered_set<xcb_window_t> still(managed.begin(), managed.end());
    std::lock_guard lock(mutex_);
    std::erase_if(forward_, [&](xcb_window_t w) { return !still.count(w); });
}

std::vector<xcb_window_t> ActivationHistory::frontToBack(const std::vector<xcb_window_t>& stacking) const {
    std::vector<xcb_window_t> order;
    {
        std::lock_guard lock(mutex_);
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
