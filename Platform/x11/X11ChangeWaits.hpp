#pragma once
// Waits that follow what the server tells. `changes` counts the events taken in that may answer one (a
// managed or followed window configured, mapped, reparented or with a property changed; a property of the
// root changed) and the placements asked; `awaitChange` returns once it differs from what the waiter saw,
// or at its time. A placement of a window (its position or size written) gets a number: a wait for an
// earlier one learns from `placementsAsked` that it has been overtaken.
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_set>

namespace platform::x11 {

class ChangeWaits {
public:
    void changed();
    std::uint64_t changes() const;
    void awaitChange(std::uint64_t seen, std::chrono::steady_clock::time_point until);
    std::uint64_t askPlacement(xcb_window_t window);
    std::uint64_t placementsAsked(xcb_window_t window) const;
    // Forgets the placements of windows no longer managed.
    void keepOnly(const std::unordered_set<xcb_window_t>& managed);
    // Ends every wait, now and later: the connection goes.
    void stop();

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::uint64_t changes_ = 0;
    bool stopping_ = false;
    std::map<xcb_window_t, std::uint64_t> placements_;
};

}  // namespace platform::x11
