/*
 * Answers the questions about applications and windows that the simulated services share, and
 * makes the changes that touch several fields at once. The window records and the front-to-back
 * order must name the same windows, because walks over the order look each number up with at(),
 * which throws on a missing one. Frame news takes two steps: the notices are gathered under the
 * mutex, then delivered by tellFrameObservers after the caller has released it.
 */
#include "sim/SimState.hpp"

#include <algorithm>

namespace platform {

SimApplication* SimState::app(Pid pid) {
    for (auto& a : apps)
        if (a.pid == pid) return &a;
    return nullptr;
}

const SimApplication* SimState::app(Pid pid) const {
    for (auto& a : apps)
        if (a.pid == pid) return &a;
    return nullptr;
}

SimWindow* SimState::window(WindowNumber number) {
    auto it = windows.find(number);
    return it == windows.end() ? nullptr : &it->second;
}

bool SimState::onActiveSpace(const SimWindow& w) const {
    return std::find(w.spaces.begin(), w.spaces.end(), activeSpace) != w.spaces.end();
}

// A window whose pid matches no application counts as off screen.
bool SimState::onScreen(const SimWindow& w) const {
    const SimApplication* a = app(w.pid);
    return a && !a->hidden && !w.minimized && onActiveSpace(w);
}

// Minimized windows and those of a hidden application stay in the list; other layers and Spaces
// are left out.
std::vector<WindowNumber> SimState::axWindows(Pid pid) const {
    std::vector<WindowNumber> result;
    for (WindowNumber n : order) {
        const SimWindow& w = windows.at(n);
        if (w.pid == pid && w.accessible && w.layer == 0 && onActiveSpace(w)) result.push_back(n);
    }
    return result;
}

// Focus is not stored but follows from the order, so raise can change it. With the pid's windows
// 7, 5, 9 front to back and 7 minimized, the answer is 5.
std::optional<WindowNumber> SimState::focusedWindow(Pid pid) const {
    for (WindowNumber n : axWindows(pid))
        if (!windows.at(n).minimized) return n;
    return std::nullopt;
}

// Raising 2 in 3, 1, 2 gives 2, 3, 1. A number not in the order is ignored rather than inserted.
void SimState::raise(WindowNumber number) {
    auto it = std::find(order.begin(), order.end(), number);
    if (it == order.end()) return;
    order.erase(it);
    order.insert(order.begin(), number);
}

void SimState::activate(Pid pid) {
    SimApplication* a = app(pid);
    if (!a) return;
    a->hidden = false;
    frontmost = pid;
    // The application's front window comes forward with it.
    if (auto front = focusedWindow(pid)) raise(*front);
    actions.push_back("activate " + std::to_string(pid));
}

void SimState::removeWindow(WindowNumber number) {
    windows.erase(number);
    order.erase(std::remove(order.begin(), order.end(), number), order.end());
}

double SimState::primaryHeight() const { return screens.empty() ? 0 : screens.front().frame.maxY(); }

// Compares `before` with the frame stored now, so call it after the change. A change of both
// origin and size gives two notices to an observer that asked for both.
SimFrameNotices SimState::frameNotifications(WindowNumber number, const support::Rect& before) const {
    SimFrameNotices told;
    auto w = windows.find(number);
    if (w == windows.end()) return told;
    const bool moved = w->second.frame.origin != before.origin, resized = w->second.frame.size != before.size;
    for (const auto& [token, observer] : frameObservers) {
        if (observer.window != number) continue;
        for (const std::string& n : observer.notifications)
            if ((moved && n == ax::movedNotification) || (resized && n == ax::resizedNotification))
                told.emplace_back(token, n);
    }
    return told;
}

// Matches on the observers' window number alone, so it works whether or not the window has already
// been removed.
SimFrameNotices SimState::goneNotifications(WindowNumber number) const {
    SimFrameNotices told;
    for (const auto& [token, observer] : frameObservers)
        if (observer.window == number)
            for (const std::string& n : observer.notifications)
                if (n == ax::destroyedNotification) told.emplace_back(token, n);
    return told;
}

void tellFrameObservers(SimState& state, const SimFrameNotices& told, const std::optional<support::Rect>& frame) {
    if (told.empty()) return;
    // The lock is recursive, so a handler that changes a frame can cause another telling on the
    // same thread without blocking itself.
    std::lock_guard telling(state.frameTelling);
    for (const auto& [token, notification] : told) {
        AXNotificationHandler handler;
        {
            // Looked up afresh for each notice, as an earlier handler may have removed this
            // observer. The handler is copied out so that it runs without the mutex and may call
            // back into the services.
            std::lock_guard lock(state.mutex);
            if (auto it = state.frameObservers.find(token); it != state.frameObservers.end()) handler = it->second.handler;
        }
        if (handler) handler(notification, frame);
    }
}

}  // namespace platform
