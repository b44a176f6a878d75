/*
 * Keeps one in-memory desktop state behind a mutex and lets a test build it, drive it and look at
 * it, while most of the service objects created here are handed the same shared state. Setters
 * change that state under the lock, and the looking methods return copies taken under it. Methods
 * that call back into the application copy the handlers under the lock and call them once it is
 * released, so a handler can use the desktop again without finding the lock held.
 */
#include "sim/DesktopSim.hpp"

#include <algorithm>
#include <cmath>

#include "sim/LoginItemSim.hpp"
#include "sim/NotificationsSim.hpp"
#include "sim/PreferencesSim.hpp"
#include "sim/SimServices.hpp"
#include "sim/SimState.hpp"

namespace platform {

// Defined here because the header only forward-declares the preferences, notifications and login
// item classes, which are held by value.
struct SimDesktop::Services {
    explicit Services(const std::shared_ptr<SimState>& s)
        : windowServer(makeSimWindowServer(s)),
          accessibility(makeSimAccessibilityService(s)),
          workspace(makeSimWorkspace(s)),
          screens(makeSimScreens(s)),
          events(makeSimEventMonitor(s)),
          hotKeys(makeSimHotKeys(s)),
          screenCapture(makeSimScreenCapture(s)),
          windowManager(makeSimWindowManagerSettings(preferences)) {}
    std::unique_ptr<WindowServer> windowServer;
    std::unique_ptr<Accessibility> accessibility;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<Screens> screens;
    std::unique_ptr<EventMonitor> events;
    std::unique_ptr<HotKeys> hotKeys;
    std::unique_ptr<ScreenCapture> screenCapture;
    // Must stay declared before windowManager: members are built in declaration order, and the
    // constructor passes preferences to makeSimWindowManagerSettings. Destruction runs in reverse,
    // so windowManager also goes before the preferences it was given.
    SimPreferences preferences;
    SimNotifications notifications;
    SimLoginItem loginItem;
    std::unique_ptr<WindowManagerSettings> windowManager;
};

// state_ is declared before services_, so it already exists when the services receive it.
SimDesktop::SimDesktop() : state_(std::make_shared<SimState>()), services_(std::make_unique<Services>(state_)) {}
// Defaulted here rather than in the header, since the unique_ptr can only delete Services where
// that type is complete.
SimDesktop::~SimDesktop() = default;

// The services stay owned by this SimDesktop, which must therefore outlive whoever uses the
// result. The initializers are positional, so their order has to follow what Desktop expects.
Desktop SimDesktop::desktop() {
    return Desktop{*services_->windowServer, *services_->accessibility, *services_->workspace,
                   *services_->screens,      *services_->events,        *services_->hotKeys,
                   *services_->screenCapture, services_->preferences,   services_->notifications,
                   services_->loginItem,      *services_->windowManager, DesktopFeatures{}};
}

WindowServer& SimDesktop::windowServer() { return *services_->windowServer; }
Accessibility& SimDesktop::accessibility() { return *services_->accessibility; }
Workspace& SimDesktop::workspace() { return *services_->workspace; }
Screens& SimDesktop::screens() { return *services_->screens; }
EventMonitor& SimDesktop::events() { return *services_->events; }
HotKeys& SimDesktop::hotKeys() { return *services_->hotKeys; }
ScreenCapture& SimDesktop::screenCapture() { return *services_->screenCapture; }
SimPreferences& SimDesktop::preferences() { return services_->preferences; }
SimNotifications& SimDesktop::notifications() { return services_->notifications; }
SimLoginItem& SimDesktop::loginItem() { return services_->loginItem; }
WindowManagerSettings& SimDesktop::windowManager() { return *services_->windowManager; }

// --- Building ---

void SimDesktop::addScreen(const SimScreen& screen) {
    std::lock_guard lock(state_->mutex);
    state_->screens.push_back(screen);
}

void SimDesktop::removeScreens() {
    std::lock_guard lock(state_->mutex);
    state_->screens.clear();
    // The main screen is an index into the list just emptied, so keeping it would point at
    // nothing, or later at an unrelated screen.
    state_->mainScreen.reset();
}

void SimDesktop::setMainScreen(std::optional<std::size_t> index) {
    std::lock_guard lock(state_->mutex);
    // Stored without comparing it to the number of screens, so it can be set before they are
    // added.
    state_->mainScreen = index;
}

void SimDesktop::addApplication(const SimApplication& app) {
    std::lock_guard lock(state_->mutex);
    // A known pid has its entry replaced whole, which keeps pids unique in the list. Windows refer
    // to their application by pid, so those it already has stay with it.
    if (SimApplication* existing = state_->app(app.pid))
        *existing = app;
    else
        state_->apps.push_back(app);
}

// Removes the application, its windows and the references to its pid in one locked step, gathering
// notices on the way and delivering them only afterwards. An unknown pid without windows leaves
// the desktop as it was.
void SimDesktop::terminateApplication(Pid pid) {
    SimFrameNotices told;
    {
        std::lock_guard lock(state_->mutex);
        auto& apps = state_->apps;
        apps.erase(std::remove_if(apps.begin(), apps.end(), [&](const SimApplication& a) { return a.pid == pid; }),
                   apps.end());
        // The numbers are gathered first, so that the loop over the map has ended before
        // removeWindow changes the windows.
        std::vector<WindowNumber> gone;
        for (const auto& [n, w] : state_->windows)
            if (w.pid == pid) gone.push_back(n);
        for (WindowNumber n : gone) {
            state_->removeWindow(n);
            for (auto& notice : state_->goneNotifications(n)) told.push_back(std::move(notice));
        }
        // A pid left here or in dockPid would name an application that is no longer in the list.
        if (state_->frontmost == pid) state_->frontmost.reset();
        if (state_->dockPid == pid) state_->dockPid.reset();
    }
    // Told after the lock is released and every window of the application is gone, so an observer
    // that looks at the desktop sees the final state, not one with half the windows removed.
    tellFrameObservers(*state_, told, std::nullopt);
}

WindowNumber SimDesktop::addWindow(const SimWindow& window) {
    std::lock_guard lock(state_->mutex);
    SimWindow w = window;
    // A number of 0 or one already taken is replaced, so adding never overwrites a window. With
    // windows 1 and 2 present and nextWindowNumber at 1, the loop steps to 3, the window becomes 3
    // and the counter moves on to 4. Callers must therefore use the returned number, not the one
    // they passed.
    if (w.number == 0 || state_->windows.count(w.number)) {
        while (state_->windows.count(state_->nextWindowNumber)) ++state_->nextWindowNumber;
        w.number = state_->nextWindowNumber++;
    }
    // Settled now rather than when the window is looked at, so a later setActiveSpace does not
    // carry the window along.
    if (w.spaces.empty()) w.spaces.push_back(state_->activeSpace);
    state_->windows[w.number] = w;
    state_->order.push_back(w.number);
    return w.number;
}

// Builds the new order in two passes: the named windows first, then the rest in their old order.
// With 1, 2, 3, 4 in place, asking for 3, 9, 3, 1 gives 3, 1, 2, 4.
void SimDesktop::orderWindows(const std::vector<WindowNumber>& frontToBack) {
    std::lock_guard lock(state_->mutex);
    std::vector<WindowNumber> order;
    // Numbers without a window are skipped, and a repeated number counts at its first place, so no
    // window is listed twice.
    for (WindowNumber n : frontToBack)
        if (state_->windows.count(n) && std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    // This pass keeps windows the caller did not name from dropping out of the order.
    for (WindowNumber n : state_->order)
        if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    state_->order = order;
}

void SimDesktop::setDockItems(const std::vector<SimDockItem>& items, Pid dockPid) {
    std::lock_guard lock(state_->mutex);
    state_->dock.clear();
    // Ids go on counting across calls instead of starting again, so a new item does not get the id
    // of one it replaces.
    for (const auto& item : items) state_->dock.push_back(SimDockEntry{state_->nextDockId++, item});
    // The Dock needs an application entry for its pid. One added earlier under that pid is kept as
    // it is, so a test can describe its own.
    if (!state_->app(dockPid)) {
        SimApplication dock;
        dock.pid = dockPid;
        dock.name = "Dock";
        dock.bundleIdentifier = "com.apple.dock";
        dock.bundlePath = "/System/Library/CoreServices/Dock.app";
        dock.activationPolicy = ActivationPolicy::prohibited;
        state_->apps.push_back(dock);
    }
    state_->dockPid = dockPid;
}

void SimDesktop::setActiveSpace(SpaceId space) {
    std::lock_guard lock(state_->mutex);
    // The windows themselves are not touched: which of them show follows from comparing their own
    // Spaces with this one.
    state_->activeSpace = space;
}

void SimDesktop::setFrontmost(std::optional<Pid> pid) {
    std::lock_guard lock(state_->mutex);
    state_->frontmost = pid;
}

void SimDesktop::setApplicationHidden(Pid pid, bool hidden) {
    std::lock_guard lock(state_->mutex);
    // A pid that is not running is ignored, so the application has to be added first.
    if (SimApplication* app = state_->app(pid)) app->hidden = hidden;
}

void SimDesktop::setAnswerDelay(Pid pid, double seconds) {
    std::lock_guard lock(state_->mutex);
    if (SimApplication* app = state_->app(pid)) app->answerDelay = seconds;
}

// --- Permissions and refusals ---

void SimDesktop::setTrusted(bool trusted) {
    std::lock_guard lock(state_->mutex);
    state_->trusted = trusted;
}

void SimDesktop::setTrustGrantedOnRequest(bool granted) {
    std::lock_guard lock(state_->mutex);
    state_->trustOnRequest = granted;
}

void SimDesktop::setScreenCaptureAllowed(bool allowed) {
    std::lock_guard lock(state_->mutex);
    state_->captureAllowed = allowed;
}

void SimDesktop::setScreenCaptureGrantedOnRequest(bool granted) {
    std::lock_guard lock(state_->mutex);
    state_->captureOnRequest = granted;
}

void SimDesktop::setMonitorsRefused(bool refused) {
    std::lock_guard lock(state_->mutex);
    state_->monitorsRefused = refused;
}

void SimDesktop::setWindowListAvailable(bool available) {
    std::lock_guard lock(state_->mutex);
    state_->windowListAvailable = available;
}

void SimDesktop::setShareableContentAvailable(bool available) {
    std::lock_guard lock(state_->mutex);
    state_->shareableAvailable = available;
}

void SimDesktop::setCaptureFails(WindowNumber window, bool fails) {
    std::lock_guard lock(state_->mutex);
    // Marks go by number alone, so a window can be marked before it is added, and unmarking one
    // that was never marked does nothing.
    if (fails)
        state_->failingCaptures.insert(window);
    else
        state_->failingCaptures.erase(window);
}

void SimDesktop::holdHotKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    std::lock_guard lock(state_->mutex);
    // Kept apart from the registrations in hotKeys, so neither pressHotKey nor isHotKeyRegistered
    // finds a combination held this way.
    state_->heldHotKeys.insert({keyCode, modifiers});
}

// --- Driving ---

void SimDesktop::movePointer(std::optional<support::Point> location) {
    std::lock_guard lock(state_->mutex);
    state_->pointer = location;
}

void SimDesktop::setModifierFlags(std::uint64_t flags) {
    std::lock_guard lock(state_->mutex);
    state_->modifierFlags = flags;
}

void SimDesktop::setPressedMouseButtons(std::optional<std::uint64_t> buttons) {
    std::lock_guard lock(state_->mutex);
    state_->pressedMouseButtons = buttons;
}

void SimDesktop::postEvent(EventType type, bool toOwnApplication) {
    std::vector<std::function<void(const InputEvent&)>> handlers;
    InputEvent event;
    {
        std::lock_guard lock(state_->mutex);
        // The buttons are held or let go whoever receives the event.
        if (state_->pressedMouseButtons) {
            // Only the left button's bit changes, so others set through setPressedMouseButtons
            // stay held. When the buttons cannot be read (no value), a press does not make them
            // readable.
            if (type == EventType::leftMouseDown) *state_->pressedMouseButtons |= mouseButton::left;
            if (type == EventType::leftMouseUp) *state_->pressedMouseButtons &= ~mouseButton::left;
        }
        if (toOwnApplication) return;
        event.type = type;
        // Without a pointer location the event is still delivered, at a default-constructed point.
        event.location = state_->pointer.value_or(support::Point{});
        event.modifierFlags = state_->modifierFlags;
        for (const auto& [token, monitor] : state_->monitors)
            if (monitor.mask & eventMask(type)) handlers.push_back(monitor.handler);
    }
    // Works on the copies, so a handler that adds or removes monitors does not disturb this loop,
    // and one removed during it is still called for this event.
    for (auto& handler : handlers)
        if (handler) handler(event);
}

// Follows the same path as postEvent, but fills in the key code, which postEvent leaves at its
// default, and leaves the mouse buttons alone.
void SimDesktop::postKeyDown(std::uint16_t keyCode) {
    std::vector<std::function<void(const InputEvent&)>> handlers;
    InputEvent event;
    {
        std::lock_guard lock(state_->mutex);
        event.type = EventType::keyDown;
        event.keyCode = keyCode;
        event.location = state_->pointer.value_or(support::Point{});
        event.modifierFlags = state_->modifierFlags;
        for (const auto& [token, monitor] : state_->monitors)
            if (monitor.mask & eventMask(EventType::keyDown)) handlers.push_back(monitor.handler);
    }
    for (auto& handler : handlers)
        if (handler) handler(event);
}

bool SimDesktop::pressHotKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    std::optional<HotKeyID> id;
    {
        std::lock_guard lock(state_->mutex);
        // Key code and modifiers must both match exactly; an extra modifier makes it another
        // combination. The registration's id is copied out, as it is needed after the lock is
        // gone.
        for (const auto& [ref, key] : state_->hotKeys)
            if (key.keyCode == keyCode && key.modifiers == modifiers) id = key.id;
    }
    if (!id) return false;
    // The handler's result is dropped: true from this method means that the combination is
    // registered, not that the press was handled.
    deliverHotKeyEvent(HotKeyEvent{id});
    return true;
}

int SimDesktop::deliverHotKeyEvent(const HotKeyEvent& event) {
    HotKeys::PressedHandler handler;
    {
        std::lock_guard lock(state_->mutex);
        // Copied so that the handler can be replaced or removed while it runs.
        handler = state_->hotKeyHandler;
    }
    // Without a handler the press is not handled (as a platform reports it).
    return handler ? handler(event) : -1;
}

// Only calls the activation observers. The frontmost application is left as it was, so a test that
// needs both also calls setFrontmost.
void SimDesktop::activateOwnApplication() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [token, handler] : state_->activationObservers) handlers.push_back(handler);
    }
    for (auto& handler : handlers)
        if (handler) handler();
}

// --- Looking ---

std::optional<SimWindow> SimDesktop::window(WindowNumber number) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->windows.find(number);
    if (it == state_->windows.end()) return std::nullopt;
    // A copy, so later changes to the desktop do not show in it; ask again after each step.
    return it->second;
}

std::vector<WindowNumber> SimDesktop::windowOrder() const {
    std::lock_guard lock(state_->mutex);
    return state_->order;
}

std::optional<SimApplication> SimDesktop::application(Pid pid) const {
    std::lock_guard lock(state_->mutex);
    if (const SimApplication* app = state_->app(pid)) return *app;
    return std::nullopt;
}

std::optional<Pid> SimDesktop::frontmost() const {
    std::lock_guard lock(state_->mutex);
    return state_->frontmost;
}

std::vector<SimWrite> SimDesktop::writes() const {
    std::lock_guard lock(state_->mutex);
    return state_->writes;
}

void SimDesktop::clearWrites() {
    std::lock_guard lock(state_->mutex);
    // Clears the attribute writes only; the log that actions returns goes on growing.
    state_->writes.clear();
}

std::vector<std::string> SimDesktop::actions() const {
    std::lock_guard lock(state_->mutex);
    return state_->actions;
}

std::vector<std::string> SimDesktop::dockNotifications() const {
    std::lock_guard lock(state_->mutex);
    return state_->dockNotifications;
}

int SimDesktop::beeps() const {
    std::lock_guard lock(state_->mutex);
    return state_->beeps;
}

std::size_t SimDesktop::monitorCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->monitors.size();
}

std::size_t SimDesktop::registeredHotKeyCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->hotKeys.size();
}

bool SimDesktop::isHotKeyRegistered(std::uint32_t keyCode, std::uint32_t modifiers) const {
    std::lock_guard lock(state_->mutex);
    // Uses the same exact match as pressHotKey but delivers nothing, so a test can check a
    // registration without setting off its handler.
    for (const auto& [ref, key] : state_->hotKeys)
        if (key.keyCode == keyCode && key.modifiers == modifiers) return true;
    return false;
}

int SimDesktop::trustRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->trustRequests;
}

int SimDesktop::screenCaptureRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->captureRequests;
}

int SimDesktop::shareableContentRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->shareableRequests;
}

int SimDesktop::captureCount() const {
    std::lock_guard lock(state_->mutex);
    // Like the other counts, this is a running total: compare readings taken before and after a
    // step to learn what that step caused.
    return state_->captures;
}

}  // namespace platform
