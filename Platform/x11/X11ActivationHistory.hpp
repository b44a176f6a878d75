#pragma once
// The order in which the user brought windows forward: those made active or raised while the connection
// ran, the latest first. Where the stacking follows focus this is that order; i3 keeps its tree order
// there and never restacks on a request, and focus that follows the mouse without raising leaves the
// active window anywhere. The active window is noted only by the connection's event thread, in the order
// the server told of the changes: a read on another thread may hold a window that was active a moment ago.
#include <xcb/xcb.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace platform::x11 {

class ActivationHistory {
public:
    // The event thread's: the active window now, put first when it is another than the last one noted.
    void noteActive(xcb_window_t active);
    // A window raised here: in front of its application's others from now on.
    void noteForward(xcb_window_t window);
    // Forgets the windows no longer managed (the event thread's, with the client list it read).
    void keepOnly(const std::vector<xcb_window_t>& managed);
    // `stacking` (front to back) with the windows brought forward first, the latest first; and before them the
    // window the same read found `active` when the event thread has not heard of it yet (a read right after an
    // activation may come first).
    std::vector<xcb_window_t> frontToBack(const std::vector<xcb_window_t>& stacking, xcb_window_t active) const;

    static constexpr std::size_t kept = 64;

private:
    mutable std::mutex mutex_;
    std::vector<xcb_window_t> forward_;  // latest first
    xcb_window_t lastActive_ = 0;
};

}  // namespace platform::x11
