#pragma once
// The simulated desktop's state, shared by its services and its Accessibility elements. Everything is
// guarded by one mutex; callbacks into tests or tools are always made after it is released.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/DesktopSim.hpp"

namespace platform {

struct SimDockEntry {
    std::uint64_t id = 0;
    SimDockItem item;
};

struct SimMonitor {
    EventMask mask = 0;
    std::function<void(const InputEvent&)> handler;
};

// An observation of a window's moves and resizes.
struct SimFrameObserver {
    WindowNumber window = 0;
    std::vector<std::string> notifications;
    AXNotificationHandler handler;
};
// The observers (by token) a change of a window's frame is told to, each with its notification.
using SimFrameNotices = std::vector<std::pair<std::uint64_t, std::string>>;

struct SimHotKey {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    HotKeyID id;
};

struct SimState {
    static constexpr double defaultMessagingTimeout = 6.0;
    static constexpr double titleBarHeight = 28;

    mutable std::mutex mutex;

    std::vector<SimScreen> screens;
    std::optional<std::size_t> mainScreen;

    std::vector<SimApplication> apps;  // in the order they started
    std::map<WindowNumber, SimWindow> windows;
    std::vector<WindowNumber> order;  // front to back
    WindowNumber nextWindowNumber = 1000;
    std::vector<SimDockEntry> dock;
    std::uint64_t nextDockId = 1;
    std::optional<Pid> dockPid;
    SpaceId activeSpace = 1;
    std::optional<Pid> frontmost;

    bool trusted = true;
    bool trustOnRequest = false;
    int trustRequests = 0;
    bool captureAllowed = true;
    bool captureOnRequest = false;
    int captureRequests = 0;
    int shareableRequests = 0;
    int captures = 0;
    bool windowListAvailable = true;
    bool shareableAvailable = true;
    std::set<WindowNumber> failingCaptures;

    bool monitorsRefused = false;
    std::map<std::uint64_t, SimMonitor> monitors;
    std::optional<support::Point> pointer = support::Point{0, 0};
    std::uint64_t modifierFlags = 0;
    std::optional<std::uint64_t> pressedMouseButtons = 0;  // follows the posted presses and releases

    std::map<std::uint64_t, SimHotKey> hotKeys;
    std::set<std::pair<std::uint32_t, std::uint32_t>> heldHotKeys;
    HotKeys::PressedHandler hotKeyHandler;

    std::map<std::uint64_t, std::function<void()>> activationObservers;
    std::map<std::uint64_t, SimFrameObserver> frameObservers;
    // Held while frame observers are told (without the mutex), so that one removed is never told again.
    std::recursive_mutex frameTelling;

    std::vector<SimWrite> writes;
    std::vector<std::string> actions;
    std::vector<std::string> dockNotifications;
    int beeps = 0;

    std::uint64_t nextToken = 1;

    // --- Helpers; the caller holds the mutex ---
    SimApplication* app(Pid pid);
    const SimApplication* app(Pid pid) const;
    SimWindow* window(WindowNumber number);
    bool onActiveSpace(const SimWindow& w) const;
    bool onScreen(const SimWindow& w) const;
    // The application's Accessibility windows, front to back.
    std::vector<WindowNumber> axWindows(Pid pid) const;
    std::optional<WindowNumber> focusedWindow(Pid pid) const;
    void raise(WindowNumber number);
    void activate(Pid pid);
    void removeWindow(WindowNumber number);
    double primaryHeight() const;
    // Whom to tell that the window's frame changed from `before`; told once the mutex is released.
    SimFrameNotices frameNotifications(WindowNumber number, const support::Rect& before) const;
    // Whom to tell that the window is gone.
    SimFrameNotices goneNotifications(WindowNumber number) const;
};

// Tells the observers their notices, with the mutex released (the frame none for a window gone).
void tellFrameObservers(SimState& state, const SimFrameNotices& told, const std::optional<support::Rect>& frame);

// An Accessibility element of the simulated desktop (made by SimAccessibility and by other elements).
AXElementRef makeSimSystemWideElement(const std::shared_ptr<SimState>& state);
AXElementRef makeSimApplicationElement(const std::shared_ptr<SimState>& state, Pid pid);
// Tells of the element's moves and resizes; null for an element that is no window or a window gone.
std::unique_ptr<AXObservation> observeSimElement(const std::shared_ptr<SimState>& state, const AXElementRef& element,
                                                 const std::vector<std::string>& notifications,
                                                 AXNotificationHandler handler);

}  // namespace platform
