/*
 * Builds the desktop services once and hands them out together as one bundle of references.
 * Services that need a window system are stubs that answer at once with a refusal, nothing or a
 * fixed value, while notifications, preferences, the login item and the window manager settings
 * are working objects behind the same bundle. LinuxDesktop owns all of them but the screens, so
 * neither it nor the Screens passed in may go away while a Desktop from desktop() is in use.
 */
#include "linux/DesktopLinux.hpp"

#include <map>
#include <mutex>

#include "linux/LoginItemLinux.hpp"
#include "linux/PreferencesLinux.hpp"
#include "linux/WindowManagerSettingsLinux.hpp"

namespace platform {

namespace {

// An element of a desktop that grants no Accessibility access.
class UntrustedElement final : public AXElement {
public:
    AXResult<AXAttributeValue> copyAttributeValue(const std::string&) override {
        return AXResult<AXAttributeValue>::failure(AXError::apiDisabled);
    }
    AXError setAttributeValue(const std::string&, const AXAttributeValue&) override { return AXError::apiDisabled; }
    AXError performAction(const std::string&) override { return AXError::apiDisabled; }
    // Succeeds although the other calls refuse: no message is sent from here, so a timeout has
    // nothing to fail on.
    AXError setMessagingTimeout(double) override { return AXError::success; }
    AXResult<AXElementRef> elementAtPosition(float, float) override {
        return AXResult<AXElementRef>::failure(AXError::apiDisabled);
    }
    AXResult<WindowNumber> windowNumber() override { return AXResult<WindowNumber>::failure(AXError::apiDisabled); }
    AXResult<Pid> pid() override { return AXResult<Pid>::failure(AXError::apiDisabled); }
    // Identity is the address, since an element holds no process or window: two elements made for
    // the same pid compare as different.
    bool isSameElement(const AXElement& other) const override { return &other == this; }
};

class NoWindowServer final : public WindowServer {
public:
    // A present but empty list, so callers see a desktop without windows and not a failed query.
    std::optional<std::vector<WindowDescription>> windowList(WindowListOptions) override {
        return std::vector<WindowDescription>{};
    }
    std::vector<SpaceId> spacesForWindow(WindowNumber) override { return {}; }
    SpaceId activeSpace() override { return 1; }
};

class NoAccessibility final : public Accessibility {
public:
    bool isProcessTrusted() override { return false; }
    bool requestTrust() override { return false; }
    // A new element for each call and never null, so callers meet the refusal as apiDisabled from
    // the element's own methods.
    AXElementRef applicationElement(Pid) override { return std::make_shared<UntrustedElement>(); }
    AXElementRef systemWideElement() override { return std::make_shared<UntrustedElement>(); }
};

class NoWorkspace final : public Workspace {
public:
    std::vector<RunningApplication> runningApplications() override { return {}; }
    std::optional<RunningApplication> runningApplication(Pid) override { return std::nullopt; }
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    std::optional<Image> icon(Pid) override { return std::nullopt; }
    bool activate(Pid) override { return false; }
    bool unhide(Pid) override { return false; }
    // The handler is dropped and never runs, but tokens still count up from 1, so each caller
    // holds one of its own.
    ObserverToken observeOwnActivation(std::function<void()>) override { return ObserverToken{next_++}; }
    void removeObserver(ObserverToken) override {}
    void sendDockNotification(const std::string&) override {}
    void beep() override {}

private:
    std::uint64_t next_ = 1;
};

class NoEventMonitor final : public EventMonitor {
public:
    std::optional<MonitorToken> addGlobalMonitor(EventMask, std::function<void(const InputEvent&)>) override {
        return std::nullopt;
    }
    void removeMonitor(MonitorToken) override {}
    std::optional<support::Point> pointerLocation() override { return std::nullopt; }
    std::uint64_t modifierFlags() override { return 0; }
    std::optional<std::uint64_t> pressedMouseButtons() override { return std::nullopt; }
};

class NoHotKeys final : public HotKeys {
public:
    std::optional<HotKeyRef> registerHotKey(std::uint32_t, std::uint32_t, HotKeyID) override { return std::nullopt; }
    void unregisterHotKey(HotKeyRef) override {}
    void installPressedHandler(PressedHandler) override {}
};

class NoScreenCapture final : public ScreenCapture {
public:
    bool preflightAccess() override { return false; }
    bool requestAccess() override { return false; }
    // No list at all, unlike windowList(), which reports an empty one.
    std::optional<std::vector<ShareableWindow>> shareableWindows() override { return std::nullopt; }
    std::optional<Image> captureWindow(const ShareableWindow&, int, int) override { return std::nullopt; }
};

class LocalNotifications final : public DistributedNotifications {
public:
    void post(const std::string& name) override {
        // Handlers are copied under the lock and called after it is released. The mutex is not
        // recursive, so a handler that posts, adds or removes an observer would otherwise block
        // itself. A handler removed after the copy can still run once.
        std::vector<std::function<void(const std::string&)>> handlers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [token, observer] : observers_)
                if (observer.first == name) handlers.push_back(observer.second);
        }
        for (auto& handler : handlers)
            if (handler) handler(name);
    }
    ObserverToken addObserver(const std::string& name, std::function<void(const std::string&)> handler) override {
        std::lock_guard lock(mutex_);
        // Tokens are not reused, and the map is sorted by them, so post() calls handlers in the
        // order they were added.
        const std::uint64_t token = next_++;
        observers_[token] = {name, std::move(handler)};
        return ObserverToken{token};
    }
    void removeObserver(ObserverToken token) override {
        std::lock_guard lock(mutex_);
        observers_.erase(token.value);
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::pair<std::string, std::function<void(const std::string&)>>> observers_;
    std::uint64_t next_ = 1;
};

}  // namespace

struct LinuxDesktop::Services {
    // The domain is needed twice, so only the display name is moved.
    Services(Screens& s, std::string domain, std::string displayName)
        : screens(s), preferences(domain), loginItem(domain, std::move(displayName)) {}
    Screens& screens;
    NoWindowServer windowServer;
    NoAccessibility accessibility;
    NoWorkspace workspace;
    NoEventMonitor events;
    NoHotKeys hotKeys;
    NoScreenCapture screenCapture;
    LinuxPreferences preferences;
    LocalNotifications notifications;
    LinuxLoginItem loginItem;
    LinuxWindowManagerSettings windowManager{LinuxWindowManagerSettings::Sources::fromEnvironment()};
};

LinuxDesktop::LinuxDesktop(Screens& screens, std::string applicationDomain, std::string displayName)
    : services_(std::make_unique<Services>(screens, std::move(applicationDomain), std::move(displayName))) {}

// Defaulted here because unique_ptr can delete Services only where its type is complete.
LinuxDesktop::~LinuxDesktop() = default;

Desktop LinuxDesktop::desktop() {
    auto& s = *services_;
    // Filled by position, so the order must follow Desktop's own; repeated calls refer to the same
    // services.
    return Desktop{s.windowServer, s.accessibility, s.workspace,   s.screens,       s.events,
                   s.hotKeys,      s.screenCapture, s.preferences, s.notifications, s.loginItem,
                   s.windowManager, DesktopFeatures{.dock = false, .titleBarButtons = false, .trustIsAWindowManager = true}};
}

LinuxPreferences& LinuxDesktop::preferences() { return services_->preferences; }
LinuxLoginItem& LinuxDesktop::loginItem() { return services_->loginItem; }

}  // namespace platform
