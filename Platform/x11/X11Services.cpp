// The window list, the workspace and the screens of an X11 desktop.
#include "x11/X11Services.hpp"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>

#include "linux/ProcessProcfs.hpp"
#include "platform/LivePid.hpp"

namespace platform::x11 {

std::int64_t layerOf(WindowType type) {
    switch (type) {
        case WindowType::untyped:
        case WindowType::normal:
        case WindowType::dialog: return layer::normal;
        case WindowType::desktop: return layer::desktop;
        case WindowType::dock: return layer::dock;
        case WindowType::toolbar:
        case WindowType::utility:
        case WindowType::splash: return layer::floating;
        case WindowType::menu:
        case WindowType::popup: return layer::popup;
        case WindowType::tooltip:
        case WindowType::notification: return layer::overlay;
    }
    // The switch has no default, so a compiler can point out a type added later; this return is
    // for a value outside the enumeration.
    return layer::floating;
}

bool processRuns(Pid pid) { return isLivePid(pid); }

// --- Window server ---

std::optional<std::vector<WindowDescription>> X11WindowServer::windowList(WindowListOptions options) {
    const RootState root = connection_->root();
    std::vector<WindowDescription> list;
    // A failed read gives an empty list, not a missing one.
    if (!root.ok) return list;
    // The list keeps this front-to-back order, as entries are skipped but not moved.
    const std::vector<WindowState> windows = connection_->windows(connection_->frontToBack(root), field::all, root.origin);
    list.reserve(windows.size());
    for (const WindowState& w : windows) {
        if (!w.exists) continue;
        if (options.excludeDesktopElements && w.type == WindowType::desktop) continue;
        // Tells of hiding and desktops only: a window entirely covered by others still counts as
        // on screen.
        const bool onScreen = !w.hidden && root.onCurrentDesktop(w);
        if (options.onScreenOnly && !onScreen) continue;
        WindowDescription d;
        d.number = w.id;
        d.layer = layerOf(w.type);
        d.ownerPid = w.pid;
        d.ownerName = w.className;
        d.name = w.title;
        d.onScreen = onScreen;
        // Without a known frame the bounds are left unset rather than zero.
        if (w.frame) d.bounds = WindowBounds{w.frame->origin.x, w.frame->origin.y, w.frame->size.width, w.frame->size.height};
        list.push_back(std::move(d));
    }
    return list;
}

std::vector<SpaceId> X11WindowServer::spacesForWindow(WindowNumber window) {
    const RootState root = connection_->root();
    if (!root.ok) return {};
    const xcb_window_t id = window;
    // A single id is asked for, and front() relies on one state coming back for it.
    const auto states = connection_->windows({&id, 1}, field::desktop, root.origin);
    const WindowState& w = states.front();
    if (!w.exists || !w.desktop) return {};
    // Desktops count from 1; a window on every desktop is on each of them.
    if (*w.desktop == allDesktops) {
        std::vector<SpaceId> all;
        // With three desktops this gives 1, 2 and 3.
        for (std::uint32_t d = 1; d <= root.desktops; ++d) all.push_back(d);
        return all;
    }
    // The window's own number counts from 0, so desktop 0 is space 1.
    return {SpaceId(*w.desktop) + 1};
}

SpaceId X11WindowServer::activeSpace() {
    const RootState root = connection_->root();
    // The same shift as in spacesForWindow, so the two results can be compared.
    return SpaceId(root.currentDesktop) + 1;
}

// --- Activation ---

bool activateApplication(Connection& connection, Pid pid, double timeout) {
    // Picks the application's frontmost window that is not hidden, first on the current desktop,
    // then on any other. With no such window it returns false at once, without waiting.
    const RootState root = connection.root();
    const auto windows = connection.windows(connection.frontToBack(root), field::pid | field::state | field::desktop,
                                            root.origin);
    // Points into windows, which must not change while it is used.
    const WindowState* chosen = nullptr;
    for (const WindowState& w : windows)
        if (w.exists && w.pid == pid && !w.hidden && root.onCurrentDesktop(w)) {
            chosen = &w;
            break;
        }
    if (!chosen)
        for (const WindowState& w : windows)
            if (w.exists && w.pid == pid && !w.hidden) {
                chosen = &w;
                break;
            }
    if (!chosen) return false;
    const xcb_window_t target = chosen->id;
    connection.activate(target);
    // The steady clock is not moved by changes of the system time. The cast is needed because a
    // duration counted in double does not convert to the clock's ticks by itself.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    // The root's property changes tell of the new active window.
    return waitForChange(connection, deadline, [&] { return connection.root().active == target; });
}

// Returns true as soon as done holds, and false when givenUp holds, the deadline passes or the
// connection ends. Since done is tried before the clock is read, a deadline already past still
// gets one look.
bool waitForChange(Connection& connection, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& done, const std::function<bool()>& givenUp) {
    // The condition is looked at again at least this often, even if no change is counted.
    constexpr auto fallback = std::chrono::milliseconds(250);
    while (connection.alive()) {
        // Counted before the look: a change during it makes the wait below end at once.
        const std::uint64_t seen = connection.changes();
        if (done()) return true;
        if (givenUp && givenUp()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The last wait is cut short at the deadline: with 100 ms left it lasts 100 ms, not 250.
        connection.awaitChange(seen, std::min(deadline, now + fallback));
    }
    return false;
}

// --- Workspace ---

namespace {

// In seconds.
constexpr double activationTimeout = 1.0;

std::optional<std::string> executablePath(Pid pid) { return procfs::executable("/proc", pid); }

// Makes one entry per process, in the order its first window appears. Windows of the processes 10,
// 20 and 10 give two entries; the third window can only supply a name the first one lacked.
std::vector<RunningApplication> applications(Connection& connection) {
    const RootState root = connection.root();
    if (!root.ok) return {};
    const auto windows = connection.windows(root.managed(), field::pid | field::className, root.origin);
    // Stays empty when no listed window is active or the active one names no process, and then no
    // entry is marked active.
    std::optional<Pid> activePid;
    for (const WindowState& w : windows)
        if (w.id == root.active) activePid = w.pid;
    const Pid self = ::getpid();
    std::vector<RunningApplication> apps;
    // Holds positions rather than pointers, since apps may move its elements as it grows.
    std::map<Pid, std::size_t> index;
    for (const WindowState& w : windows) {
        if (!w.exists || !w.pid) continue;
        // apps.size() is the place the push_back below will fill, so index and list stay in step.
        // Nothing may leave the loop between the two for a new process.
        auto [it, added] = index.emplace(*w.pid, apps.size());
        if (!added) {
            RunningApplication& app = apps[it->second];
            if (!app.localizedName && w.className) app.localizedName = w.className;
            continue;
        }
        RunningApplication app;
        app.pid = *w.pid;
        app.localizedName = w.className;
        app.bundlePath = executablePath(*w.pid);
        // This process shows itself as an accessory, the others as regular applications.
        app.activationPolicy = *w.pid == self ? ActivationPolicy::accessory : ActivationPolicy::regular;
        app.active = activePid == w.pid;
        apps.push_back(std::move(app));
    }
    return apps;
}

}  // namespace

// Shared between the workspace and the connection's handler, which runs on another thread. The
// mutex guards handlers, next and wasActive; mainQueue is a reference and must outlive this.
struct X11Workspace::Observers {
    explicit Observers(support::Scheduler& queue) : mainQueue(queue) {}
    support::Scheduler& mainQueue;
    std::mutex mutex;
    // Ordered by token, so handlers are posted in the order they were registered.
    std::map<std::uint64_t, std::function<void()>> handlers;
    std::uint64_t next = 1;
    bool wasActive = false;
};

X11Workspace::X11Workspace(std::shared_ptr<Connection> connection, support::Scheduler& mainQueue)
    : connection_(std::move(connection)), observers_(std::make_shared<Observers>(mainQueue)) {
    // A weak pointer lets a handler that runs after the workspace is gone find nothing and return.
    std::weak_ptr<Observers> weak = observers_;
    // The connection runs its handler on its own thread and ends that thread before it goes, so the
    // handler never keeps it alive.
    connection_->onActiveWindowChange([weak, connection = connection_.get()] {
        auto observers = weak.lock();
        if (!observers) return;
        // The server is asked before the mutex is taken, so registering an observer does not wait
        // for its answers.
        const RootState root = connection->root();
        bool active = false;
        if (root.active) {
            const auto states = connection->windows({&root.active, 1}, field::pid, root.origin);
            active = states.front().pid == ::getpid();
        }
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard lock(observers->mutex);
            // Handlers hear of becoming active, not of staying so: the states inactive, active,
            // active, inactive, active notify twice.
            const bool becameActive = active && !observers->wasActive;
            // Stored before the return below; otherwise losing the focus would go unnoticed and
            // the next activation would be missed.
            observers->wasActive = active;
            if (!becameActive) return;
            // Copied so that posting happens without the lock. An observer removed after this
            // point can therefore still be called once.
            for (const auto& [token, handler] : observers->handlers) handlers.push_back(handler);
        }
        for (auto& handler : handlers)
            observers->mainQueue.post([handler] {
                // Calling an empty std::function would throw.
                if (handler) handler();
            });
    });
}

// Replaces the handler with an empty one, so the connection, which may live on, stops calling into
// this workspace's observers.
X11Workspace::~X11Workspace() { connection_->onActiveWindowChange({}); }

std::vector<RunningApplication> X11Workspace::runningApplications() { return applications(*connection_); }

std::optional<RunningApplication> X11Workspace::runningApplication(Pid pid) {
    // The temporary list lives as long as the loop, so the match can be moved out of it. The
    // process is checked too, because its number comes from a window's property.
    for (RunningApplication& app : applications(*connection_))
        if (app.pid == pid && processRuns(pid)) return std::move(app);
    return std::nullopt;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
    for (RunningApplication& app : applications(*connection_))
        if (app.active) return std::move(app);
    return std::nullopt;
}

// Takes the icon with the largest area among the process's windows: 64 by 64 beats 48 by 48. Of
// equal ones the first stays.
std::optional<Image> X11Workspace::icon(Pid pid) {
    const RootState root = connection_->root();
    if (!root.ok) return std::nullopt;
    const auto windows = connection_->windows(root.managed(), field::pid, root.origin);
    std::optional<Image> best;
    for (const WindowState& w : windows) {
        if (w.pid != pid) continue;
        auto image = connection_->icon(w.id);
        if (image && (!best || std::int64_t(image->width) * image->height > std::int64_t(best->width) * best->height))
            best = std::move(image);
    }
    return best;
}

bool X11Workspace::activate(Pid pid) { return activateApplication(*connection_, pid, activationTimeout); }

bool X11Workspace::unhide(Pid pid) {
    // X11 applications are never hidden as a whole.
    return connection_->alive() && runningApplication(pid).has_value();
}

ObserverToken X11Workspace::observeOwnActivation(std::function<void()> handler) {
    std::lock_guard lock(observers_->mutex);
    // Tokens are not reused, so a stale one cannot remove a later observer.
    const std::uint64_t token = observers_->next++;
    observers_->handlers[token] = std::move(handler);
    return ObserverToken{token};
}

void X11Workspace::removeObserver(ObserverToken token) {
    std::lock_guard lock(observers_->mutex);
    // A token that is unknown or already removed does nothing.
    observers_->handlers.erase(token.value);
}

void X11Workspace::sendDockNotification(const std::string&) {
    // There is no Dock to tell.
}

void X11Workspace::beep() { connection_->bell(); }

// --- Screens ---

namespace {

// Rectangles that merely touch count as apart. A monitor of 1920 by 1080 and a work area starting
// at y = 30 with a height of 1050 give that lower band.
support::Rect intersection(const support::Rect& a, const support::Rect& b) {
    const double x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
    const double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
    const double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
    if (x1 <= x0 || y1 <= y0) return a;  // a work area elsewhere leaves the monitor whole
    return support::Rect(x0, y0, x1 - x0, y1 - y0);
}

// A monitor less what the docks on it keep: each strut that overlaps the monitor pushes in the side it
// was set for. A strut that would leave nothing of the monitor is another monitor's, reaching across
// this one from the X screen's edge.
support::Rect lessStruts(const support::Rect& monitor, const std::vector<Strut>& struts) {
    // The edges start at the monitor's and only move inwards. Each guard below compares with the
    // opposite edge as it stands, so the result keeps a positive size.
    double x0 = monitor.minX(), y0 = monitor.minY(), x1 = monitor.maxX(), y1 = monitor.maxY();
    for (const Strut& s : struts) {
        const support::Rect& a = s.area;
        if (a.maxX() <= monitor.minX() || a.minX() >= monitor.maxX() || a.maxY() <= monitor.minY() ||
            a.minY() >= monitor.maxY())
            continue;
        switch (s.side) {
            // A left strut from 0 to 60 on a monitor from 0 to 1920 moves x0 to 60. Two docks on
            // one side are not added up: the max keeps the one reaching further in.
            case Strut::Side::left: if (a.maxX() < x1) x0 = std::max(x0, a.maxX()); break;
            case Strut::Side::right: if (a.minX() > x0) x1 = std::min(x1, a.minX()); break;
            case Strut::Side::top: if (a.maxY() < y1) y0 = std::max(y0, a.maxY()); break;
            case Strut::Side::bottom: if (a.minY() > y0) y1 = std::min(y1, a.minY()); break;
        }
    }
    return support::Rect(x0, y0, x1 - x0, y1 - y0);
}

std::vector<ScreenInfo> screensOf(const RootState& root, const std::optional<std::vector<Strut>>& struts) {
    std::vector<ScreenInfo> list;
    if (!root.ok || root.monitors.empty()) return list;
    // AppKit coordinates: y upward from the primary monitor's bottom edge.
    const double height = root.monitors.front().frame.size.height;
    // The rectangle's bottom edge becomes its origin: with a primary 1080 high, a monitor 800 high
    // at y = 0 gets y = 1080 - 800 = 280.
    auto flip = [height](support::Rect r) {
        r.origin.y = height - (r.origin.y + r.size.height);
        return r;
    };
    // Computed in X coordinates and flipped afterwards, since struts and work area are given in
    // those.
    const std::vector<support::Rect> visible = visibleFrames(root, struts);
    for (std::size_t i = 0; i < root.monitors.size(); ++i) {
        ScreenInfo screen;
        screen.id = root.monitors[i].name;
        screen.frame = flip(root.monitors[i].frame);
        screen.visibleFrame = flip(visible[i]);
        list.push_back(std::move(screen));
    }
    return list;
}

}  // namespace

// Gives one rectangle per monitor in the monitors' order, on which screensOf relies to pair them
// by index. Known struts come first, then the work area, then the whole monitor; an empty list of
// struts counts as known and leaves the monitors whole.
std::vector<support::Rect> visibleFrames(const RootState& root, const std::optional<std::vector<Strut>>& struts) {
    std::vector<support::Rect> list;
    for (const Monitor& m : root.monitors)
        // The work area is one rectangle for the whole X screen: a dock on one monitor would cut the same
        // band out of every other. The docks' own struts say which monitor they are on.
        list.push_back(struts ? lessStruts(m.frame, *struts) : root.workArea ? intersection(m.frame, *root.workArea) : m.frame);
    return list;
}

std::vector<ScreenInfo> X11Screens::screens() {
    // Counted before the read: a change during it makes the next call read again.
    const std::uint64_t changes = connection_->layoutChanges();
    {
        // Not held during the read below, so a slow server does not block callers the cache can
        // answer. Two threads may then both read.
        std::lock_guard lock(mutex_);
        if (known_ && knownAt_ == changes) return *known_;
    }
    const RootState root = connection_->root();
    auto list = screensOf(root, connection_->struts(root));
    // A failed read is returned but not kept, so the next call tries again.
    if (!root.ok) return list;
    std::lock_guard lock(mutex_);
    known_ = list;
    // The count from before the read, not a fresh one, which could mark an outdated list as
    // current.
    knownAt_ = changes;
    return list;
}

std::optional<ScreenInfo> X11Screens::mainScreen() {
    const auto list = screens();
    if (list.empty()) return std::nullopt;
    // The screen of the active window's centre; the primary one otherwise.
    const RootState root = connection_->root();
    if (root.active) {
        const auto states = connection_->windows({&root.active, 1}, field::frame, root.origin);
        if (const auto& frame = states.front().frame) {
            // In AppKit coordinates, as the list has them.
            const double height = list.front().frame.maxY();
            // With a height of 1080, a window at y = 100 and 200 high has its centre 200 below the
            // top, which is 880 here.
            const support::Point centre{frame->origin.x + frame->size.width / 2,
                                        height - (frame->origin.y + frame->size.height / 2)};
            for (const ScreenInfo& screen : list) {
                const support::Rect& m = screen.frame;
                // The vertical test leaves out the lower edge and takes in the upper, because
                // flipping y swaps them. A centre on the edge between two screens thus belongs to
                // one of them.
                if (centre.x >= m.minX() && centre.x < m.maxX() && centre.y > m.minY() && centre.y <= m.maxY())
                    return screen;
            }
        }
    }
    // Also reached when the active window has no known frame or its centre lies on no screen.
    return list.front();
}

}  // namespace platform::x11
