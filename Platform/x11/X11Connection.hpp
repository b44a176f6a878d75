#pragma once
// The X11 backend's one connection to the display and its window manager. It reads the root's state
// (stacking list, active window, desktops, monitors, work area) and the managed windows' properties,
// always as one pipelined batch per step (every request of a step is sent before the first reply is
// awaited); it sends the EWMH requests the services use; and one thread of its own receives events.
//
// Coordinates: every rectangle handed out is in top-left global coordinates, whose origin is the
// top-left corner of the primary RandR monitor (the first one when none is primary); requests take
// the same coordinates. A connection that is lost answers every read as empty and sends nothing.
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Support/Geometry.hpp"
#include "platform/Common.hpp"
#include "linux/WindowManagerWatch.hpp"
#include "x11/X11ActivationHistory.hpp"
#include "x11/X11ChangeWaits.hpp"
#include "x11/X11EventPump.hpp"
#include "x11/X11KeyGrabs.hpp"
#include "x11/X11Properties.hpp"

namespace platform::x11 {

// _NET_WM_DESKTOP of a window shown on every desktop.
inline constexpr std::uint32_t allDesktops = 0xFFFFFFFF;

enum class WindowType { untyped, normal, dialog, desktop, dock, toolbar, menu, utility, splash, popup, tooltip, notification };

// What one read of a window gives; a field is absent when the window does not set it.
struct WindowState {
    xcb_window_t id = 0;
    bool exists = false;  // false once the window is gone
    std::optional<Pid> pid;
    std::optional<std::string> title;
    std::optional<std::string> className;
    std::optional<support::Rect> frame;  // the visible frame: the client grown by `extents`, shrunk by `shadow`
    FrameExtents extents;                // the window manager's frame around the client (_NET_FRAME_EXTENTS)
    FrameExtents shadow;                 // what a client that decorates itself draws outside its frame
                                         // (_GTK_FRAME_EXTENTS: its shadow and resize borders)
    std::uint16_t border = 0;            // the client's own X border (xterm's; bspwm's around a client it
                                         // does not reparent), outside its size
    WindowType type = WindowType::untyped;
    bool transient = false;
    bool hidden = false, maximized = false, fullscreen = false;
    std::optional<std::uint32_t> desktop;
};

// Which parts of a window a read asks for.
namespace field {
inline constexpr unsigned pid = 1, title = 2, className = 4, frame = 8, type = 16, state = 32, desktop = 64,
                          transient = 128;
inline constexpr unsigned all = 255;
}  // namespace field

struct Monitor {
    std::string name;
    support::Rect frame;  // top-left global coordinates
};

// The monitors of a RandR GetMonitors reply in root coordinates, the primary one first (the first one
// stands in when none is primary); empty without a reply. Global coordinates start at the first one's
// top-left.
std::vector<Monitor> monitorsOf(const xcb_randr_get_monitors_reply_t* reply);

// A managed window's visible frame in top-left global coordinates: its client, whose top-left lies at
// `client` in root coordinates, grown by the window manager's frame extents and shrunk by the shadow the
// client draws itself; `origin` from a root read.
support::Rect frameAround(support::Point client, support::Size clientSize, const FrameExtents& extents,
                          const FrameExtents& shadow, support::Point origin);
// What a move and resize request asks so that the visible frame lands on `origin` at `size`: the window
// manager's frame origin (the visible origin less the client's shadow) and the client's size.
support::Point outerOrigin(support::Point origin, const FrameExtents& shadow);
support::Size clientSizeFor(support::Size size, const FrameExtents& extents, const FrameExtents& shadow);
// The frame around a client as the window it was reparented into gives it, for a window manager that
// announces no frame extents (i3): both rectangles in the same coordinates, the frame's border included.
FrameExtents extentsWithin(const support::Rect& frame, const support::Rect& client);

// What a dock keeps for itself along one side of the X screen, in global coordinates.
struct Strut {
    enum class Side { left, right, top, bottom };
    Side side;
    support::Rect area;
};

struct RootState {
    std::vector<xcb_window_t> stacking;  // front to back
    bool stackingKnown = false;          // false: the client list, latest mapped first, stands in
    std::vector<xcb_window_t> clients;   // in the order they were managed
    xcb_window_t active = 0;
    std::uint32_t currentDesktop = 0;
    std::uint32_t desktops = 1;
    std::vector<Monitor> monitors;           // primary first
    std::optional<support::Rect> workArea;   // of the current desktop
    support::Point origin;                   // the primary monitor's top-left in root coordinates
    bool ok = false;                         // false when the connection is lost

    bool onCurrentDesktop(const WindowState& w) const {
        return !w.desktop || *w.desktop == allDesktops || *w.desktop == currentDesktop;
    }
    // The windows either list names, the client list's first: the window manager names a new window in
    // the two one after the other, and a read may fall between.
    std::vector<xcb_window_t> managed() const;
};

class Connection {
public:
    // Nothing unless the display opens. The window manager answers when it is an EWMH one with what the
    // tools cannot work without: a check window that names itself (or, without one, the ownership of the
    // screen's WM_S<n> selection), a client list and the active window; every other request it does not
    // list is made the ICCCM way. Whether one answers, and when the tools may take their keys, is the
    // window-manager watch's (linux/WindowManagerWatch.hpp): this connection feeds it what it reads and
    // hears, probes as it says, and tells the handler of each change. Until one answers, the connection
    // lists no windows. The opening waits a moment for the first answer of one that is there; `refusal`
    // (if given) then names what the window manager there lacks (empty when none runs). What the watch
    // learns later that the tools cannot work with is said once on standard error.
    static std::shared_ptr<Connection> open(const char* display, std::string* refusal = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool alive() const;
    bool windowManagerAnswers() const;
    // Whether the tools may hold their keys now: a window manager answers and has bound its own.
    bool keysAllowed() const;
    // The resource-id base of the client that grabs the tools' keys: its grabs are not the window manager's.
    void ignoreKeyGrabsOf(std::uint32_t clientBase);
    // Whether the window manager announces _NET_FRAME_EXTENTS; without them a managed window's frame is
    // the window it was reparented into.
    bool announcesFrameExtents() const { return supports().frameExtents; }
    // Whether it names each window's desktop and the current one; without, every window is on the one.
    bool announcesWindowDesktops() const { return supports().windowDesktop; }
    // The name the window manager's check window gives itself ("Openbox", "Xfwm4", "Metacity (Marco)");
    // empty when none answers, or when the one that answers has no check window and its selection's
    // window gives no name.
    std::string windowManagerName() const;
    // Called on the event thread when a window manager starts to answer, is replaced or goes, and when
    // the tools may take their keys. Setting another (or none) waits for a call under way.
    void onWindowManagerChange(std::function<void()> handler);

    RootState root();
    // The root's `origin`, read again only once the layout has changed.
    support::Point origin();
    // Atoms are the display's: this one holds on every connection to it.
    xcb_atom_t frameExtentsAtom() const { return ewmh_._NET_FRAME_EXTENTS; }
    xcb_atom_t shadowExtentsAtom() const { return gtkFrameExtents_; }
    // Runs `work` (calls of this connection) with the event thread off the socket from its first wait to
    // its last: it is woken once after them all, not after each.
    template <class Work>
    auto together(Work work) {
        Settled settled{*this};
        return work();
    }
    // What the docks keep for themselves (_NET_WM_STRUT_PARTIAL, or _NET_WM_STRUT across a whole edge of the
    // X screen), as rectangles in global coordinates: `root`'s clients, and the shown windows at the top of
    // the tree or one level down that the client list leaves out (i3 lists none of its docks); nothing when
    // no window publishes a partial strut, and the work area is all there is to go by.
    std::optional<std::vector<Strut>> struts(const RootState& root);
    // The windows in the order given, read in one batch; `origin` from a root read.
    std::vector<WindowState> windows(std::span<const xcb_window_t> ids, unsigned fields, support::Point origin);
    // The root's state and the windows of its stacking list (front to back).
    std::pair<RootState, std::vector<WindowState>> snapshot(unsigned fields);
    std::optional<Image> icon(xcb_window_t window);

    // The server's time now, from a property change of a window of this connection's own: window
    // managers that order requests by time (mutter) take one that carries 0 for a buggy client's.
    // XCB_CURRENT_TIME when the connection is lost.
    xcb_timestamp_t serverTime();

    // EWMH and ICCCM requests, sent at once; none waits for the window manager.
    // Where the window manager announces no frame extents, `unannounced` are the frame's as its window
    // gives them, measured from inside the client's own X border of `border` pixels: the request then names
    // the client's own place (static gravity: its border's outer corner), which such a window manager (i3)
    // takes whatever the gravity.
    void moveResize(xcb_window_t window, std::optional<support::Point> frameOrigin,
                    std::optional<support::Size> clientSize, support::Point origin,
                    const FrameExtents& unannounced = {}, std::uint16_t border = 0);
    void dropMaximized(xcb_window_t window);
    void maximize(xcb_window_t window);
    void activate(xcb_window_t window);
    void iconify(xcb_window_t window);
    void raise(xcb_window_t window);
    void close(xcb_window_t window);
    void bell();

    // Whether the window manager announces the maximized states.
    bool announcesMaximize() const { return supports().maximize; }
    // Whether another client holds the pointer grabbed (a window manager moving or resizing a window does):
    // asked with a time ahead of the server's, which the server refuses, so that no grab is ever taken here.
    bool pointerGrabbedElsewhere();

    // Waits that follow what the server tells (X11ChangeWaits.hpp). While a `Following` of a window lives,
    // its structure events and its frame's are asked for.
    std::uint64_t changes() const { return waits_.changes(); }
    void awaitChange(std::uint64_t seen, std::chrono::steady_clock::time_point until) { waits_.awaitChange(seen, until); }
    class Following {
    public:
        Following(Connection& connection, xcb_window_t window);
        ~Following();
        Following(const Following&) = delete;
        Following& operator=(const Following&) = delete;

    private:
        Connection& connection_;
        xcb_window_t window_;
    };
    std::uint64_t askPlacement(xcb_window_t window) { return waits_.askPlacement(window); }
    std::uint64_t placementsAsked(xcb_window_t window) const { return waits_.placementsAsked(window); }

    // Whether a compositing manager owns the screen's _NET_WM_CM_S<n> selection.
    bool compositing();
    // A text property of the root (UTF8_STRING or STRING), e.g. the configuration file openbox names there;
    // nothing when it is not set.
    std::optional<std::string> rootText(const std::string& property);
    // Adds the states that keep a window out of task bars and pagers to one not mapped yet (its
    // client keeps states it does not set itself when it maps it). Done when this returns.
    void skipTaskbarAndPager(xcb_window_t window);
    // Gives a window of the screen's own visual the screen's colormap instead of a private one: screen
    // readers that meet a colormap of its own (xwd, import) read that window by itself, with whatever
    // lies outside its shape as black.
    void shareRootColormap(xcb_window_t window);
    // Where the window's own pixels begin on the screen, in global coordinates; none once it is gone.
    std::optional<support::Point> windowOrigin(xcb_window_t window);
    // Gives a window not mapped yet the notification's kind, the utility's after it for window managers
    // that know no notifications. Done when this returns.
    void showAsNotification(xcb_window_t window);

    // Called on the event thread whenever the active window changes.
    void onActiveWindowChange(std::function<void()> handler);
    // The root's windows front to back as the user brought them forward (X11ActivationHistory.hpp).
    std::vector<xcb_window_t> frontToBack(const RootState& root) const { return history_.frontToBack(root.stacking); }
    // Counts the changes of the screens' layout (RandR) and of the work area seen so far: a root read
    // made after the count last changed is as fresh as any.
    std::uint64_t layoutChanges() const { return layoutChanges_; }

private:
    Connection() = default;
    void eventLoop();
    xcb_atom_t utf8String() const;
    // A client message of two 32-bit values about `window`, sent to `destination` with `mask`.
    void sendMessage(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 2> data,
                     xcb_window_t destination, std::uint32_t mask);
    // Moves and resizes by a ConfigureRequest of the client window, for a window manager without
    // _NET_MOVERESIZE_WINDOW.
    void configure(xcb_window_t window, std::optional<support::Point> frameOrigin,
                   std::optional<support::Size> clientSize, support::Point origin);
    // What is kept of a managed window: its client's pid (as the X server names it) while it is
    // managed, and its properties until an event says one of them changed. Every root read takes in
    // the events queued before its replies, so what is kept is as fresh as that read; only the
    // geometry is asked for each time.
    struct Known {
        std::optional<Pid> pid;
        std::optional<std::optional<std::string>> className;
        std::optional<WindowType> type;
        std::optional<bool> transient;
        std::optional<std::optional<std::string>> title;  // from _NET_WM_NAME, or WM_NAME without it
        std::optional<FrameExtents> extents;
        std::optional<FrameExtents> shadow;
        std::optional<std::tuple<bool, bool, bool>> state;  // hidden, maximized, full screen
        std::optional<std::optional<std::uint32_t>> desktop;
        std::uint64_t generation = 0;
        bool watched = false;
    };
    // The windows shown at the top of the tree and one level down that the client list does not name.
    std::vector<xcb_window_t> unlistedShownWindows(const RootState& root);
    // The frames of the windows whose clients lie at `clients` (root coordinates): the windows they were
    // reparented into, with the extents that follow.
    void frameByAncestors(std::vector<WindowState>& windows, const std::vector<std::optional<support::Rect>>& clients,
                          support::Point origin);
    // The window's entry; `watchNow` tells that its property changes are not yet asked for.
    Known recall(xcb_window_t window, bool& watchNow);
    // Keeps what was read, unless a change was seen since `generation`.
    void remember(xcb_window_t window, const Known& learned, std::uint64_t generation);
    void forget(xcb_window_t window, xcb_atom_t atom);
    // Takes in one event: property changes of windows, and a change of the active window for the
    // event thread's handler.
    void absorb(xcb_generic_event_t* event);
    // What the event thread does for the window manager's watch: the root read again when it asked for
    // it, the probe sent when one is due, and the handler told of what changed.
    bool followWindowManager();
    // Reads the window manager anew and hands the watch what it found.
    void readWindowManager();
    // Sends the probe the watch asks for, after a read (that the probe goes only to one that redirects).
    bool sendProbeIfDue();
    // Tells the handler when whether one answers, which one, or whether the keys may be taken changed, and
    // says once what the tools cannot work with.
    void tellWindowManagerChanges();
    // In `open`: the first answer of one that is there, for as long as the watch says.
    void awaitOpeningAnswer();
    // Another client grabbed or released a key (the key-grab recorder's thread).
    void keyGrabSeen(std::uint32_t clientBase);
    // The event thread's: the active window and the client list, for the activation history.
    void noteActiveWindow();
    void takeQueuedEvents();
    // One at the top of every operation that waits for a reply or flushes: the event thread leaves the
    // socket alone meanwhile, and the events xcb read into its queue there (which do not wake the
    // thread's poll) are taken in when it goes out of scope.
    struct Settled {
        explicit Settled(Connection& c) : connection(c) { connection.watch_.enter(); }
        ~Settled() {
            connection.takeQueuedEvents();
            connection.watch_.leave();
        }
        Settled(const Settled&) = delete;
        Settled& operator=(const Settled&) = delete;
        Connection& connection;
    };

    xcb_connection_t* c_ = nullptr;
    xcb_ewmh_connection_t ewmh_{};
    bool ewmhReady_ = false;
    xcb_window_t rootWindow_ = 0;
    int screenNumber_ = 0;
    std::uint16_t screenWidth_ = 0, screenHeight_ = 0;
    bool hasRandr_ = false, hasRes_ = false;
    std::uint8_t randrEvents_ = 0;  // RandR's first event code
    xcb_atom_t wmChangeState_ = 0, wmProtocols_ = 0, wmDeleteWindow_ = 0, gtkFrameExtents_ = 0;
    xcb_atom_t manager_ = 0, wmSelection_ = 0;  // ICCCM's MANAGER, and the screen's WM_S<n>
    xcb_window_t clock_ = 0;  // unmapped; its property changes tell the server's time
    std::atomic<xcb_timestamp_t> serverTime_{XCB_CURRENT_TIME};
    // What the window manager lists in _NET_SUPPORTED beyond what it must have.
    struct Supports {
        bool stacking = false, restack = false, moveResize = false, close = false, state = false, hidden = false,
             desktops = false, windowDesktop = false, frameExtents = false, maximize = false;
    };
    Supports supports() const;
    mutable std::mutex wmMutex_;
    std::unique_ptr<WindowManagerWatch> wmWatch_;  // under wmMutex_, like the two below
    std::string wmName_;
    Supports supports_;
    std::atomic<bool> wmChanged_{false};  // the root is to be read again for the watch
    std::mutex wmHandlerMutex_;            // held while the handler runs
    std::function<void()> wmHandler_;
    // What the handler was last told (the event thread's).
    struct Told {
        bool answers = false, keys = false;
        std::uint32_t window = 0;
        bool operator==(const Told&) const = default;
    };
    Told told_;
    xcb_window_t probe_ = 0;  // unmapped, never override-redirect: its configures are redirected
    std::unique_ptr<KeyGrabRecorder> keyGrabs_;
    std::atomic<std::uint32_t> ownKeyGrabber_{0};

    mutable std::mutex mutex_;
    std::mutex eventsMutex_;  // held while events are taken in
    std::function<void()> activeHandler_;
    std::map<xcb_window_t, Known> known_;
    ActivationHistory history_;
    std::thread events_;
    SocketWatch watch_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> activeChanged_{false};
    std::atomic<std::uint64_t> layoutChanges_{0};
    ChangeWaits waits_;
    struct Followed {
        int count = 0;
        xcb_window_t frame = 0;  // the client's ancestor below the root, when it has one
    };
    std::mutex followMutex_;
    std::map<xcb_window_t, Followed> followed_;  // under followMutex_
    std::mutex originMutex_;
    std::optional<std::pair<std::uint64_t, support::Point>> origin_;  // with the count it was read at
};

}  // namespace platform::x11
