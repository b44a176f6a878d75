/*
 * Lets threads sleep until a counter moves, a deadline passes or the waits are stopped. A caller
 * that takes changes() before it reads the state it judges, and hands that number to awaitChange,
 * misses nothing: a change in between ends the wait at once.
 */
#include "x11/X11ChangeWaits.hpp"

namespace platform::x11 {

void ChangeWaits::changed() {
    {
        std::lock_guard lock(mutex_);
        ++changes_;
    }
    condition_.notify_all();
}

std::uint64_t ChangeWaits::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void ChangeWaits::awaitChange(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    condition_.wait_until(lock, until, [&] { return changes_ != seen || stopping_; });
}

std::uint64_t ChangeWaits::askPlacement(xcb_window_t window) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        // A window asked about for the first time starts from zero, so its first number is 1.
        number = ++placements_[window];
        ++changes_;
    }
    condition_.notify_all();
    return number;
}

std::uint64_t ChangeWaits::placementsAsked(xcb_window_t window) const {
    std::lock_guard lock(mutex_);
    auto it = placements_.find(window);
    return it == placements_.end() ? 0 : it->second;
}

void ChangeWaits::keepOnly(const std::unordered_set<xcb_window_t>& managed) {
    std::lock_guard lock(mutex_);
    std::erase_if(placements_, [&](const auto& entry) { return !managed.count(entry.first); });
}

void ChangeWaits::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    condition_.notify_all();
}

}  // namespace platform::x11
