// Accessibility on an X11 desktop: an application is the set of managed windows its pid owns, a window
// element is one managed client, and its close button a frameless button. Reads go to the X server;
// writes go to the window manager as EWMH requests and return once the window reads back as written
// (or when the element's messaging time-out runs out), so a read right after a write sees its result.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "x11/X11EventPump.hpp"
#include "x11/X11Replies.hpp"
#include "x11/X11Services.hpp"

namespace platform::x11 {

namespace {

enum class Kind { systemWide, application, window, closeButton };

constexpr double defaultTimeout = 2.0;
// A listing reads each window once and hands the element on: reads soon after use that read, each
// attribute once; a read of an attribute already answered asks the server, as that caller is watching it
// change (a drag reading the frame again and again).
std::atomic<std::chrono::milliseconds::rep> prefetchLifetimeMs{100};

using Steady = std::chrono::steady_clock;

struct Observed {
    RootState root;
    WindowState window;
};

const char* subroleOf(const WindowState& w) {
    if (w.type == WindowType::dialog || w.transient) return ax::dialogSubrole;
    if (w.type == WindowType::normal || w.type == WindowType::untyped) return ax::standardWindowSubrole;
    if (w.type == WindowType::utility || w.type == WindowType::toolbar) return "AXFloatingWindow";
    return "AXUnknown";
}

// Requests carry whole pixels: a value counts as written when it rounds to what the window has.
bool sameNumber(double a, double b) { return std::fabs(a - b) <= 0.5; }

class X11Element final : public AXElement, public std::enable_shared_from_this<X11Element> {
public:
    X11Element(std::shared_ptr<Connection> connection, Kind kind, Pid pid, xcb_window_t window, double timeout)
        : connection_(std::move(connection)), kind_(kind), pid_(pid), window_(window), timeout_(timeout) {}

    // An element whose first reads come from a read just made.
    void prefetch(const RootState& root, const WindowState& window) {
        std::lock_guard lock(mutex_);
        prefetched_ = Observed{root, window};
        prefetchedAt_ = Steady::now();
        served_.clear();
        fromRead_ = false;
    }

    AXResult<AXAttributeValue> copyAttributeValue(const std::string& attribute) override {
        using Read = AXResult<AXAttributeValue>;
        if (!connection_->alive()) return Read::failure(AXError::apiDisabled);
        switch (kind_) {
            case Kind::systemWide: {
                if (attribute == ax::role) return Read::success(std::string(ax::systemWideRole));
                if (attribute != ax::focusedApplication) return Read::failure(AXError::attributeUnsupported);
                const RootState root = connection_->root();
                if (!root.active) return Read::failure(AXError::noValue);
                const auto states = connection_->windows({&root.active, 1}, field::pid, root.origin);
                if (!states.front().pid) return Read::failure(AXError::noValue);
                return Read::success(AXElementRef(make(Kind::application, *states.front().pid, 0)));
            }
            case Kind::application: return readApplication(attribute);
            case Kind::window: return readWindow(attribute);
            case Kind::closeButton: {
                auto observed = observe();
                if (!observed) return Read::failure(AXError::invalidElement);
                if (attribute == ax::role) return Read::success(std::string(ax::buttonRole));
                if (attribute == ax::subrole) return Read::success(std::string(ax::closeButtonSubrole));
                if (attribute == ax::window || attribute == ax::parent)
                    return Read::success(AXElementRef(make(Kind::window, pid_, window_)));
                return Read::failure(AXError::attributeUnsupported);
            }
        }
        return Read::failure(AXError::failure);
    }

    AXError setAttributeValue(const std::string& attribute, const AXAttributeValue& value) override {
        if (!connection_->alive()) return AXError::apiDisabled;
        forget();
        if (kind_ == Kind::application) {
            if (attribute != ax::frontmost) return AXError::attributeUnsupported;
            auto on = std::get_if<bool>(&value);
            if (!on) return AXError::illegalArgument;
            if (!processRuns(pid_)) return AXError::invalidElement;
            if (!*on) return AXError::success;
            return activateApplication(*connection_, pid_, timeout()) ? AXError::success : AXError::cannotComplete;
        }
        if (kind_ != Kind::window) return AXError::attributeUnsupported;
        auto box = std::get_if<AXValue>(&value);
        if (attribute == ax::position) {
            auto point = box ? box->pointValue() : std::nullopt;
            if (!point) return AXError::illegalArgument;
            return writeFrame(*point, std::nullopt);
        }
        if (attribute == ax::size) {
            auto size = box ? box->sizeValue() : std::nullopt;
            if (!size || !(size->width > 0) || !(size->height > 0)) return AXError::illegalArgument;
            return writeFrame(std::nullopt, *size);
        }
        if (attribute == ax::minimized) {
            auto on = std::get_if<bool>(&value);
            if (!on) return AXError::illegalArgument;
            auto observed = observe();
            if (!observed) return AXError::invalidElement;
            if (observed->window.hidden == *on) return AXError::success;
            if (*on)
                connection_->iconify(window_);
            else
                connection_->activate(window_);
            return waitFor([&](const Observed& o) { return o.window.hidden == *on; });
        }
        if (attribute == ax::isMain || attribute == ax::isFocused) {
            auto on = std::get_if<bool>(&value);
            if (!on) return AXError::illegalArgument;
            if (!observe()) return AXError::invalidElement;
            if (!*on) return AXError::success;
            connection_->activate(window_);
            return waitFor([&](const Observed& o) { return o.root.active == window_; });
        }
        return AXError::attributeUnsupported;
    }

    AXError performAction(const std::string& action) override {
        if (!connection_->alive()) return AXError::apiDisabled;
        forget();
        if (kind_ == Kind::window && action == ax::raiseAction) {
            if (!observe()) return AXError::invalidElement;
            connection_->raise(window_);
            // Activating the application next brings its front window: wait until that is this one.
            if (pid_ <= 0) return AXError::success;
            return waitFor([&](const Observed& o) { return frontOfItsApplication(o.root); });
        }
        if (kind_ == Kind::closeButton && action == ax::pressAction) {
            if (!observe()) return AXError::invalidElement;
            connection_->close(window_);
            return AXError::success;
        }
        return AXError::actionUnsupported;
    }

    AXError setMessagingTimeout(double seconds) override {
        if (!std::isfinite(seconds) || seconds < 0) return AXError::illegalArgument;
        std::lock_guard lock(mutex_);
        timeout_ = seconds;
        return AXError::success;
    }

    AXResult<AXElementRef> elementAtPosition(float x, float y) override {
        using Hit = AXResult<AXElementRef>;
        if (!connection_->alive()) return Hit::failure(AXError::apiDisabled);
        if (kind_ != Kind::systemWide && kind_ != Kind::application) return Hit::failure(AXError::illegalArgument);
        if (kind_ == Kind::application && !processRuns(pid_)) return Hit::failure(AXError::invalidElement);
        const auto [root, windows] =
            connection_->snapshot(field::pid | field::frame | field::state | field::desktop | field::type |
                                  field::transient | field::title);
        // The topmost visible window that holds the point.
        for (const WindowState& w : windows) {
            if (!w.exists || w.hidden || !root.onCurrentDesktop(w) || !w.frame || w.type == WindowType::desktop) continue;
            if (kind_ == Kind::application && w.pid != pid_) continue;
            const support::Rect& f = *w.frame;
            if (!(x >= f.origin.x && x < f.origin.x + f.size.width && y >= f.origin.y && y < f.origin.y + f.size.height))
                continue;
            auto element = make(Kind::window, w.pid.value_or(0), w.id);
            element->prefetch(root, w);
            return Hit::success(element);
        }
        return Hit::failure(AXError::noValue);
    }

    AXResult<WindowNumber> windowNumber() override {
        if (!connection_->alive()) return AXResult<WindowNumber>::failure(AXError::apiDisabled);
        if (kind_ != Kind::window) return AXResult<WindowNumber>::failure(AXError::illegalArgument);
        if (!observe()) return AXResult<WindowNumber>::failure(AXError::invalidElement);
        return AXResult<WindowNumber>::success(window_);
    }

    AXResult<Pid> pid() override {
        if (!connection_->alive()) return AXResult<Pid>::failure(AXError::apiDisabled);
        if (kind_ == Kind::systemWide) return AXResult<Pid>::failure(AXError::illegalArgument);
        if (pid_ <= 0) return AXResult<Pid>::failure(AXError::noValue);
        return AXResult<Pid>::success(pid_);
    }

    // The client window, when this element is a window.
    std::optional<xcb_window_t> windowId() const {
        if (kind_ != Kind::window) return std::nullopt;
        return window_;
    }

    bool isSameElement(const AXElement& other) const override {
        auto o = dynamic_cast<const X11Element*>(&other);
        return o && o->connection_ == connection_ && o->kind_ == kind_ && o->window_ == window_ &&
               (kind_ != Kind::application || o->pid_ == pid_);
    }

private:
    std::shared_ptr<X11Element> make(Kind kind, Pid pid, xcb_window_t window) const {
        std::lock_guard lock(mutex_);
        return std::make_shared<X11Element>(connection_, kind, pid, window, timeout_);
    }

    double timeout() const {
        std::lock_guard lock(mutex_);
        return timeout_ > 0 ? timeout_ : defaultTimeout;
    }

    void forget() {
        std::lock_guard lock(mutex_);
        prefetched_.reset();
    }

    // The window as it is now (or as the listing's read moments ago saw it, for an attribute not yet
    // answered from it); nothing once it is gone. An empty attribute only asks whether the window is there.
    std::optional<Observed> observe(std::string_view attribute = {}) {
        {
            std::lock_guard lock(mutex_);
            const auto lifetime = std::chrono::milliseconds(prefetchLifetimeMs.load(std::memory_order_relaxed));
            if (prefetched_ && Steady::now() - prefetchedAt_ < lifetime &&
                (attribute.empty() ? !fromRead_ : served_.emplace(attribute).second))
                return prefetched_;
            prefetched_.reset();
        }
        Observed o;
        connection_->together([&] {
            o.root = connection_->root();
            if (o.root.ok) o.window = connection_->windows({&window_, 1}, field::all, o.root.origin).front();
        });
        if (!o.root.ok || !o.window.exists) return std::nullopt;
        if (attribute == ax::position) {
            // A frame is read as its position, then its size: one look answers both.
            std::lock_guard lock(mutex_);
            prefetched_ = o;
            prefetchedAt_ = Steady::now();
            served_ = {std::string(attribute)};
            fromRead_ = true;
        }
        return o;
    }

    // Looks at the window again as the server tells of changes to it, until `done` or the time-out; a wait
    // for a placement also ends once a later one of the window is asked.
    template <class Done>
    AXError waitFor(Done done, std::optional<std::uint64_t> placement = std::nullopt) {
        const auto deadline =
            Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(timeout()));
        Connection::Following following(*connection_, window_);
        bool gone = false;
        const bool held = waitForChange(
            *connection_, deadline,
            [&] {
                auto observed = observe();
                gone = !observed;
                return gone || done(*observed);
            },
            [&] { return placement && overtaken(*placement); });
        if (gone) return AXError::invalidElement;
        return held ? AXError::success : AXError::cannotComplete;
    }

    bool overtaken(std::uint64_t placement) const { return connection_->placementsAsked(window_) != placement; }

    // Whether the window stands as a window manager's tile: its frame a half or a quarter of a monitor's
    // visible frame (to the pixel either way, as halves of odd sizes round).
    bool standsAsTile(const Observed& o) {
        if (!o.window.frame) return false;
        const support::Rect& f = *o.window.frame;
        auto near = [](double a, double b) { return std::fabs(a - b) <= 1; };
        auto is = [&](double x, double y, double w, double h) {
            return near(f.minX(), x) && near(f.minY(), y) && near(f.maxX(), x + w) && near(f.maxY(), y + h);
        };
        for (const support::Rect& a : visibleFrames(o.root, connection_->struts(o.root))) {
            const double w = a.size.width / 2, h = a.size.height / 2;
            for (const double x : {a.minX(), a.minX() + w}) {
                if (is(x, a.minY(), w, a.size.height)) return true;
                for (const double y : {a.minY(), a.minY() + h})
                    if (is(x, y, w, h)) return true;
            }
            for (const double y : {a.minY(), a.minY() + h})
                if (is(a.minX(), y, a.size.width, h)) return true;
        }
        return false;
    }

    bool frontOfItsApplication(const RootState& root) {
        // Without a stacking list there is no telling: the request was sent.
        if (!root.stackingKnown) return true;
        const auto owners =
            connection_->windows(connection_->frontToBack(root), field::pid | field::state | field::desktop, root.origin);
        for (const WindowState& w : owners)
            if (w.exists && w.pid == pid_ && !w.hidden && root.onCurrentDesktop(w)) return w.id == window_;
        return true;  // hidden or elsewhere: nothing of its application is in front of it here
    }

    AXError writeFrame(std::optional<support::Point> origin, std::optional<support::Size> size) {
        // A later write of the window's frame ends this one's waits: what it asks is what counts.
        const std::uint64_t placement = connection_->askPlacement(window_);
        auto observed = observe();
        if (!observed || !observed->window.frame) return AXError::invalidElement;
        // The window manager keeps a maximized or full-screen window where it is.
        if (observed->window.maximized || observed->window.fullscreen) {
            connection_->dropMaximized(window_);
            if (AXError e = waitFor([](const Observed& o) { return !o.window.maximized && !o.window.fullscreen; },
                                    placement);
                e != AXError::success)
                return e;
            observed = observe();
            if (!observed || !observed->window.frame) return AXError::invalidElement;
        }
        auto written = [&](const Observed& o) {
            if (!o.window.frame) return false;
            const support::Rect& f = *o.window.frame;
            if (origin && !(sameNumber(f.origin.x, origin->x) && sameNumber(f.origin.y, origin->y))) return false;
            if (size && !(sameNumber(f.size.width, size->width) && sameNumber(f.size.height, size->height))) return false;
            return true;
        };
        if (written(*observed)) return AXError::success;
        // The request places the window manager's frame and sizes the client: the visible frame grown by
        // the shadow a client that decorates itself draws around it. It always carries the whole geometry,
        // the part not written as the window stands: fluxbox completes a request of the position alone from
        // the frame it kept before the last size took effect, and leaves the window that much larger.
        auto request = [&](const Observed& o) {
            const support::Point to = origin.value_or(o.window.frame->origin);
            const support::Size at = size.value_or(o.window.frame->size);
            connection_->moveResize(window_, outerOrigin(to, o.window.shadow), clientSizeFor(at, o.window.extents, o.window.shadow),
                                    o.root.origin, o.window.extents, o.window.border);
        };
        request(*observed);
        const AXError e = waitFor(written, placement);
        if (e != AXError::cannotComplete || !origin || overtaken(placement)) return e;
        // Nothing of the move taken: a window the window manager tiled itself (KWin) keeps its tile. Out of
        // a maximized state it is its own again, and asked once more; one that still refuses stays. Only a
        // window that stands as a tile is taken out, and never while the window manager moves or resizes a
        // window (a user's drag, which refuses moves): it would show the window maximized under the user's hand.
        auto now = observe();
        if (!now || now->window.frame != observed->window.frame) return e;
        if (!connection_->announcesMaximize() || !standsAsTile(*now) || connection_->pointerGrabbedElsewhere()) return e;
        connection_->maximize(window_);
        waitFor([](const Observed& o) { return o.window.maximized; }, placement);
        connection_->dropMaximized(window_);
        if (AXError back = waitFor([](const Observed& o) { return !o.window.maximized && !o.window.fullscreen; },
                                   placement);
            back != AXError::success)
            return back;
        now = observe();
        if (!now || !now->window.frame) return AXError::invalidElement;
        if (written(*now)) return AXError::success;
        if (overtaken(placement)) return AXError::cannotComplete;
        request(*now);
        return waitFor(written, placement);
    }

    AXResult<AXAttributeValue> readApplication(const std::string& attribute) {
        using Read = AXResult<AXAttributeValue>;
        if (!processRuns(pid_)) return Read::failure(AXError::invalidElement);
        if (attribute == ax::role) return Read::success(std::string(ax::applicationRole));
        if (attribute == ax::hidden) return Read::success(false);
        const bool wantsWindows = attribute == ax::windows || attribute == ax::children;
        const bool wantsFocus = attribute == ax::focusedWindow || attribute == ax::mainWindow;
        if (!wantsWindows && !wantsFocus && attribute != ax::frontmost && attribute != ax::title)
            return Read::failure(AXError::attributeUnsupported);

        // Whose windows these are is read for all clients first, then everything of the pid's own.
        const RootState root = connection_->root();
        if (!root.ok) return Read::failure(AXError::apiDisabled);
        const auto owners = connection_->windows(root.stacking, field::pid, root.origin);
        std::vector<xcb_window_t> own;
        for (const WindowState& w : owners)
            if (w.exists && w.pid == pid_) own.push_back(w.id);
        if (attribute == ax::frontmost)
            return Read::success(root.active != 0 && std::find(own.begin(), own.end(), root.active) != own.end());
        auto windows = connection_->windows(own, field::all, root.origin);
        for (WindowState& w : windows) w.pid = pid_;
        if (attribute == ax::title) {
            for (const WindowState& w : windows)
                if (w.className) return Read::success(*w.className);
            return Read::failure(AXError::noValue);
        }
        if (wantsWindows) {
            // Only this desktop's windows, minimized ones included: the others come from the window
            // server alone, as windows of other Spaces do.
            AXElementList list;
            for (const WindowState& w : windows) {
                if (!w.exists || !root.onCurrentDesktop(w)) continue;
                auto element = make(Kind::window, pid_, w.id);
                element->prefetch(root, w);
                list.push_back(element);
            }
            return Read::success(list);
        }
        // The focused window: the active one when it is the pid's, else its front visible window here.
        const WindowState* focused = nullptr;
        for (const WindowState& w : windows)
            if (w.exists && w.id == root.active) focused = &w;
        if (!focused)
            for (const WindowState& w : windows)
                if (w.exists && !w.hidden && root.onCurrentDesktop(w)) {
                    focused = &w;
                    break;
                }
        if (!focused) return Read::failure(AXError::noValue);
        auto element = make(Kind::window, pid_, focused->id);
        element->prefetch(root, *focused);
        return Read::success(AXElementRef(element));
    }

    AXResult<AXAttributeValue> readWindow(const std::string& attribute) {
        using Read = AXResult<AXAttributeValue>;
        auto observed = observe(attribute);
        if (!observed) return Read::failure(AXError::invalidElement);
        const WindowState& w = observed->window;
        if (attribute == ax::role) return Read::success(std::string(ax::windowRole));
        if (attribute == ax::subrole) return Read::success(std::string(subroleOf(w)));
        if (attribute == ax::title) return Read::success(w.title.value_or(""));
        if (attribute == ax::position || attribute == ax::size) {
            if (!w.frame) return Read::failure(AXError::noValue);
            if (attribute == ax::position) return Read::success(AXValue::point(w.frame->origin));
            return Read::success(AXValue::size(w.frame->size));
        }
        if (attribute == ax::minimized) return Read::success(w.hidden);
        if (attribute == ax::isMain || attribute == ax::isFocused) return Read::success(observed->root.active == window_);
        if (attribute == ax::parent) {
            if (pid_ <= 0) return Read::failure(AXError::noValue);
            return Read::success(AXElementRef(make(Kind::application, pid_, 0)));
        }
        if (attribute == ax::closeButton) return Read::success(AXElementRef(make(Kind::closeButton, pid_, window_)));
        return Read::failure(AXError::attributeUnsupported);
    }

    std::shared_ptr<Connection> connection_;
    Kind kind_;
    Pid pid_;
    xcb_window_t window_;
    mutable std::mutex mutex_;
    double timeout_;
    std::optional<Observed> prefetched_;
    Steady::time_point prefetchedAt_{};
    std::set<std::string, std::less<>> served_;  // attributes already answered from prefetched_
    bool fromRead_ = false;  // prefetched_ was kept from a position read, not given by a listing
};

}  // namespace

// Moves and resizes of windows as the server tells of them: the structure events of each watched client's
// frame (the window manager's parent of the client below the root, which is what it moves) and of the
// client, on a connection of its own so that its selections never mix with another's. Each notification
// comes with the client's frame as an element reads it, so that a drag's reader asks the server nothing
// while the window moves. A move changes none of what lies between the frame window and the client's frame
// (the client's place in the frame window, the extents, the sizes): that is read with the watch and again
// after each change of the frame window's shape or of the client, and each move's frame follows from the
// frame window's configure event alone. A window manager may resize the frame window and the client in
// two steps (openbox, in either order): a read between them tells the old size at a new origin, a move
// where there is a resize. So a read whose frame window and client do not stand as they stood before
// (what lies between them changed) counts only once reads have agreed for a while: on a busy machine the
// second step may come long after the first, and two reads in a row between the steps agree. A window
// that closes or leaves the screen is told at once.
class X11Accessibility::FrameWatch {
public:
    // On `shared` when given, else on a connection and thread of its own.
    FrameWatch(std::shared_ptr<Connection> connection, std::shared_ptr<EventPump> shared, const char* display)
        : connection_(std::move(connection)), pump_(shared ? shared : std::make_shared<EventPump>(display)) {
        // A window being dragged is moved with every pointer event: after a batch that told of a change
        // the thread rests for about a screen frame, and the moves made meanwhile come as one batch.
        auto handler = [this](xcb_generic_event_t* event) { handle(event); };
        auto batchEnd = [this] { return tell(); };
        if (shared)
            listening_ = pump_->listen(handler, batchEnd);
        else
            pump_->start(handler, batchEnd, "x11-frames");
    }
    ~FrameWatch() {
        if (listening_)
            pump_->unlisten(listening_);
        else
            pump_->stop();
    }
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

    // A token for the watch; nothing when the client has no frame (it is gone).
    std::optional<std::uint64_t> add(xcb_window_t client, const std::vector<std::string>& notifications,
                                     AXNotificationHandler handler) {
        xcb_connection_t* c = pump_->connection();
        if (!c || !handler) return std::nullopt;
        EventPump::Settled settled{*pump_};
        const auto frame = frameOf(client);
        if (!frame) return std::nullopt;
        // Selected before the geometry is read: no change falls between the two. The events of changes made
        // meanwhile wait for the frame to be known here, or they would be lost (a window dragged on while it
        // is looked at).
        std::lock_guard lock(mutex_);
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, *frame, XCB_CW_EVENT_MASK, &mask);
        if (client != *frame) xcb_change_window_attributes(c, client, XCB_CW_EVENT_MASK, &mask);
        Framed framed;
        framed.client = client;
        const auto reading = read(*frame, framed);
        if (!reading) return std::nullopt;
        framed.geometry = *reading;
        framed.told = clientFrame(*reading, framed, connection_->origin());
        const std::uint64_t token = next_++;
        Watched& w = watched_[token];
        w.frame = *frame;
        w.notifications = notifications;
        w.handler = std::move(handler);
        // A frame watched twice keeps the news it has.
        frames_.try_emplace(*frame, framed);
        return token;
    }

    // Once this returns, the watch's handler is not called again.
    void remove(std::uint64_t token) {
        EventPump::Settled settled{*pump_};
        // The selection goes under the lock, as `add` makes it: an add of the same window in between would
        // otherwise select its events and then lose them to this.
        std::lock_guard lock(mutex_);
        auto it = watched_.find(token);
        if (it == watched_.end()) return;
        const xcb_window_t frame = it->second.frame;
        watched_.erase(it);
        for (const auto& [other, w] : watched_)
            if (w.frame == frame) return;
        xcb_window_t client = 0;
        if (auto f = frames_.find(frame); f != frames_.end()) client = f->second.client;
        frames_.erase(frame);
        const std::uint32_t none = 0;
        xcb_change_window_attributes(pump_->connection(), frame, XCB_CW_EVENT_MASK, &none);
        if (client && client != frame) xcb_change_window_attributes(pump_->connection(), client, XCB_CW_EVENT_MASK, &none);
        xcb_flush(pump_->connection());
    }

    // The client's frame as the watch's latest news told it.
    std::optional<support::Rect> frame(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        auto it = watched_.find(token);
        if (it == watched_.end()) return std::nullopt;
        auto framed = frames_.find(it->second.frame);
        if (framed == frames_.end()) return std::nullopt;
        return framed->second.told;
    }

private:
    struct Geometry {
        support::Rect rect;  // the frame window's outer top-left in root coordinates and its inner size
        std::uint16_t border = 0;
        bool sameShape(const Geometry& o) const { return rect.size == o.rect.size && border == o.border; }
    };
    // What turns a frame window's geometry into the client's frame, as read at a geometry of that shape.
    struct Relation {
        Geometry at;
        support::Rect offset;  // added to the geometry's rectangle, in root coordinates
    };
    struct Framed {
        xcb_window_t client = 0;
        Geometry geometry;  // as last told
        std::optional<Relation> relation;
        bool changed = false;  // the frame window was configured in the batch under way
        bool reread = false;   // the client was: what relates the two is read again
        std::optional<support::Rect> told;  // the client's frame told with the latest news
        // Of a read with the frame window and the client out of step, not told: what lay between them then.
        std::optional<support::Rect> held;
        Steady::time_point heldSince;  // when the reads first found it so
        bool goneTold = false;  // its closing or unmapping was told
    };
    struct Watched {
        xcb_window_t frame = 0;
        std::vector<std::string> notifications;
        AXNotificationHandler handler;
    };

    // The client's ancestor just below the root (the client itself when it has no frame).
    std::optional<xcb_window_t> frameOf(xcb_window_t window) {
        xcb_connection_t* c = pump_->connection();
        for (int depth = 0; depth < 16; ++depth) {
            std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
                xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr), &std::free);
            if (!tree) return std::nullopt;
            if (tree->parent == tree->root || tree->parent == XCB_NONE) return window;
            window = tree->parent;
        }
        return std::nullopt;
    }

    // In one round trip: the frame window's geometry, and what relates it to the client's frame (kept in
    // `framed`). Nothing when either window is gone.
    std::optional<Geometry> read(xcb_window_t frame, Framed& framed) {
        xcb_connection_t* c = pump_->connection();
        EventPump::Settled settled{*pump_};
        const auto frameGeometry = xcb_get_geometry(c, frame);
        const auto place = xcb_translate_coordinates(c, framed.client, frame, 0, 0);
        const auto clientGeometry = xcb_get_geometry(c, framed.client);
        const auto extentsAsked = ask(c, framed.client, connection_->frameExtentsAtom());
        const auto shadowAsked = ask(c, framed.client, connection_->shadowExtentsAtom());
        auto outer = own(xcb_get_geometry_reply(c, frameGeometry, nullptr));
        auto inFrame = own(xcb_translate_coordinates_reply(c, place, nullptr));
        auto inner = own(xcb_get_geometry_reply(c, clientGeometry, nullptr));
        const Property extents = await(c, extentsAsked);
        const Property shadow = await(c, shadowAsked);
        framed.relation.reset();
        if (!outer || !inFrame || !inner) return std::nullopt;
        Geometry g{support::Rect(outer->x, outer->y, outer->width, outer->height), outer->border_width};
        // None of these change as the frame window moves: a move between the replies does not matter.
        const support::Point clientAt{g.rect.origin.x + g.border + inFrame->dst_x, g.rect.origin.y + g.border + inFrame->dst_y};
        const support::Size clientSize{double(inner->width), double(inner->height)};
        FrameExtents around = frameExtents(extents.words()).value_or(FrameExtents{});
        // Without frame extents announced, the frame window is what shows (i3), or the client's own X border
        // where it has none (bspwm).
        const support::Rect outerRect(g.rect.origin.x, g.rect.origin.y, g.rect.size.width + 2 * g.border,
                                      g.rect.size.height + 2 * g.border);
        if (!connection_->announcesFrameExtents())
            around = extentsWithin(outerRect, support::Rect(clientAt, clientSize));
        const support::Rect client =
            frameAround(clientAt, clientSize, around, frameExtents(shadow.words()).value_or(FrameExtents{}), {});
        framed.relation = Relation{g, support::Rect(client.origin.x - g.rect.origin.x, client.origin.y - g.rect.origin.y,
                                                    client.size.width - g.rect.size.width,
                                                    client.size.height - g.rect.size.height)};
        return g;
    }

    // The client's frame, in top-left global coordinates, when the frame window has geometry `g`.
    static std::optional<support::Rect> clientFrame(const Geometry& g, const Framed& f, support::Point origin) {
        if (!f.relation) return std::nullopt;
        const support::Rect& o = f.relation->offset;
        return support::Rect(g.rect.origin.x + o.origin.x - origin.x, g.rect.origin.y + o.origin.y - origin.y,
                             g.rect.size.width + o.size.width, g.rect.size.height + o.size.height);
    }

    void handle(xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY || type == XCB_REPARENT_NOTIFY) {
            // The three events hold the window at the same place. A window that leaves its frame, the screen
            // or the server has no frame to tell until a read after its next change.
            const auto* gone = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
            std::lock_guard lock(mutex_);
            for (auto& [frame, f] : frames_)
                if (gone->window == frame || gone->window == f.client) {
                    f.told.reset();
                    f.relation.reset();
                    f.held.reset();
                    // Closed, or off the screen: who follows the window learns it now, not at a later look.
                    if (type != XCB_REPARENT_NOTIFY && !std::exchange(f.goneTold, true))
                        for (const auto& [token, w] : watched_)
                            if (w.frame == frame)
                                for (const std::string& n : w.notifications)
                                    if (n == ax::destroyedNotification) w.handler(n, std::nullopt);
                }
            return;
        }
        if (type != XCB_CONFIGURE_NOTIFY) return;
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (configure->event != configure->window) return;
        std::lock_guard lock(mutex_);
        if (auto known = frames_.find(configure->window); known != frames_.end()) {
            known->second.geometry = Geometry{support::Rect(configure->x, configure->y, configure->width, configure->height),
                                              configure->border_width};
            known->second.changed = true;
            return;
        }
        // Window managers tell a client of its frame's moves with a configure event of their own, which
        // changes nothing here; the server's own tells that the client itself changed.
        if (event->response_type & 0x80) return;
        for (auto& [frame, f] : frames_)
            if (f.client == configure->window) f.changed = f.reread = true;
    }

    // At the end of a batch: the clients' frames of the windows it told of (read again only after a change
    // of their shape), then their handlers, for what changed of each. The rest to take before the next batch
    // (a frame held back is read again after it, events or not).
    std::chrono::milliseconds tell() {
        std::vector<std::pair<xcb_window_t, Framed>> changed;
        {
            std::lock_guard lock(mutex_);
            for (auto& [frame, f] : frames_)
                if (f.changed || f.held) {
                    changed.emplace_back(frame, f);
                    f.changed = f.reread = false;
                }
        }
        if (changed.empty()) return std::chrono::milliseconds(0);
        const support::Point origin = connection_->origin();
        for (auto& [frame, f] : changed) {
            std::optional<Geometry> g = f.geometry;
            const std::optional<Relation> known = f.relation;
            if (f.reread || !f.relation || !f.relation->at.sameShape(*g) || f.held) g = read(frame, f);
            // A window that is gone tells nothing more.
            f.told = g ? clientFrame(*g, f, origin) : std::nullopt;
            // The frame window and the client agree when what lies between them is as it was; otherwise the
            // read may fall between the window manager's two steps, and counts once the reads have found them
            // standing as this one did for a while (the decorations changed; the window may move meanwhile).
            const std::optional<support::Rect> before = std::exchange(f.held, std::nullopt);
            const auto now = Steady::now();
            const bool steady = before && f.relation && *before == f.relation->offset && now - f.heldSince >= heldFor;
            const bool agrees = !known || !f.relation || known->offset == f.relation->offset || steady;
            if (f.told && !agrees) {
                f.held = f.relation->offset;
                if (!before || *before != *f.held) f.heldSince = now;
            }
        }
        std::lock_guard lock(mutex_);
        bool told = false, held = false;
        for (const auto& [frame, learned] : changed) {
            auto it = frames_.find(frame);
            if (it == frames_.end()) continue;
            Framed& f = it->second;
            f.held = learned.held;
            f.heldSince = learned.heldSince;
            held |= f.held.has_value();
            if (!learned.told || learned.held) continue;
            f.goneTold = false;
            const bool moved = !f.told || f.told->origin != learned.told->origin;
            const bool resized = !f.told || f.told->size != learned.told->size;
            f.relation = learned.relation;
            f.told = learned.told;
            for (const auto& [token, w] : watched_) {
                if (w.frame != frame) continue;
                for (const std::string& n : w.notifications)
                    if ((moved && n == ax::movedNotification) || (resized && n == ax::resizedNotification)) {
                        w.handler(n, f.told);
                        told = true;
                    }
            }
        }
        return told || held ? rest : std::chrono::milliseconds(0);
    }

    static constexpr std::chrono::milliseconds rest{16};
    // How long reads out of step must agree to count.
    static constexpr std::chrono::milliseconds heldFor{150};
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<EventPump> pump_;
    std::uint64_t listening_ = 0;  // on a shared pump; 0 on its own
    std::mutex mutex_;  // held while handlers run
    std::map<std::uint64_t, Watched> watched_;
    std::map<xcb_window_t, Framed> frames_;  // of the watched frame windows
    std::uint64_t next_ = 1;
};

namespace {

class X11Observation final : public AXObservation {
public:
    X11Observation(std::shared_ptr<X11Accessibility::FrameWatch> watch, std::uint64_t token)
        : watch_(std::move(watch)), token_(token) {}
    ~X11Observation() override { watch_->remove(token_); }
    std::optional<support::Rect> frame() const override { return watch_->frame(token_); }

private:
    std::shared_ptr<X11Accessibility::FrameWatch> watch_;
    std::uint64_t token_;
};

}  // namespace

X11Accessibility::X11Accessibility(std::shared_ptr<Connection> connection, const char* display,
                                   std::shared_ptr<EventPump> events)
    : connection_(std::move(connection)), events_(std::move(events)) {
    if (display) display_ = display;
}

X11Accessibility::~X11Accessibility() = default;

std::unique_ptr<AXObservation> X11Accessibility::observe(const AXElementRef& element,
                                                         const std::vector<std::string>& notifications,
                                                         AXNotificationHandler handler) {
    auto x11 = std::dynamic_pointer_cast<X11Element>(element);
    auto client = x11 ? x11->windowId() : std::nullopt;
    if (!client || !connection_->alive()) return nullptr;
    std::shared_ptr<FrameWatch> watch;
    {
        std::lock_guard lock(watchMutex_);
        if (!watch_) watch_ = std::make_shared<FrameWatch>(connection_, events_, display_ ? display_->c_str() : nullptr);
        watch = watch_;
    }
    auto token = watch->add(*client, notifications, std::move(handler));
    if (!token) return nullptr;
    return std::make_unique<X11Observation>(std::move(watch), *token);
}

AXElementRef X11Accessibility::applicationElement(Pid pid) {
    return std::make_shared<X11Element>(connection_, Kind::application, pid, 0, 0.0);
}

void X11Accessibility::setPrefetchLifetime(std::chrono::milliseconds lifetime) {
    prefetchLifetimeMs.store(lifetime.count(), std::memory_order_relaxed);
}

AXElementRef X11Accessibility::systemWideElement() {
    return std::make_shared<X11Element>(connection_, Kind::systemWide, 0, 0, 0.0);
}

}  // namespace platform::x11
