#include "x11/X11Desktop.hpp"

#include <mutex>

#include "linux/WindowManagerSettingsLinux.hpp"
#include "x11/X11EventMonitor.hpp"
#include "x11/X11HotKeys.hpp"
#include "x11/X11ScreenCapture.hpp"
#include "x11/X11Services.hpp"

namespace platform {

namespace {
LinuxWindowManagerSettings::Sources settingsOf(const std::shared_ptr<x11::Connection>& connection) {
    auto sources = LinuxWindowManagerSettings::Sources::fromEnvironment();
    sources.windowManagerName = [weak = std::weak_ptr<x11::Connection>(connection)] {
        auto c = weak.lock();
        return c ? c->windowManagerName() : std::string();
    };
    // The file openbox was given (LXQt's lxqt-rc.xml) rather than the one it reads by default.
    sources.openboxConfigFile = [weak = std::weak_ptr<x11::Connection>(connection)]() -> std::optional<std::string> {
        auto c = weak.lock();
        return c ? c->rootText("_OB_CONFIG_FILE") : std::nullopt;
    };
    return sources;
}
}  // namespace

struct X11Desktop::Services {
    Services(std::shared_ptr<x11::Connection> c, support::Scheduler& mainQueue, const char* display)
        : connection(c), queue(mainQueue), events(display, mainQueue), windowServer(c),
          accessibility(c, display, events.pump()), workspace(c, mainQueue), screens(c),
          hotKeys(display, [raw = c.get()] { return raw->keysAllowed(); }), screenCapture(c, display),
          windowManager(settingsOf(c)) {
        // The keys' own grabs are not the window manager's binding its keys.
        connection->ignoreKeyGrabsOf(hotKeys.clientBase());
        // The keys follow at once, on the connection's thread: the ones held are given back before a
        // window manager coming next grabs its own. The tools hear of it on the main queue.
        connection->onWindowManagerChange([this] {
            hotKeys.followWindowManager();
            std::lock_guard lock(handlerMutex);
            if (handler) queue.post(handler);
        });
        hotKeys.followWindowManager();
    }
    // Waits for a call of the handler under way: it uses the members.
    ~Services() { connection->onWindowManagerChange({}); }
    std::shared_ptr<x11::Connection> connection;
    support::Scheduler& queue;
    // Before the window services: a dragged window's moves are watched on the input's thread.
    x11::X11EventMonitor events;
    x11::X11WindowServer windowServer;
    x11::X11Accessibility accessibility;
    x11::X11Workspace workspace;
    x11::X11Screens screens;
    x11::X11HotKeys hotKeys;
    x11::X11ScreenCapture screenCapture;
    LinuxWindowManagerSettings windowManager;
    std::mutex handlerMutex;
    std::function<void()> handler;  // the tools', run on the main queue
};

std::unique_ptr<X11Desktop> X11Desktop::connect(support::Scheduler& mainQueue, const char* display,
                                                 std::string* refusal) {
    auto connection = x11::Connection::open(display, refusal);
    if (!connection) return nullptr;
    return std::unique_ptr<X11Desktop>(new X11Desktop(std::make_unique<Services>(std::move(connection), mainQueue, display)));
}

X11Desktop::X11Desktop(std::unique_ptr<Services> services) : services_(std::move(services)) {}
X11Desktop::~X11Desktop() = default;

Desktop X11Desktop::desktop(const Desktop& rest) {
    Services& s = *services_;
    return Desktop{s.windowServer, s.accessibility, s.workspace,    s.screens,     s.events,
                   s.hotKeys,      s.screenCapture,   rest.preferences, rest.notifications, rest.loginItem,
                   s.windowManager, DesktopFeatures{.dock = false, .titleBarButtons = false, .trustIsAWindowManager = true}};
}

WindowServer& X11Desktop::windowServer() { return services_->windowServer; }
Accessibility& X11Desktop::accessibility() { return services_->accessibility; }
Workspace& X11Desktop::workspace() { return services_->workspace; }
Screens& X11Desktop::screens() { return services_->screens; }
HotKeys& X11Desktop::hotKeys() { return services_->hotKeys; }
EventMonitor& X11Desktop::events() { return services_->events; }
ScreenCapture& X11Desktop::screenCapture() { return services_->screenCapture; }
bool X11Desktop::compositing() { return services_->connection->compositing(); }
bool X11Desktop::windowManagerAnswers() { return services_->connection->windowManagerAnswers(); }
std::string X11Desktop::windowManagerName() { return services_->connection->windowManagerName(); }
bool X11Desktop::holdsKeys() { return services_->hotKeys.holding(); }
void X11Desktop::onWindowManagerChange(std::function<void()> handler) {
    std::lock_guard lock(services_->handlerMutex);
    services_->handler = std::move(handler);
}
void X11Desktop::preparePanel(std::uint32_t window) {
    services_->connection->shareRootColormap(window);
    services_->connection->skipTaskbarAndPager(window);
}
void X11Desktop::prepareInactivePanel(std::uint32_t window) { services_->connection->showAsNotification(window); }
std::optional<support::Point> X11Desktop::windowOrigin(std::uint32_t window) {
    return services_->connection->windowOrigin(window);
}

}  // namespace platform
