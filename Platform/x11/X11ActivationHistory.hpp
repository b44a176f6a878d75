#pragma once
// The order in which the user brought windows forward: those made active or raised while the connection
// ran, the latest first. Where the stacking follows focus this is that order; i3 keeps its tree order
// there and never restacks on a request, and focus that follows the mouse without raising leaves the
// active window anywhere. Every read of the active window notes it, on whichever thread, in the order the
// server answered the reads (their sequence numbers on the one connection): a read that comes late with
// what was active a moment ago is no news, and a window active only between two of the event thread's
// reads is still noted when another read saw it.
#include <xcb/xcb.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::x11 {

class ActivationHistory {
public:
    // The active window as the read of request `sequence` found it: put first when that read is later than
    // the last one noted and found another window.
    void noteActive(xcb_window_t active, unsigned int sequence);
    // A window raised here: in front of its application's others from now on.
    void noteForward(xcb_window_t window);
    // Forgets the windows no longer managed (the event thread's, with the client list it read).
    void keepOnly(const std::vector<xcb_window_t>& managed);
    // `stacking` (front to back) with the windows brought forward first, the latest first.
    std::vector<xcb_window_t> frontToBack(const std::vector<xcb_window_t>& stacking) const;

    static constexpr std::size_t kept = 64;

private:
    mutable std::mutex mutex_;
    std::vector<xcb_window_t> forward_;  // latest first
    xcb_window_t lastActive_ = 0;
    std::optional<unsigned int> lastRead_;

    void putFirst(xcb_window_t window);  // under mutex_
};

}  // namespace platform::x11
