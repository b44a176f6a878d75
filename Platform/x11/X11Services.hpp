#pragma once
// The X11 backend's services over one connection (see X11Connection.hpp). Internal to the backend:
// the application and the tests reach them through X11Desktop.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Support/Clock.hpp"
#include "platform/Accessibility.hpp"
#include "platform/Screens.hpp"
#include "platform/WindowServer.hpp"
#include "platform/Workspace.hpp"
#include "x11/X11Connection.hpp"

namespace platform::x11 {

// Layers as the window tools know them: 0 is an ordinary application window.
namespace layer {
inline constexpr std::int64_t normal = 0;
inline constexpr std::int64_t floating = 3;
inline constexpr std::int64_t dock = 20;
inline constexpr std::int64_t popup = 101;
inline constexpr std::int64_t overlay = 500;
inline constexpr std::int64_t desktop = -2147483623;
}  // namespace layer

std::int64_t layerOf(WindowType type);
// Whether the process still runs (one that exited and waits to be reaped does not).
bool processRuns(Pid pid);

// The managed windows front to back as the user brought them forward (Connection::frontToBack), not
// as the window manager stacks them.
class X11WindowServer final : public WindowServer {
public:
    explicit X11WindowServer(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    std::optional<std::vector<WindowDescription>> windowList(WindowListOptions options) override;
    std::vector<SpaceId> spacesForWindow(WindowNumber window) override;
    SpaceId activeSpace() override;

private:
    std::shared_ptr<Connection> connection_;
};

class X11Accessibility final : public Accessibility {
public:
    // The observations' events are read on `events` when given: a dragged window's moves come with the
    // pointer's, and one thread wakes for both. Else `display` (DISPLAY when null) is opened once more, by
    // the first observation, for them.
    X11Accessibility(std::shared_ptr<Connection> connection, const char* display,
                     std::shared_ptr<EventPump> events = nullptr);
    ~X11Accessibility() override;
    // Trusted exactly while a window manager answers.
    bool isProcessTrusted() override { return connection_->alive() && connection_->windowManagerAnswers(); }
    bool requestTrust() override { return isProcessTrusted(); }
    AXElementRef applicationElement(Pid pid) override;
    AXElementRef systemWideElement() override;
    // How long an element keeps the read of the listing that made it (0.1 s); tests stretch it.
    static void setPrefetchLifetime(std::chrono::milliseconds lifetime);
    // Moves and resizes of a window element as the server tells of them (its frame's configure events).
    std::unique_ptr<AXObservation> observe(const AXElementRef& element, const std::vector<std::string>& notifications,
                                           AXNotificationHandler handler) override;

    class FrameWatch;

private:
    std::shared_ptr<Connection> connection_;
    std::optional<std::string> display_;
    std::shared_ptr<EventPump> events_;
    std::mutex watchMutex_;
    std::shared_ptr<FrameWatch> watch_;  // made by the first observation
};

// Brings the pid's front window (its first in Connection::frontToBack) forward (unminimizing none) and waits, at most `timeout` seconds,
// until the window manager made it active. False when the pid has no window to activate.
bool activateApplication(Connection& connection, Pid pid, double timeout);

// Asks `done` until it holds, again after each change the connection takes in (and at least every
// quarter second, in case the news a wait needs never comes), until `deadline` or `givenUp`: whether it held.
bool waitForChange(Connection& connection, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& done, const std::function<bool()>& givenUp = {});

// Each monitor's visible frame, in top-left global coordinates, in the order of `root`'s monitors: less the
// docks' struts that lie on it, else cut to the work area.
std::vector<support::Rect> visibleFrames(const RootState& root, const std::optional<std::vector<Strut>>& struts);

class X11Workspace final : public Workspace {
public:
    X11Workspace(std::shared_ptr<Connection> connection, support::Scheduler& mainQueue);
    ~X11Workspace() override;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplication(Pid pid) override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<Image> icon(Pid pid) override;
    bool activate(Pid pid) override;
    bool unhide(Pid pid) override;
    ObserverToken observeOwnActivation(std::function<void()> handler) override;
    void removeObserver(ObserverToken token) override;
    void sendDockNotification(const std::string& name) override;
    void beep() override;

private:
    struct Observers;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Observers> observers_;
};

// RandR monitors as screens: primary first, the visible frame cut to the current desktop's work area.
// The list is read again only after the layout or the work area changed, so asking at every pointer
// move costs nothing.
class X11Screens final : public Screens {
public:
    explicit X11Screens(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    std::vector<ScreenInfo> screens() override;
    std::optional<ScreenInfo> mainScreen() override;

private:
    std::shared_ptr<Connection> connection_;
    std::mutex mutex_;
    std::optional<std::vector<ScreenInfo>> known_;
    std::uint64_t knownAt_ = 0;  // the connection's count of layout changes when it was read
};

}  // namespace platform::x11
