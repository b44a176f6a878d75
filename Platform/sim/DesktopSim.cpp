#include "sim/DesktopSim.hpp"

#include <algorithm>
#include <cmath>

#include "sim/LoginItemSim.hpp"
#include "sim/NotificationsSim.hpp"
#include "sim/PreferencesSim.hpp"
#include "sim/SimState.hpp"

namespace platform {

namespace {

using StateRef = std::shared_ptr<SimState>;

class SimWindowServer final : public WindowServer {
public:
    explicit SimWindowServer(StateRef s) : s_(std::move(s)) {}

    std::optional<std::vector<WindowDescription>> windowList(WindowListOptions options) override {
        std::lock_guard lock(s_->mutex);
        if (!s_->windowListAvailable) return std::nullopt;
        std::vector<WindowDescription> list;
        for (WindowNumber n : s_->order) {
            const SimWindow& w = s_->windows.at(n);
            if (options.excludeDesktopElements && w.layer < 0) continue;
            const bool visible = s_->onScreen(w);
            if (options.onScreenOnly && !visible) continue;
            WindowDescription d;
            d.number = n;
            d.layer = w.layer;
            d.ownerPid = w.pid;
            if (const SimApplication* app = s_->app(w.pid)) d.ownerName = app->name;
            // Titles of other programs' windows need the screen-capture permission.
            if (s_->captureAllowed) d.name = w.title;
            d.onScreen = visible;
            d.bounds = WindowBounds{w.frame.origin.x, w.frame.origin.y, w.frame.size.width, w.frame.size.height};
            list.push_back(std::move(d));
        }
        return list;
    }

    std::vector<SpaceId> spacesForWindow(WindowNumber window) override {
        std::lock_guard lock(s_->mutex);
        auto it = s_->windows.find(window);
        return it == s_->windows.end() ? std::vector<SpaceId>{} : it->second.spaces;
    }

    SpaceId activeSpace() override {
        std::lock_guard lock(s_->mutex);
        return s_->activeSpace;
    }

private:
    StateRef s_;
};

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

class SimWorkspace final : public Workspace {
public:
    explicit SimWorkspace(StateRef s) : s_(std::move(s)) {}

    std::vector<RunningApplication> runningApplications() override {
        std::lock_guard lock(s_->mutex);
        std::vector<RunningApplication> list;
        for (const auto& app : s_->apps) list.push_back(describe(app));
        return list;
    }
    std::optional<RunningApplication> runningApplication(Pid pid) override {
        std::lock_guard lock(s_->mutex);
        if (const SimApplication* app = s_->app(pid)) return describe(*app);
        return std::nullopt;
    }
    std::optional<RunningApplication> frontmostApplication() override {
        std::lock_guard lock(s_->mutex);
        if (!s_->frontmost) return std::nullopt;
        if (const SimApplication* app = s_->app(*s_->frontmost)) return describe(*app);
        return std::nullopt;
    }
    std::optional<Image> icon(Pid pid) override {
        std::lock_guard lock(s_->mutex);
        const SimApplication* app = s_->app(pid);
        if (!app || !app->iconColor) return std::nullopt;
        return Image::filled(64, 64, *app->iconColor);
    }
    bool activate(Pid pid) override {
        std::lock_guard lock(s_->mutex);
        if (!s_->app(pid)) return false;
        s_->activate(pid);
        return true;
    }
    bool unhide(Pid pid) override {
        std::lock_guard lock(s_->mutex);
        SimApplication* app = s_->app(pid);
        if (!app) return false;
        app->hidden = false;
        s_->actions.push_back("unhide " + std::to_string(pid));
        return true;
    }
    ObserverToken observeOwnActivation(std::function<void()> handler) override {
        std::lock_guard lock(s_->mutex);
        const std::uint64_t token = s_->nextToken++;
        s_->activationObservers[token] = std::move(handler);
        return ObserverToken{token};
    }
    void removeObserver(ObserverToken token) override {
        std::lock_guard lock(s_->mutex);
        s_->activationObservers.erase(token.value);
    }
    void sendDockNotification(const std::string& name) override {
        std::lock_guard lock(s_->mutex);
        s_->dockNotifications.push_back(name);
    }
    void beep() override {
        std::lock_guard lock(s_->mutex);
        ++s_->beeps;
    }

private:
    RunningApplication describe(const SimApplication& app) const {
        RunningApplication r;
        r.pid = app.pid;
        r.localizedName = app.name;
        r.bundleIdentifier = app.bundleIdentifier;
        r.bundlePath = app.bundlePath;
        r.activationPolicy = app.activationPolicy;
        r.hidden = app.hidden;
        r.active = s_->frontmost == app.pid;
        return r;
    }
    StateRef s_;
};

class SimScreens final : public Screens {
public:
    explicit SimScreens(StateRef s) : s_(std::move(s)) {}

    std::vector<ScreenInfo> screens() override {
        std::lock_guard lock(s_->mutex);
        std::vector<ScreenInfo> list;
        for (const auto& screen : s_->screens) list.push_back(describe(screen));
        return list;
    }
    std::optional<ScreenInfo> mainScreen() override {
        std::lock_guard lock(s_->mutex);
        if (s_->screens.empty()) return std::nullopt;
        const std::size_t i = s_->mainScreen && *s_->mainScreen < s_->screens.size() ? *s_->mainScreen : 0;
        return describe(s_->screens[i]);
    }

private:
    static ScreenInfo describe(const SimScreen& s) { return ScreenInfo{s.id, s.frame, s.visibleFrame, s.scale}; }
    StateRef s_;
};

class SimEventMonitor final : public EventMonitor {
public:
    explicit SimEventMonitor(StateRef s) : s_(std::move(s)) {}

    std::optional<MonitorToken> addGlobalMonitor(EventMask mask, std::function<void(const InputEvent&)> handler) override {
        std::lock_guard lock(s_->mutex);
        if (s_->monitorsRefused) return std::nullopt;
        const std::uint64_t token = s_->nextToken++;
        s_->monitors[token] = SimMonitor{mask, std::move(handler)};
        return MonitorToken{token};
    }
    void removeMonitor(MonitorToken token) override {
        std::lock_guard lock(s_->mutex);
        s_->monitors.erase(token.value);
    }
    std::optional<support::Point> pointerLocation() override {
        std::lock_guard lock(s_->mutex);
        return s_->pointer;
    }
    std::uint64_t modifierFlags() override {
        std::lock_guard lock(s_->mutex);
        return s_->modifierFlags;
    }

private:
    StateRef s_;
};

class SimHotKeys final : public HotKeys {
public:
    explicit SimHotKeys(StateRef s) : s_(std::move(s)) {}

    std::optional<HotKeyRef> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) override {
        std::lock_guard lock(s_->mutex);
        if (s_->heldHotKeys.count({keyCode, modifiers})) return std::nullopt;
        for (const auto& [ref, key] : s_->hotKeys)
            if (key.keyCode == keyCode && key.modifiers == modifiers) return std::nullopt;
        const std::uint64_t ref = s_->nextToken++;
        s_->hotKeys[ref] = SimHotKey{keyCode, modifiers, id};
        return HotKeyRef{ref};
    }
    void unregisterHotKey(HotKeyRef ref) override {
        std::lock_guard lock(s_->mutex);
        s_->hotKeys.erase(ref.value);
    }
    void installPressedHandler(PressedHandler handler) override {
        std::lock_guard lock(s_->mutex);
        s_->hotKeyHandler = std::move(handler);
    }

private:
    StateRef s_;
};

class SimScreenCapture final : public ScreenCapture {
public:
    explicit SimScreenCapture(StateRef s) : s_(std::move(s)) {}

    bool preflightAccess() override {
        std::lock_guard lock(s_->mutex);
        return s_->captureAllowed;
    }
    bool requestAccess() override {
        std::lock_guard lock(s_->mutex);
        ++s_->captureRequests;
        if (s_->captureOnRequest) s_->captureAllowed = true;
        return s_->captureAllowed;
    }
    std::optional<std::vector<ShareableWindow>> shareableWindows() override {
        std::lock_guard lock(s_->mutex);
        ++s_->shareableRequests;
        if (!s_->captureAllowed || !s_->shareableAvailable) return std::nullopt;
        std::vector<ShareableWindow> list;
        for (WindowNumber n : s_->order) {
            const SimWindow& w = s_->windows.at(n);
            if (w.shareable && w.layer >= 0) list.push_back(ShareableWindow{n, w.frame});
        }
        return list;
    }
    std::optional<Image> captureWindow(const ShareableWindow& window, int width, int height) override {
        std::lock_guard lock(s_->mutex);
        ++s_->captures;
        if (!s_->captureAllowed || width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
        if (s_->failingCaptures.count(window.windowID)) return std::nullopt;
        auto it = s_->windows.find(window.windowID);
        if (it == s_->windows.end() || !it->second.shareable) return std::nullopt;
        return Image::filled(width, height, it->second.color);
    }

private:
    StateRef s_;
};

}  // namespace

struct SimDesktop::Services {
    explicit Services(const StateRef& s)
        : windowServer(s), accessibility(s), workspace(s), screens(s), events(s), hotKeys(s), screenCapture(s) {}
    SimWindowServer windowServer;
    SimAccessibilityService accessibility;
    SimWorkspace workspace;
    SimScreens screens;
    SimEventMonitor events;
    SimHotKeys hotKeys;
    SimScreenCapture screenCapture;
    SimPreferences preferences;
    SimNotifications notifications;
    SimLoginItem loginItem;
};

SimDesktop::SimDesktop() : state_(std::make_shared<SimState>()), services_(std::make_unique<Services>(state_)) {}
SimDesktop::~SimDesktop() = default;

Desktop SimDesktop::desktop() {
    return Desktop{services_->windowServer, services_->accessibility, services_->workspace,
                   services_->screens,      services_->events,        services_->hotKeys,
                   services_->screenCapture, services_->preferences,  services_->notifications,
                   services_->loginItem};
}

WindowServer& SimDesktop::windowServer() { return services_->windowServer; }
Accessibility& SimDesktop::accessibility() { return services_->accessibility; }
Workspace& SimDesktop::workspace() { return services_->workspace; }
Screens& SimDesktop::screens() { return services_->screens; }
EventMonitor& SimDesktop::events() { return services_->events; }
HotKeys& SimDesktop::hotKeys() { return services_->hotKeys; }
ScreenCapture& SimDesktop::screenCapture() { return services_->screenCapture; }
SimPreferences& SimDesktop::preferences() { return services_->preferences; }
SimNotifications& SimDesktop::notifications() { return services_->notifications; }
SimLoginItem& SimDesktop::loginItem() { return services_->loginItem; }

// --- Building ---

void SimDesktop::addScreen(const SimScreen& screen) {
    std::lock_guard lock(state_->mutex);
    state_->screens.push_back(screen);
}

void SimDesktop::removeScreens() {
    std::lock_guard lock(state_->mutex);
    state_->screens.clear();
    state_->mainScreen.reset();
}

void SimDesktop::setMainScreen(std::optional<std::size_t> index) {
    std::lock_guard lock(state_->mutex);
    state_->mainScreen = index;
}

void SimDesktop::addApplication(const SimApplication& app) {
    std::lock_guard lock(state_->mutex);
    if (SimApplication* existing = state_->app(app.pid))
        *existing = app;
    else
        state_->apps.push_back(app);
}

void SimDesktop::terminateApplication(Pid pid) {
    std::lock_guard lock(state_->mutex);
    auto& apps = state_->apps;
    apps.erase(std::remove_if(apps.begin(), apps.end(), [&](const SimApplication& a) { return a.pid == pid; }),
               apps.end());
    std::vector<WindowNumber> gone;
    for (const auto& [n, w] : state_->windows)
        if (w.pid == pid) gone.push_back(n);
    for (WindowNumber n : gone) state_->removeWindow(n);
    if (state_->frontmost == pid) state_->frontmost.reset();
    if (state_->dockPid == pid) state_->dockPid.reset();
}

WindowNumber SimDesktop::addWindow(const SimWindow& window) {
    std::lock_guard lock(state_->mutex);
    SimWindow w = window;
    if (w.number == 0 || state_->windows.count(w.number)) {
        while (state_->windows.count(state_->nextWindowNumber)) ++state_->nextWindowNumber;
        w.number = state_->nextWindowNumber++;
    }
    if (w.spaces.empty()) w.spaces.push_back(state_->activeSpace);
    state_->windows[w.number] = w;
    state_->order.push_back(w.number);
    return w.number;
}

void SimDesktop::orderWindows(const std::vector<WindowNumber>& frontToBack) {
    std::lock_guard lock(state_->mutex);
    std::vector<WindowNumber> order;
    for (WindowNumber n : frontToBack)
        if (state_->windows.count(n) && std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    for (WindowNumber n : state_->order)
        if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    state_->order = order;
}

void SimDesktop::setDockItems(const std::vector<SimDockItem>& items, Pid dockPid) {
    std::lock_guard lock(state_->mutex);
    state_->dock.clear();
    for (const auto& item : items) state_->dock.push_back(SimDockEntry{state_->nextDockId++, item});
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
    state_->activeSpace = space;
}

void SimDesktop::setFrontmost(std::optional<Pid> pid) {
    std::lock_guard lock(state_->mutex);
    state_->frontmost = pid;
}

void SimDesktop::setApplicationHidden(Pid pid, bool hidden) {
    std::lock_guard lock(state_->mutex);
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
    if (fails)
        state_->failingCaptures.insert(window);
    else
        state_->failingCaptures.erase(window);
}

void SimDesktop::holdHotKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    std::lock_guard lock(state_->mutex);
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

void SimDesktop::postEvent(EventType type, bool toOwnApplication) {
    std::vector<std::function<void(const InputEvent&)>> handlers;
    InputEvent event;
    {
        std::lock_guard lock(state_->mutex);
        if (toOwnApplication) return;
        event.type = type;
        event.location = state_->pointer.value_or(support::Point{});
        event.modifierFlags = state_->modifierFlags;
        for (const auto& [token, monitor] : state_->monitors)
            if (monitor.mask & eventMask(type)) handlers.push_back(monitor.handler);
    }
    for (auto& handler : handlers)
        if (handler) handler(event);
}

bool SimDesktop::pressHotKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    std::optional<HotKeyID> id;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [ref, key] : state_->hotKeys)
            if (key.keyCode == keyCode && key.modifiers == modifiers) id = key.id;
    }
    if (!id) return false;
    deliverHotKeyEvent(HotKeyEvent{id});
    return true;
}

int SimDesktop::deliverHotKeyEvent(const HotKeyEvent& event) {
    HotKeys::PressedHandler handler;
    {
        std::lock_guard lock(state_->mutex);
        handler = state_->hotKeyHandler;
    }
    // Without a handler the press is not handled (as a platform reports it).
    return handler ? handler(event) : -1;
}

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
    return state_->captures;
}

}  // namespace platform
