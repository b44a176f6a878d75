/*
 * Reads windows, monitors and desktops from the X server over one xcb connection, asks the window
 * manager to move, raise or close windows, and follows what changes. A thread runs eventLoop,
 * which drains events into absorb; absorb raises counters, drops cached properties and sets flags
 * the loop acts on. Reads send their requests in batches and keep what they learned in known_
 * until a property event forgets it. mutex_ guards that cache and the handler, eventsMutex_ the
 * draining, wmMutex_ the window manager watch. A Settled at the top of a method takes in, at its
 * end, the events its replies queued.
 */
#include "x11/X11Connection.hpp"

#include <pthread.h>
#include <xcb/randr.h>
#include <xcb/xcb_icccm.h>
#include <xcb/res.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "x11/X11Replies.hpp"

namespace platform::x11 {

namespace {

// The length icon() asks for, in 32-bit words: 4 << 20 is 4,194,304 words, or 16 MiB.
constexpr std::uint32_t iconWords = 4u << 20;
using Steady = std::chrono::steady_clock;

// Nothing when there are no words, which keeps a missing value apart from a stored 0: desktop 0 is
// a real desktop, while callers that read a window id fold both into 0 with value_or.
std::optional<std::uint32_t> firstWord(const Property& p) {
    auto w = p.words();
    if (w.empty()) return std::nullopt;
    return w[0];
}

void readPid(WindowState& s, const Property& p) {
    // Zero and values with the top bit set are passed over and s.pid stays as it was: 0x7FFFFFFF
    // is the largest signed 32-bit number, so 0x80000000 would turn negative.
    if (auto pid = firstWord(p); pid && *pid > 0 && *pid <= 0x7FFFFFFF) s.pid = static_cast<Pid>(*pid);
}

// Turns root coordinates into ones counted from origin: with origin (1920, 0) a rectangle at x
// 2000 comes out at x 80, its size untouched.
support::Rect shifted(support::Rect r, support::Point origin) {
    r.origin.x -= origin.x;
    r.origin.y -= origin.y;
    return r;
}

// Whether two windows were made by one client: the server gives every client the same mask for the ids
// it may make, and a base of its own above it.
bool sameClient(xcb_connection_t* c, xcb_window_t a, xcb_window_t b) {
    // With a mask of 0x1FFFFF, the ids 0x02400003 and 0x02400010 both leave the base 0x02400000
    // and belong to one client, while 0x02600001 leaves 0x02600000 and belongs to another.
    const std::uint32_t mask = xcb_get_setup(c)->resource_id_mask;
    return (a & ~mask) == (b & ~mask);
}

}  // namespace

// Lists the primary monitor first, because root() takes the first one's corner as the origin of
// its coordinates. A null reply gives an empty list, for which root() puts in the whole screen.
std::vector<Monitor> monitorsOf(const xcb_randr_get_monitors_reply_t* reply) {
    std::vector<Monitor> list;
    if (!reply) return list;
    std::vector<std::pair<bool, Monitor>> found;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        // The name in the reply is an atom. Its number goes into the id as it is, which saves a
        // request for its text.
        found.push_back({m->primary != 0, Monitor{"monitor-" + std::to_string(m->name),
                                                  support::Rect(m->x, m->y, m->width, m->height)}});
    }
    // Stable, so the others keep the server's order behind the primary; without a primary the
    // server's first monitor leads.
    std::stable_partition(found.begin(), found.end(), [](const auto& m) { return m.first; });
    for (auto& m : found) list.push_back(std::move(m.second));
    return list;
}

// Sets up in a fixed order: connect, atoms, extension versions, event selection, first look at the
// window manager, and the event thread last. Gives null when the display cannot be reached, the
// screen does not exist, the EWMH atoms cannot be had or the watch is not ready.
std::shared_ptr<Connection> Connection::open(const char* display, std::string* refusal) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        // xcb_connect hands back an object even when it fails, and that object still has to be
        // disconnected to be freed.
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    std::shared_ptr<Connection> connection(new Connection());
    // From here on the destructor owns c, so the early returns below disconnect it by dropping the
    // pointer.
    connection->c_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen the display string chose, such as the 1 of a display like :0.1; rem
    // falls to 0 when the server has no such screen.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return nullptr;
    connection->rootWindow_ = it.data->root;
    connection->screenWidth_ = it.data->width_in_pixels;
    connection->screenHeight_ = it.data->height_in_pixels;
    connection->screenNumber_ = screenNumber;

    // The atom requests all go out before the first reply is awaited, so they share a round trip
    // instead of costing one each. The numbers are the names' lengths without a terminator: 15 for
    // WM_CHANGE_STATE. A wrong one would intern another name.
    xcb_intern_atom_cookie_t* atoms = xcb_ewmh_init_atoms(c, &connection->ewmh_);
    auto changeState = xcb_intern_atom(c, 0, 15, "WM_CHANGE_STATE");
    auto protocols = xcb_intern_atom(c, 0, 12, "WM_PROTOCOLS");
    auto deleteWindow = xcb_intern_atom(c, 0, 16, "WM_DELETE_WINDOW");
    auto gtkFrameExtents = xcb_intern_atom(c, 0, 18, "_GTK_FRAME_EXTENTS");
    auto manager = xcb_intern_atom(c, 0, 7, "MANAGER");
    // The selection by which ICCCM has a window manager claim its screen: WM_S0 on screen 0.
    // absorb compares the MANAGER message with it.
    const std::string selection = "WM_S" + std::to_string(screenNumber);
    auto wmSelection = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(selection.size()), selection.c_str());
    if (!xcb_ewmh_init_atoms_replies(&connection->ewmh_, atoms, nullptr)) return nullptr;
    // The destructor goes by this flag, since only an ewmh_ that was filled may be wiped.
    connection->ewmhReady_ = true;
    // A failed reply leaves the member as it was and does not fail the opening; iconify and close
    // check the atoms they need before use.
    if (auto reply = own(xcb_intern_atom_reply(c, changeState, nullptr))) connection->wmChangeState_ = reply->atom;
    if (auto reply = own(xcb_intern_atom_reply(c, protocols, nullptr))) connection->wmProtocols_ = reply->atom;
    if (auto reply = own(xcb_intern_atom_reply(c, deleteWindow, nullptr))) connection->wmDeleteWindow_ = reply->atom;
    if (auto reply = own(xcb_intern_atom_reply(c, gtkFrameExtents, nullptr))) connection->gtkFrameExtents_ = reply->atom;
    if (auto reply = own(xcb_intern_atom_reply(c, manager, nullptr))) connection->manager_ = reply->atom;
    if (auto reply = own(xcb_intern_atom_reply(c, wmSelection, nullptr))) connection->wmSelection_ = reply->atom;
    // RandR 1.5 has the monitors; X-Resource 1.2 the pids of clients.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    std::optional<xcb_randr_query_version_cookie_t> randrVersion;
    std::optional<xcb_res_query_version_cookie_t> resVersion;
    // Sent only when the server has the extension: xcb shuts the whole connection down on a
    // request of an extension that is absent.
    if (randr && randr->present) randrVersion = xcb_randr_query_version(c, 1, 5);
    if (res && res->present) resVersion = xcb_res_query_version(c, 1, 2);
    // Compared by major number first: 1.5 and 2.0 pass, 1.4 does not, and a version query that
    // fails leaves the flag as it was.
    if (randrVersion)
        if (auto v = own(xcb_randr_query_version_reply(c, *randrVersion, nullptr)))
            connection->hasRandr_ = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5);
    if (resVersion)
        if (auto v = own(xcb_res_query_version_reply(c, *resVersion, nullptr)))
            connection->hasRes_ = v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2);

    // Changes of the active window and the work area come as property events of the root, those of
    // the monitors as RandR's; a window manager that takes the screen tells so to the root's structure
    // (ICCCM's MANAGER message).
    // Other clients' key grabs are followed from before anything is read: a window manager may make its
    // first ones before it names itself.
    connection->keyGrabs_ = std::make_unique<KeyGrabRecorder>(
        display, [raw = connection.get()](std::uint32_t clientBase) { raw->keyGrabSeen(clientBase); });
    {
        // The recorder made above may already be reporting from a thread of its own, hence the
        // lock although open has not returned yet.
        std::lock_guard lock(connection->wmMutex_);
        connection->wmWatch_ = std::make_unique<WindowManagerWatch>(Steady::now(), connection->keyGrabs_->recording());
    }
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, connection->rootWindow_, XCB_CW_EVENT_MASK, &mask);
    // An input-only window has no pixels, and this one lies at (-100, -100), outside the screen.
    // It selects its own structure events, through which absorb learns that a window manager
    // passed a configure request on.
    connection->probe_ = xcb_generate_id(c);
    const std::uint32_t probeEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, connection->probe_, connection->rootWindow_, -100, -100, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &probeEvents);
    if (connection->hasRandr_) {
        // An extension's events are numbered from a base the server assigns at run time. absorb
        // adds RandR's own event numbers to it.
        connection->randrEvents_ = randr->first_event;
        xcb_randr_select_input(c, connection->rootWindow_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    // Read once the root's changes are asked for, so that a window manager starting meanwhile is seen.
    connection->readWindowManager();
    connection->awaitOpeningAnswer();
    {
        std::lock_guard lock(connection->wmMutex_);
        if (refusal) *refusal = connection->wmWatch_->refusal();
        // The opener says what it found; the handler hears of what changes from now on.
        connection->told_ = Told{connection->wmWatch_->answers(), connection->wmWatch_->keysAllowed(Steady::now()),
                                 connection->wmWatch_->answers() ? connection->wmWatch_->window() : 0};
        connection->wmWatch_->takeNotices(Steady::now());
    }
    // The window serverTime writes to: the property event of each write carries the server's time.
    // It selects property changes for that reason.
    connection->clock_ = xcb_generate_id(c);
    // The values go in ascending order of their mask bits, override-redirect before the event
    // mask; xcb pairs them by position alone.
    const std::uint32_t clockValues[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, connection->clock_, connection->rootWindow_, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, clockValues);
    xcb_flush(c);
    if (!connection->watch_.ready()) return nullptr;
    // Started last, after the setup it works with. It gets a raw pointer because a shared one
    // would keep the connection alive for ever; the destructor joins the thread before anything it
    // uses goes.
    connection->events_ = std::thread([raw = connection.get()] {
        ::pthread_setname_np(::pthread_self(), "x11-windows");
        raw->eventLoop();
    });
    return connection;
}

// The order counts: the recorder's thread and the event thread both use this object, so they end
// before ewmh_ and c_ are released. It also runs for a connection that open gave up halfway, hence
// the tests before each step.
Connection::~Connection() {
    // Its thread tells this connection of key grabs.
    keyGrabs_.reset();
    // Set before wake(): the loop tests it after leaving its sleep, and with the order reversed it
    // could find it false and go back to sleep while join waits.
    stopping_ = true;
    waits_.stop();
    // Not joinable when open returned before it started the thread.
    if (events_.joinable()) {
        watch_.wake();
        events_.join();
    }
    if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
    if (c_) xcb_disconnect(c_);
}

// Once an xcb connection has an error it keeps it, so false is final. Methods test this first and
// return an empty answer rather than send requests that would go nowhere.
bool Connection::alive() const { return c_ && !xcb_connection_has_error(c_); }

// One pass drains the events, calls followWindowManager, deals with a change of the active window,
// and sleeps only if none of these found anything to do. It ends on stopping_ or when the
// connection breaks.
void Connection::eventLoop() {
    const int fd = xcb_get_file_descriptor(c_);
    // The active window as the thread starts.
    activeChanged_ = true;
    while (!stopping_) {
        bool any = false;
        {
            std::lock_guard lock(eventsMutex_);
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                absorb(event);
                any = true;
            }
        }
        if (followWindowManager()) any = true;
        // exchange clears the flag before the read, so a change that comes during the read sets it
        // again and gets a pass of its own.
        if (activeChanged_.exchange(false)) {
            if (windowManagerAnswers()) noteActiveWindow();
            std::function<void()> handler;
            {
                // Copied out so that the handler runs without mutex_: it may read windows, and
                // recall and remember take that same lock.
                std::lock_guard lock(mutex_);
                handler = activeHandler_;
            }
            if (handler) handler();
            any = true;  // its reads may have queued events
        }
        if (xcb_connection_has_error(c_)) return;
        if (any) continue;
        // Replies awaited on other threads may pull events into the queue without the socket waking
        // us: every read takes them in when it ends, and wakes us through the pipe when there is work
        // here. So the wait lasts until the watch has something to do.
        std::optional<Steady::time_point> wake;
        {
            std::lock_guard lock(wmMutex_);
            wake = wmWatch_->nextWake(Steady::now());
        }
        watch_.sleepUntil(fd, wake);
    }
}

// Notes the active window in the history and prunes the history to managed windows. The two lists
// are simply joined, duplicates and all, since keepOnly makes a set of them.
void Connection::noteActiveWindow() {
    Settled settled{*this};
    xcb_ewmh_connection_t& e = ewmh_;
    std::optional<xcb_get_property_cookie_t> stacking;
    // 1u << 16 limits a list to 65,536 words, one word per window.
    if (supports().stacking) stacking = ask(c_, rootWindow_, e._NET_CLIENT_LIST_STACKING, 1u << 16);
    auto clients = ask(c_, rootWindow_, e._NET_CLIENT_LIST, 1u << 16);
    auto active = ask(c_, rootWindow_, e._NET_ACTIVE_WINDOW);
    std::vector<xcb_window_t> managed;
    if (stacking) {
        const Property stackingList = await(c_, *stacking);
        for (auto w : stackingList.words()) managed.push_back(w);
    }
    const Property clientList = await(c_, clients);
    for (auto w : clientList.words()) managed.push_back(w);
    // The number of the request decides, not the moment of this call: if another thread has
    // already noted a later request, this result is ignored. No active window counts as 0, which
    // the history remembers but does not list.
    history_.noteActive(firstWord(await(c_, active)).value_or(0), active.sequence);
    // A failed read looks like an empty list, and taking it for one would forget the whole
    // history.
    if (clientList.reply) history_.keepOnly(managed);
}

// Applies one event and frees it, so the caller gives up ownership. Both callers hold
// eventsMutex_. It runs on the event thread or on whichever thread is reading, so it sends no
// requests: it counts, sets flags and wakes the event thread for the rest.
void Connection::absorb(xcb_generic_event_t* event) {
    // The top bit marks an event that a client sent with SendEvent, as window managers do with
    // configure events. Cleared, both kinds compare equal.
    const std::uint8_t type = event->response_type & 0x7F;
    // Whatever a wait may be waiting for: only followed windows select their structure events here.
    if (type == XCB_PROPERTY_NOTIFY || type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY ||
        type == XCB_UNMAP_NOTIFY || type == XCB_REPARENT_NOTIFY || type == XCB_DESTROY_NOTIFY)
        waits_.changed();
    // The count makes origin() read the root again at its next call instead of answering from its
    // cache.
    if (randrEvents_ && (type == randrEvents_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvents_ + XCB_RANDR_NOTIFY))
        ++layoutChanges_;
    // Structure events come of the windows that tell of window managers (their check windows, their
    // selections' windows, and the probe) and of followed ones. A window manager's window destroyed is its
    // end, whatever window its successor names itself by: the same id, when it restarts in its client slot.
    auto rereadWindowManager = [&] {
        // Only the event that turns the flag on wakes the thread; those that follow before the
        // flag is taken need no wake of their own.
        if (!wmChanged_.exchange(true)) watch_.wake();
    };
    if (type == XCB_DESTROY_NOTIFY) {
        {
            std::lock_guard lock(wmMutex_);
            wmWatch_->destroyed(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window, Steady::now());
        }
        rereadWindowManager();
    }
    if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        // The window manager passed the probe on: it runs its event loop. The event thread tells of it.
        if (configure->window == probe_) {
            {
                std::lock_guard lock(wmMutex_);
                wmWatch_->probeConfigured(configure->x, Steady::now());
            }
            // A wake is enough, since the loop calls followWindowManager on each pass. With
            // wmChanged_ already set, rereadWindowManager has sent that wake.
            if (!wmChanged_.load()) watch_.wake();
        }
    }
    if (type == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        // Data words 0 to 2 of a MANAGER message hold the time, the selection and its new owner.
        // Claims of other selections, such as a system tray's, arrive in the same form and are
        // passed over by the test of word 1.
        if (message->type == manager_ && message->format == 32 && message->data.data32[1] == wmSelection_) {
            // Another window manager takes the screen: the one there was goes. (The one there was may take it
            // again itself.)
            const xcb_window_t owner = message->data.data32[2];
            {
                std::lock_guard lock(wmMutex_);
                const xcb_window_t current = wmWatch_->window();
                if (current && owner && !sameClient(c_, current, owner)) wmWatch_->takingOver(owner, Steady::now());
            }
            rereadWindowManager();
        }
    }
    if (type == XCB_PROPERTY_NOTIFY) {
        auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (property->window == clock_) {
            // serverTime reads this after the round trip that brought the event in.
            serverTime_ = property->time;
        } else if (property->window == rootWindow_) {
            const xcb_atom_t atom = property->atom;
            // Either one changes the work area root() reports, since it picks the entry of the
            // current desktop.
            if (atom == ewmh_._NET_WORKAREA || atom == ewmh_._NET_CURRENT_DESKTOP) ++layoutChanges_;
            // While none answers (one that has come but redirects nothing yet, one that lacks what the tools
            // need, one without EWMH), the root is read again at each of its changes.
            bool unsettled = false;
            {
                std::lock_guard lock(wmMutex_);
                const auto state = wmWatch_->state();
                unsettled = state != WindowManagerWatch::State::started && state != WindowManagerWatch::State::probing;
            }
            if (atom == ewmh_._NET_SUPPORTING_WM_CHECK || atom == ewmh_._NET_SUPPORTED || unsettled) rereadWindowManager();
            // As with wmChanged_, only the first change wakes the thread; the loop clears the flag
            // when it takes it up.
            if (atom == ewmh_._NET_ACTIVE_WINDOW && !activeChanged_.exchange(true)) watch_.wake();
        } else {
            // The kept value is dropped rather than updated here, and the next windows() that
            // wants it asks again.
            forget(property->window, property->atom);
        }
    }
    // xcb allocates each event with malloc and leaves it to the receiver to free.
    std::free(event);
}

// Selects structure events on a window and on its frame for as long as some Following of that
// window lives. The count per window lets several waits share one selection: the first sets it,
// the last destructor undoes it.
Connection::Following::Following(Connection& connection, xcb_window_t window) : connection_(connection), window_(window) {
    // Held while the selection changes: a window left by one wait and followed by another gets its events.
    std::lock_guard lock(connection_.followMutex_);
    // The count rises before the connection is tested, so that the destructor finds one to take
    // back even if the connection was already dead.
    if (connection_.followed_[window].count++ > 0 || !connection_.alive()) return;
    Settled settled{connection_};
    xcb_connection_t* c = connection_.c_;
    // The frame moves; the client is resized and told of the frame's moves.
    xcb_window_t frame = 0;
    // Climbs until the parent is the root. For a client in a frame, the first step finds the frame
    // as its parent and the second finds the root above the frame, which ends the search. A window
    // without a frame ends as its own frame, and a failed query leaves 0, so that the window alone
    // is followed.
    for (xcb_window_t at = window; !frame;) {
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, at), nullptr));
        if (!tree) break;
        if (tree->parent == tree->root || tree->parent == XCB_NONE) frame = at;
        at = tree->parent;
    }
    // This replaces the whole mask this client has on the window. Leaving out property changes
    // would cut known_ off from the events that keep it current.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
    if (frame && frame != window) xcb_change_window_attributes(c, frame, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    connection_.followed_[window].frame = frame;
}

Connection::Following::~Following() {
    std::lock_guard lock(connection_.followMutex_);
    auto it = connection_.followed_.find(window_);
    // Anyone but the last just counts down; the entry and the masks stay for the waits that
    // remain.
    if (it == connection_.followed_.end() || --it->second.count > 0) return;
    const xcb_window_t frame = it->second.frame;
    connection_.followed_.erase(it);
    // The entry is gone by now, so a dead connection leaves no count behind; only the masks are
    // skipped.
    if (!connection_.alive()) return;
    Settled settled{connection_};
    // Back to what every managed window has here: its property changes.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_.c_, window_, XCB_CW_EVENT_MASK, &mask);
    if (frame && frame != window_) xcb_change_window_attributes(connection_.c_, frame, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_.c_);
}

// Learns of another client's grab by asking for one that is meant to be refused and looking at the
// reason. It answers false also when it cannot tell: without a connection, a server time or a
// reply.
bool Connection::pointerGrabbedElsewhere() {
    const xcb_timestamp_t now = serverTime();
    if (!alive() || now == XCB_CURRENT_TIME) return false;
    Settled settled{*this};
    // A time later than the server's: refused as such unless another client holds the grab, which is told
    // first.
    const xcb_timestamp_t ahead = now + (1u << 30);
    // 1u << 30 milliseconds is about 12.4 days. That is less than half the 32-bit range of X time,
    // some 24.8 days, so the server takes it as later than now even where the sum wraps.
    auto reply = own(xcb_grab_pointer_reply(
        c_, xcb_grab_pointer(c_, 0, rootWindow_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, ahead),
        nullptr));
    if (!reply) return false;
    // Should the grab be granted all the same, it is released at once, or this client would keep
    // the pointer from every other.
    if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
        xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        return false;
    }
    // Frozen also speaks of another client: its grab holds the pointer's events back.
    return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED || reply->status == XCB_GRAB_STATUS_FROZEN;
}

// Looks only at what xcb has already read from the socket. After a reply has arrived, the events
// the server sent ahead of it are in that queue, so this brings the cache up to the moment of the
// reply.
void Connection::takeQueuedEvents() {
    // Also waits for an event the event thread has taken but not yet absorbed.
    std::lock_guard lock(eventsMutex_);
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c_)) absorb(event);
}

// Replaces the earlier handler. The loop calls a copy, so the old one may still be running when
// this returns, and what it uses has to last until then.
void Connection::onActiveWindowChange(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    activeHandler_ = std::move(handler);
}

// The visible frame: the client grown by the extents and shrunk by the shadow it draws itself,
// then counted from origin. A client at (100, 130) of 800 x 600 with extents left 2, right 2, top
// 30, bottom 2 gives (98, 100) and 804 x 632. With no extents and a shadow of 10 on each side it
// gives (110, 140) and 780 x 580.
support::Rect frameAround(support::Point client, support::Size clientSize, const FrameExtents& x,
                          const FrameExtents& shadow, support::Point origin) {
    // Converted to double before subtracting: a shadow larger than the extents has to come out
    // negative, where unsigned numbers would wrap.
    const double left = double(x.left) - shadow.left, right = double(x.right) - shadow.right;
    const double top = double(x.top) - shadow.top, bottom = double(x.bottom) - shadow.bottom;
    return shifted(support::Rect(client.x - left, client.y - top, clientSize.width + left + right,
                                 clientSize.height + top + bottom),
                   origin);
}

// How far the frame reaches beyond the client on each side, in whole pixels. Where the client
// sticks out the side counts as 0, since a negative value cannot be held in the unsigned fields.
FrameExtents extentsWithin(const support::Rect& frame, const support::Rect& client) {
    auto side = [](double d) { return static_cast<std::uint32_t>(std::max(0.0, std::round(d))); };
    FrameExtents x;
    x.left = side(client.minX() - frame.minX());
    x.right = side(frame.maxX() - client.maxX());
    x.top = side(client.minY() - frame.minY());
    x.bottom = side(frame.maxY() - client.maxY());
    return x;
}

// Where the window has to go for its visible part to begin at origin: with a shadow of left 10 and
// top 8, a visible corner at (100, 100) needs the window at (90, 92).
support::Point outerOrigin(support::Point origin, const FrameExtents& shadow) {
    return {origin.x - shadow.left, origin.y - shadow.top};
}

// frameAround solved for the client: 804 x 632 with extents 2, 2, 30, 2 and no shadow gives back
// 800 x 600. A small size can come out at zero or less; moveResize and configure then send 1.
support::Size clientSizeFor(support::Size size, const FrameExtents& x, const FrameExtents& shadow) {
    return {size.width - x.left - x.right + shadow.left + shadow.right,
            size.height - x.top - x.bottom + shadow.top + shadow.bottom};
}

// The first monitor's corner in root coordinates, kept together with the layout count it was read
// under. While that count stands, no request is made.
support::Point Connection::origin() {
    // Counted before the read: a change during it makes the next call read again.
    const std::uint64_t changes = layoutChanges();
    {
        std::lock_guard lock(originMutex_);
        if (origin_ && origin_->first == changes) return origin_->second;
    }
    const RootState state = root();
    std::lock_guard lock(originMutex_);
    // A failed read is handed back but not kept, so the next call tries again. The lock is not
    // held during root(), so two threads may both read; each stores its result with the count it
    // started from.
    if (state.ok) origin_ = {changes, state.origin};
    return state.origin;
}

// The clients in their own order, followed by the windows that only the stacking list names. Both
// belong, because snapshot reads the stacking list's windows and root() keeps cached properties
// for just these.
std::vector<xcb_window_t> RootState::managed() const {
    std::vector<xcb_window_t> all = clients;
    const std::unordered_set<xcb_window_t> inClients(clients.begin(), clients.end());
    for (xcb_window_t w : stacking)
        if (!inClients.count(w)) all.push_back(w);
    return all;
}

// Reads the lists, the active window, the desktops, the work area and the monitors with the
// property requests sent together. Rectangles come back counted from state.origin. Callers test
// state.ok, because a failed read otherwise looks like a root without windows.
RootState Connection::root() {
    RootState state;
    if (!alive()) return state;
    Settled settled{*this};
    xcb_ewmh_connection_t& e = ewmh_;
    // Without a stacking list (xfwm4 sets none before its first restack), the client list in the order
    // the windows were mapped stands in: the latest in front. Without desktops, everything is on the
    // one desktop (a value another window manager left on the root is not read).
    std::optional<xcb_get_property_cookie_t> stacking;
    if (supports().stacking) stacking = ask(c_, rootWindow_, e._NET_CLIENT_LIST_STACKING, 1u << 16);
    auto clients = ask(c_, rootWindow_, e._NET_CLIENT_LIST, 1u << 16);
    auto active = ask(c_, rootWindow_, e._NET_ACTIVE_WINDOW);
    std::optional<xcb_get_property_cookie_t> current, count;
    if (supports().desktops) {
        current = ask(c_, rootWindow_, e._NET_CURRENT_DESKTOP);
        count = ask(c_, rootWindow_, e._NET_NUMBER_OF_DESKTOPS);
    }
    auto workArea = ask(c_, rootWindow_, e._NET_WORKAREA);
    std::optional<xcb_randr_get_monitors_cookie_t> monitors;
    // The 1 asks for active monitors only.
    if (hasRandr_) monitors = xcb_randr_get_monitors(c_, rootWindow_, 1);

    const Property stackingList = stacking ? await(c_, *stacking) : Property{};
    const Property clientList = await(c_, clients);
    for (auto w : clientList.words()) state.clients.push_back(w);
    // A property that is there but empty counts as a known, empty stacking; only an absent one
    // makes the client list stand in.
    state.stackingKnown = stackingList.type() != XCB_ATOM_NONE;
    for (auto w : state.stackingKnown ? stackingList.words() : clientList.words()) state.stacking.push_back(w);
    // EWMH lists windows from bottom to top, and the state keeps the front one first. The client
    // list is oldest first, so the same turn puts the newest in front.
    std::reverse(state.stacking.begin(), state.stacking.end());
    // Without a reply nothing is forgotten: an empty list from a failed read would wipe the cache
    // and the placement numbers of windows that are still there.
    if (clientList.reply) {
        // Only windows that are still managed keep what is known of them.
        const std::vector<xcb_window_t> listed = state.managed();
        const std::unordered_set<xcb_window_t> managed(listed.begin(), listed.end());
        {
            std::lock_guard lock(mutex_);
            std::erase_if(known_, [&](const auto& entry) { return !managed.count(entry.first); });
        }
        waits_.keepOnly(managed);
    }
    state.active = firstWord(await(c_, active)).value_or(0);
    if (windowManagerAnswers()) history_.noteActive(state.active, active.sequence);
    if (current) state.currentDesktop = firstWord(await(c_, *current)).value_or(0);
    // At least one, also when the property is missing or holds 0.
    if (count) state.desktops = std::max<std::uint32_t>(1, firstWord(await(c_, *count)).value_or(1));
    const Property area = await(c_, workArea);

    if (monitors) state.monitors = monitorsOf(own(xcb_randr_get_monitors_reply(c_, *monitors, nullptr)).get());
    // Without RandR or with an empty answer the screen, at its size when the connection opened,
    // serves as the one monitor. front() below relies on there being one.
    if (state.monitors.empty())
        state.monitors.push_back(Monitor{"screen", support::Rect(0, 0, screenWidth_, screenHeight_)});
    // This corner becomes (0, 0). With the first monitor at x 1920 and another at 0 to its left,
    // the other comes out at x -1920, so negative places are ordinary.
    state.origin = state.monitors.front().frame.origin;
    for (Monitor& m : state.monitors) m.frame = shifted(m.frame, state.origin);

    const auto areas = area.words();
    // Each desktop has four words: those of desktop 2 are at 8 to 11. When the list is too short
    // for the current desktop, workArea is left as it was.
    const std::size_t at = std::size_t(state.currentDesktop) * 4;
    if (areas.size() >= at + 4)
        state.workArea = shifted(support::Rect(static_cast<std::int32_t>(areas[at]), static_cast<std::int32_t>(areas[at + 1]),
                                               areas[at + 2], areas[at + 3]),
                                 state.origin);
    // Every change made before these replies has its event queued by now: what is kept of each window
    // is as fresh as this read.
    takeQueuedEvents();
    // A window manager that went may leave its lists behind.
    if (!windowManagerAnswers()) {
        state.clients.clear();
        state.stacking.clear();
        state.active = 0;
    }
    // Tested last, so that a connection lost halfway marks the whole state as failed.
    state.ok = alive();
    return state;
}

// The strips docks reserve along the screen's edges, counted from root.origin. It takes at least
// one window with the partial form to give a list: with plain struts alone, which name no span
// along the edge, the answer is nothing. An empty list is therefore not returned for a screen
// without docks.
std::optional<std::vector<Strut>> Connection::struts(const RootState& root) {
    if (!alive() || !root.ok) return std::nullopt;
    Settled settled{*this};
    xcb_ewmh_connection_t& e = ewmh_;
    // The X screen's size as it is now: RandR may have changed it since the connection opened.
    const auto size = xcb_get_geometry(c_, rootWindow_);
    std::vector<xcb_window_t> docks = root.clients;
    // Marks where the clients end: entries from this index on came from the tree and get their
    // property changes selected below.
    const std::size_t listed = docks.size();
    for (xcb_window_t w : unlistedShownWindows(root)) docks.push_back(w);
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> asked;
    asked.reserve(docks.size());
    for (xcb_window_t w : docks)
        asked.emplace_back(ask(c_, w, e._NET_WM_STRUT_PARTIAL, 12), ask(c_, w, e._NET_WM_STRUT, 4));
    const auto geometry = own(xcb_get_geometry_reply(c_, size, nullptr));
    const double width = geometry ? geometry->width : screenWidth_, height = geometry ? geometry->height : screenHeight_;
    bool partial = false;
    std::vector<Strut> reserved;
    for (std::size_t k = 0; k < asked.size(); ++k) {
        const Property p = await(c_, asked[k].first), plain = await(c_, asked[k].second);
        // Both properties begin with left, right, top and bottom. The partial one goes on with a
        // start and an end for each in the same order, so v[4] and v[5] bound the left strip and
        // v[10] and v[11] the bottom one.
        std::array<double, 12> v{};
        if (p.words().size() >= 12) {
            partial = true;
            for (std::size_t i = 0; i < 12; ++i) v[i] = p.words()[i];
        } else if (plain.words().size() >= 4) {
            // Across the whole edge.
            for (std::size_t i = 0; i < 4; ++i) v[i] = plain.words()[i];
            // The starts stay 0, and the ends are inclusive: on a screen 1080 high the span runs
            // from 0 to 1079, and 1079 - 0 + 1 below gives back 1080.
            v[5] = v[7] = height - 1;
            v[9] = v[11] = width - 1;
        } else {
            continue;
        }
        // A dock left unlisted: its strut's changes are heard of as a client's are.
        if (k >= listed) {
            const std::uint32_t propertyChanges = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(c_, docks[k], XCB_CW_EVENT_MASK, &propertyChanges);
        }
        // Each side's strut is measured from the X screen's edge, over the span from its start to its end.
        auto add = [&](Strut::Side side, double x, double y, double w, double h) {
            // A dock usually reserves one edge and leaves the others at 0; those strips are
            // dropped here, as is a span whose end lies before its start.
            if (w > 0 && h > 0) reserved.push_back(Strut{side, shifted(support::Rect(x, y, w, h), root.origin)});
        };
        add(Strut::Side::left, 0, v[4], v[0], v[5] - v[4] + 1);
        // On a screen 1920 wide, a right strut of 40 becomes a strip at x 1880, 40 wide.
        add(Strut::Side::right, width - v[1], v[6], v[1], v[7] - v[6] + 1);
        add(Strut::Side::top, v[8], 0, v[9] - v[8] + 1, v[2]);
        add(Strut::Side::bottom, v[10], height - v[3], v[11] - v[10] + 1, v[3]);
    }
    xcb_flush(c_);
    if (!partial) return std::nullopt;
    return reserved;
}

// Searches two levels below the root, parents ahead of their children in the result. Each level
// takes one batch of tree queries and one of attributes, however many windows it holds.
std::vector<xcb_window_t> Connection::unlistedShownWindows(const RootState& root) {
    const std::unordered_set<xcb_window_t> listed(root.clients.begin(), root.clients.end());
    // The shown windows at the top of the tree, then theirs: a dock the window manager left unlisted sits in
    // a frame of its own (i3's bar) or none.
    std::vector<xcb_window_t> found;
    std::vector<xcb_window_t> level{rootWindow_};
    for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> trees;
        for (xcb_window_t w : level) trees.push_back(xcb_query_tree(c_, w));
        std::vector<xcb_window_t> children;
        for (auto& tree : trees)
            if (auto reply = own(xcb_query_tree_reply(c_, tree, nullptr)))
                children.insert(children.end(), xcb_query_tree_children(reply.get()),
                                xcb_query_tree_children(reply.get()) + xcb_query_tree_children_length(reply.get()));
        // Dropped before the next step, so neither a client nor anything inside it is asked about.
        // A frame around a client is not in the list itself and stays.
        std::erase_if(children, [&](xcb_window_t w) { return listed.count(w) != 0; });
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        for (xcb_window_t w : children) attributes.push_back(xcb_get_window_attributes(c_, w));
        level.clear();
        for (std::size_t i = 0; i < children.size(); ++i) {
            auto a = own(xcb_get_window_attributes_reply(c_, attributes[i], nullptr));
            // Viewable means that the window and its ancestors are mapped. Hidden windows, and
            // ones destroyed since the tree was read, are left out together with what is below
            // them.
            if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            level.push_back(children[i]);
            found.push_back(children[i]);
        }
    }
    return found;
}

// Gives one state for each id, in the order of ids, filled from the cache where it can be. The
// steps are: take in events, ask for what is missing, read the replies and keep them, find frames
// in the tree where none are announced, and ask the older properties where the modern ones gave
// nothing. Only what `fields` names is read. A window that went away keeps its place in the result
// with exists false.
std::vector<WindowState> Connection::windows(std::span<const xcb_window_t> ids, unsigned fields,
                                             support::Point origin) {
    std::vector<WindowState> result(ids.size());
    if (!alive()) return result;
    // Done before the cache is consulted: a change already queued then drops the old value instead
    // of being hidden by it.
    takeQueuedEvents();
    Settled settled{*this};
    xcb_ewmh_connection_t& e = ewmh_;
    // The requests made for one window. A cookie may be awaited only if its request was sent, and
    // once, so each condition in the reply loop has to match the one that sent the request; change
    // them together.
    struct Cookies {
        std::optional<xcb_res_query_client_ids_cookie_t> clientIds;
        xcb_get_property_cookie_t pid{}, netName{}, name{}, wmClass{}, extents{}, shadow{}, type{}, state{}, desktop{}, transient{};
        bool askedPid = false, askedPidLater = false, askedName = false;
        xcb_get_geometry_cookie_t geometry{};
        xcb_translate_coordinates_cookie_t position{};
    };
    std::vector<Cookies> cookies(ids.size());
    // before is the cache as it stood when the requests went out, with its generation; learned
    // collects what the replies add and goes to remember.
    std::vector<Known> before(ids.size()), learned(ids.size());
    std::vector<std::optional<support::Rect>> clients(ids.size());  // in root coordinates
    const std::uint32_t propertyChanges = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Every request first, then the replies: one round trip for the whole list.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const xcb_window_t w = ids[i];
        Cookies& k = cookies[i];
        bool watchNow = false;
        before[i] = recall(w, watchNow);
        // Changes are asked for before anything is read, so none can fall between the two.
        if (watchNow) xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &propertyChanges);
        // Three sources in turn: the cache, the server's own knowledge through X-Resource, and the
        // _NET_WM_PID property. The last is merely what the client says of itself and is not put
        // in the cache.
        if (fields & field::pid) {
            if (before[i].pid)
                result[i].pid = before[i].pid;
            else if (hasRes_) {
                k.clientIds = askClientPid(c_, w);
            } else {
                k.pid = ask(c_, w, e._NET_WM_PID);
                k.askedPid = true;
            }
        }
        if ((fields & field::title) && !before[i].title) k.netName = ask(c_, w, e._NET_WM_NAME);
        if ((fields & field::className) && !before[i].className) k.wmClass = ask(c_, w, XCB_ATOM_WM_CLASS);
        if (fields & field::frame) {
            // The geometry's position is relative to the parent, which may be a frame, so the
            // place comes from translating the window's (0, 0) to the root. Both are asked at each
            // read, since known_ keeps no positions.
            k.geometry = xcb_get_geometry(c_, w);
            k.position = xcb_translate_coordinates(c_, w, rootWindow_, 0, 0);
            if (!before[i].extents) k.extents = ask(c_, w, e._NET_FRAME_EXTENTS);
            if (!before[i].shadow) k.shadow = ask(c_, w, gtkFrameExtents_);
        }
        if ((fields & field::type) && !before[i].type) k.type = ask(c_, w, e._NET_WM_WINDOW_TYPE);
        if ((fields & field::state) && !before[i].state && supports().state) k.state = ask(c_, w, e._NET_WM_STATE);
        if ((fields & field::desktop) && !before[i].desktop && supports().windowDesktop)
            k.desktop = ask(c_, w, e._NET_WM_DESKTOP);
        if ((fields & field::transient) && !before[i].transient) k.transient = ask(c_, w, XCB_ATOM_WM_TRANSIENT_FOR);
    }

    for (std::size_t i = 0; i < ids.size(); ++i) {
        WindowState& s = result[i];
        Cookies& k = cookies[i];
        s.id = ids[i];
        bool gone = false;
        // A window that no longer exists answers with an error, while a property that is not set
        // is an ordinary empty reply. So an error here counts as the window being gone.
        auto property = [&](xcb_get_property_cookie_t cookie) {
            Property p = await(c_, cookie);
            gone = gone || p.error;
            return p;
        };
        if ((fields & field::pid) && !s.pid) {
            if (k.clientIds) {
                s.pid = clientPid(c_, *k.clientIds);
                if (s.pid) learned[i].pid = s.pid;
            }
            if (k.askedPid) readPid(s, property(k.pid));
        }
        if ((fields & field::title) && before[i].title) {
            s.title = *before[i].title;
        } else if (fields & field::title) {
            const Property netName = property(k.netName);
            // Without the modern name the title stays unset and is not kept, which is what makes
            // the second step below ask for WM_NAME.
            if (netName.has(8)) s.title = utf8Text(netName.bytes());
            if (!netName.error && s.title) learned[i].title = s.title;
        }
        if ((fields & field::className) && before[i].className) {
            s.className = *before[i].className;
        } else if (fields & field::className) {
            const Property p = property(k.wmClass);
            if (auto decoded = wmClass(p.bytes())) s.className = decoded->className;
            if (!p.error) learned[i].className = s.className;
        }
        if (fields & field::frame) {
            // The error is what tells that the window is gone. xcb leaves it to the caller to
            // free, and freeing null does nothing.
            xcb_generic_error_t* error = nullptr;
            auto geometry = own(xcb_get_geometry_reply(c_, k.geometry, &error));
            if (error) gone = true;
            std::free(error);
            error = nullptr;
            auto position = own(xcb_translate_coordinates_reply(c_, k.position, &error));
            std::free(error);
            if (before[i].extents) {
                s.extents = *before[i].extents;
            } else {
                const Property extents = property(k.extents);
                // No property counts as extents of 0, and that is kept as well, so a window
                // without it is not asked again until the property changes.
                s.extents = frameExtents(extents.words()).value_or(FrameExtents{});
                if (!extents.error) learned[i].extents = s.extents;
            }
            if (before[i].shadow) {
                s.shadow = *before[i].shadow;
            } else {
                const Property shadow = property(k.shadow);
                s.shadow = frameExtents(shadow.words()).value_or(FrameExtents{});
                if (!shadow.error) learned[i].shadow = s.shadow;
            }
            // If either reply is missing the frame is not filled in and clients[i] stays empty, by
            // which frameByAncestors passes the window over.
            if (geometry && position) {
                s.border = geometry->border_width;
                clients[i] = support::Rect(position->dst_x, position->dst_y, geometry->width, geometry->height);
                s.frame = frameAround(clients[i]->origin, clients[i]->size, s.extents, s.shadow, origin);
            }
        }
        if ((fields & field::type) && before[i].type) {
            s.type = *before[i].type;
        } else if (fields & field::type) {
            const Property p = property(k.type);
            const std::pair<xcb_atom_t, WindowType> known[] = {
                {e._NET_WM_WINDOW_TYPE_NORMAL, WindowType::normal},
                {e._NET_WM_WINDOW_TYPE_DIALOG, WindowType::dialog},
                {e._NET_WM_WINDOW_TYPE_DESKTOP, WindowType::desktop},
                {e._NET_WM_WINDOW_TYPE_DOCK, WindowType::dock},
                {e._NET_WM_WINDOW_TYPE_TOOLBAR, WindowType::toolbar},
                {e._NET_WM_WINDOW_TYPE_MENU, WindowType::menu},
                {e._NET_WM_WINDOW_TYPE_UTILITY, WindowType::utility},
                {e._NET_WM_WINDOW_TYPE_SPLASH, WindowType::splash},
                {e._NET_WM_WINDOW_TYPE_DROPDOWN_MENU, WindowType::popup},
                {e._NET_WM_WINDOW_TYPE_POPUP_MENU, WindowType::popup},
                {e._NET_WM_WINDOW_TYPE_COMBO, WindowType::popup},
                {e._NET_WM_WINDOW_TYPE_DND, WindowType::popup},
                {e._NET_WM_WINDOW_TYPE_TOOLTIP, WindowType::tooltip},
                {e._NET_WM_WINDOW_TYPE_NOTIFICATION, WindowType::notification},
            };
            // The first entry this side knows decides; later ones are the client's fallbacks.
            for (std::uint32_t atom : p.words()) {
                auto it = std::find_if(std::begin(known), std::end(known), [&](const auto& k) { return k.first == atom; });
                if (it != std::end(known)) {
                    s.type = it->second;
                    break;
                }
            }
            // A list without any known type leaves s.type at its default, and that is kept as the
            // answer.
            if (!p.error) learned[i].type = s.type;
        }
        if ((fields & field::state) && before[i].state) {
            std::tie(s.hidden, s.maximized, s.fullscreen) = *before[i].state;
        } else if ((fields & field::state) && supports().state) {
            const Property p = property(k.state);
            for (std::uint32_t atom : p.words()) {
                // The hidden state counts only where supports().hidden holds. One maximized
                // direction is enough for s.maximized.
                if (atom == e._NET_WM_STATE_HIDDEN && supports().hidden) s.hidden = true;
                if (atom == e._NET_WM_STATE_MAXIMIZED_VERT || atom == e._NET_WM_STATE_MAXIMIZED_HORZ) s.maximized = true;
                if (atom == e._NET_WM_STATE_FULLSCREEN) s.fullscreen = true;
            }
            if (!p.error) learned[i].state = std::tuple{s.hidden, s.maximized, s.fullscreen};
        }
        if ((fields & field::desktop) && before[i].desktop) {
            s.desktop = *before[i].desktop;
        } else if ((fields & field::desktop) && supports().windowDesktop) {
            const Property p = property(k.desktop);
            s.desktop = firstWord(p);
            // EWMH's value for a window on all desktops, 0xFFFFFFFF, is passed on as it is.
            if (!p.error) learned[i].desktop = s.desktop;
        } else if (fields & field::desktop) {
            s.desktop = 0;  // the one desktop there is
        }
        if ((fields & field::transient) && before[i].transient) {
            s.transient = *before[i].transient;
        } else if (fields & field::transient) {
            const Property p = property(k.transient);
            // Any id but 0 counts, also the root's, which some clients name for a dialog that
            // belongs to their whole group.
            s.transient = firstWord(p).value_or(0) != 0;
            if (!p.error) learned[i].transient = s.transient;
        }
        // One failed property or geometry request is enough. What such a window answered before is
        // not kept either.
        s.exists = !gone && alive();
        if (s.exists) remember(s.id, learned[i], before[i].generation);
    }

    // A window manager that announces no frame extents (i3) draws its title bar and borders in the window it
    // reparented the client into: that window is the frame.
    if ((fields & field::frame) && !supports().frameExtents) frameByAncestors(result, clients, origin);

    // Second step, only for windows that lack the modern property: the client's own pid, and WM_NAME.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const WindowState& s = result[i];
        Cookies& k = cookies[i];
        if (!s.exists) continue;
        // With askedPid set the property has already been read above, and a second request would
        // bring the same answer.
        if ((fields & field::pid) && !s.pid && !k.askedPid) {
            k.pid = ask(c_, s.id, ewmh_._NET_WM_PID);
            k.askedPidLater = true;
        }
        if ((fields & field::title) && !s.title) {
            k.name = ask(c_, s.id, XCB_ATOM_WM_NAME);
            k.askedName = true;
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        WindowState& s = result[i];
        Cookies& k = cookies[i];
        if (!s.exists) continue;
        if (k.askedPidLater) readPid(s, await(c_, k.pid));
        if (k.askedName) {
            // UTF8_STRING is decoded as such and the rest as Latin-1, the encoding of ICCCM's
            // STRING. A name that is there but fails has(8) gives an empty title, while a missing
            // one leaves the title unset, to be asked for again at the next read.
            const Property name = await(c_, k.name);
            if (name.has(8))
                s.title = name.type() == utf8String() ? utf8Text(name.bytes()) : latin1Text(name.bytes());
            else if (!name.error && name.reply && name.reply->type != XCB_ATOM_NONE)
                s.title = std::string();
            // Kept like the modern title (a change of either property forgets it): a window without the
            // modern one would otherwise cost two more requests and a round trip at every read.
            if (!name.error && s.title) {
                // Holds the title alone: remember skips unset fields, so the rest of the entry
                // stays as it is. The generation is still the one from before the first request.
                Known title;
                title.title = s.title;
                remember(s.id, title, before[i].generation);
            }
        }
    }
    return result;
}

// Works out extents and frame from the window tree, for windows whose client rectangle is known.
// `clients` is indexed like `windows` and holds root coordinates, as the ancestors' places do;
// origin is taken off at the very end.
void Connection::frameByAncestors(std::vector<WindowState>& windows,
                                  const std::vector<std::optional<support::Rect>>& clients, support::Point origin) {
    // Up the tree to the ancestor just below the root, a level per round trip for all windows at once.
    struct Climb {
        std::size_t index;
        xcb_window_t at;
    };
    std::vector<Climb> climbing, framed;
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (windows[i].exists && clients[i]) climbing.push_back({i, windows[i].id});
    // Eight levels at most. A window nested deeper keeps the frame it already has.
    for (int depth = 0; depth < 8 && !climbing.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> asked;
        for (const Climb& c : climbing) asked.push_back(xcb_query_tree(c_, c.at));
        std::vector<Climb> higher;
        for (std::size_t k = 0; k < climbing.size(); ++k) {
            auto tree = own(xcb_query_tree_reply(c_, asked[k], nullptr));
            if (!tree) continue;
            WindowState& w = windows[climbing[k].index];
            // With a parent below the root the climb goes on. If the root is above something other
            // than the client, that something is the frame. If the root is above the client
            // itself, there is no frame window and its own border counts; without a border the
            // frame stays as computed before.
            if (tree->parent != tree->root && tree->parent != XCB_NONE) {
                higher.push_back({climbing[k].index, tree->parent});
            } else if (climbing[k].at != w.id) {
                framed.push_back(climbing[k]);
            } else if (w.border) {
                // Not reparented (bspwm): its own X border is the frame that shows around it.
                w.extents = FrameExtents{w.border, w.border, w.border, w.border};
                const support::Rect& client = *clients[climbing[k].index];
                w.frame = frameAround(client.origin, client.size, w.extents, w.shadow, origin);
            }
        }
        climbing = std::move(higher);
    }
    std::vector<std::pair<xcb_get_geometry_cookie_t, xcb_translate_coordinates_cookie_t>> asked;
    for (const Climb& f : framed)
        asked.emplace_back(xcb_get_geometry(c_, f.at), xcb_translate_coordinates(c_, f.at, rootWindow_, 0, 0));
    for (std::size_t k = 0; k < framed.size(); ++k) {
        auto geometry = own(xcb_get_geometry_reply(c_, asked[k].first, nullptr));
        auto position = own(xcb_translate_coordinates_reply(c_, asked[k].second, nullptr));
        if (!geometry || !position) continue;
        // Translating (0, 0) gives the corner inside the frame window's border, and its geometry
        // leaves the border out. With a border of 2, a window at x 100 and 500 wide covers 98 to
        // 602, so it becomes x 98 and width 504.
        const double border = geometry->border_width;
        const support::Rect frame(position->dst_x - border, position->dst_y - border, geometry->width + 2 * border,
                                  geometry->height + 2 * border);
        WindowState& w = windows[framed[k].index];
        const support::Rect& client = *clients[framed[k].index];
        // The frame is rebuilt from the extents rather than taken as measured, so that the two
        // agree after rounding and the client's shadow is left out here too.
        w.extents = extentsWithin(frame, client);
        w.frame = frameAround(client.origin, client.size, w.extents, w.shadow, origin);
    }
}

// Gives a copy of what is known, so the caller can use it without the lock. The first call for a
// window makes its entry and sets watchNow; the caller then has to select property changes,
// because later calls take that as done and the cache would not hear of changes.
Connection::Known Connection::recall(xcb_window_t window, bool& watchNow) {
    std::lock_guard lock(mutex_);
    Known& entry = known_[window];
    watchNow = !entry.watched;
    entry.watched = true;
    return entry;
}

// Merges the fields that are set into the entry. A window root() has dropped meanwhile is not
// entered again.
void Connection::remember(xcb_window_t window, const Known& learned, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(window);
    if (it == known_.end()) return;
    Known& entry = it->second;
    if (learned.pid) entry.pid = learned.pid;  // the X server's answer holds while the window exists
    // A property changed after the requests were sent, so the replies may be older than that
    // event. A read that began at generation 4 and finds 5 keeps none of them, since the number
    // does not say which property changed; they are read again next time.
    if (entry.generation != generation) return;
    if (learned.className) entry.className = learned.className;
    if (learned.type) entry.type = learned.type;
    if (learned.transient) entry.transient = learned.transient;
    if (learned.title) entry.title = learned.title;
    if (learned.extents) entry.extents = learned.extents;
    if (learned.shadow) entry.shadow = learned.shadow;
    if (learned.state) entry.state = learned.state;
    if (learned.desktop) entry.desktop = learned.desktop;
}

void Connection::forget(xcb_window_t window, xcb_atom_t atom) {
    // The work area may not tell of a dock's strut on one monitor, and a dock may be no client.
    if (atom == ewmh_._NET_WM_STRUT_PARTIAL || atom == ewmh_._NET_WM_STRUT) ++layoutChanges_;
    std::lock_guard lock(mutex_);
    auto it = known_.find(window);
    if (it == known_.end()) return;
    Known& entry = it->second;
    // Raised for any property, also one that is not kept here: a read under way then gives up its
    // results, which costs a repeat but never keeps a stale value.
    ++entry.generation;
    const xcb_ewmh_connection_t& e = ewmh_;
    if (atom == XCB_ATOM_WM_CLASS) entry.className.reset();
    if (atom == e._NET_WM_WINDOW_TYPE) entry.type.reset();
    if (atom == XCB_ATOM_WM_TRANSIENT_FOR) entry.transient.reset();
    if (atom == e._NET_WM_NAME || atom == XCB_ATOM_WM_NAME) entry.title.reset();
    if (atom == e._NET_FRAME_EXTENTS) entry.extents.reset();
    if (atom == gtkFrameExtents_) entry.shadow.reset();
    if (atom == e._NET_WM_STATE) entry.state.reset();
    if (atom == e._NET_WM_DESKTOP) entry.desktop.reset();
}

// The windows come front to back, counted from the same origin as the root state. They are read
// after the list, so a window closed in between is still present with exists false.
std::pair<RootState, std::vector<WindowState>> Connection::snapshot(unsigned fields) {
    RootState state = root();
    std::vector<WindowState> list = windows(state.stacking, fields, state.origin);
    return {std::move(state), std::move(list)};
}

// Not kept in known_: each call reads the whole property, up to iconWords.
std::optional<Image> Connection::icon(xcb_window_t window) {
    if (!alive()) return std::nullopt;
    Settled settled{*this};
    const Property p = await(c_, ask(c_, window, ewmh_._NET_WM_ICON, iconWords));
    return largestIcon(p.words());
}

xcb_atom_t Connection::utf8String() const { return ewmh_.UTF8_STRING; }

// Places the frame's corner, counted from origin as windows() reports it, and sizes the client
// without its frame. A part left out keeps its flag clear, and the window manager ignores the
// zeros sent for it. Nothing is awaited: the result shows later, as a configure event.
void Connection::moveResize(xcb_window_t window, std::optional<support::Point> frameOrigin,
                            std::optional<support::Size> clientSize, support::Point origin,
                            const FrameExtents& unannounced, std::uint16_t border) {
    if (!alive()) return;
    Settled settled{*this};
    if (!supports().moveResize) {
        configure(window, frameOrigin, clientSize, origin);
        return;
    }
    unsigned flags = 0;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    // Settles coordinates and gravity together. With announced extents the frame's corner goes out
    // under north-west gravity; without them the client's own corner goes out under static
    // gravity. Mixing the two would shift the window by its title bar.
    const bool clientPlace = !supports().frameExtents;
    if (frameOrigin) {
        flags |= XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y;
        // The client's place is its border's outer corner (ICCCM's static gravity), its extents measured from
        // inside its border.
        const double left = clientPlace ? double(unannounced.left) - border : 0;
        // With an unannounced top of 24 that includes a border of 2, and the origin at 0, a frame
        // wanted at y 100 asks for the client at 122.
        const double top = clientPlace ? double(unannounced.top) - border : 0;
        // A negative place, as on a monitor left of the first, goes out in two's complement: -10
        // becomes 0xFFFFFFF6, which the receiver reads as signed.
        x = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frameOrigin->x + left + origin.x)));
        y = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frameOrigin->y + top + origin.y)));
    }
    if (clientSize) {
        flags |= XCB_EWMH_MOVERESIZE_WINDOW_WIDTH | XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT;
        // X has no windows of width or height 0, so 1 is the least that is asked for.
        width = static_cast<std::uint32_t>(std::max(1L, std::lround(clientSize->width)));
        height = static_cast<std::uint32_t>(std::max(1L, std::lround(clientSize->height)));
    }
    xcb_ewmh_request_moveresize_window(&ewmh_, screenNumber_, window,
                                       clientPlace ? XCB_GRAVITY_STATIC : XCB_GRAVITY_NORTH_WEST,
                                       XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                       static_cast<xcb_ewmh_moveresize_window_opt_flags_t>(flags), x, y, width, height);
    xcb_flush(c_);
}

// The way for window managers without the move and resize message: an ordinary configure request,
// which they intercept. It has no field for a gravity, so the one in the window's hints applies
// and the coordinates are adapted to it.
void Connection::configure(xcb_window_t window, std::optional<support::Point> frameOrigin,
                           std::optional<support::Size> clientSize, support::Point origin) {
    std::uint16_t mask = 0;
    std::vector<std::uint32_t> values;
    if (frameOrigin) {
        auto extents = ask(c_, window, ewmh_._NET_FRAME_EXTENTS);
        auto hints = xcb_icccm_get_wm_normal_hints(c_, window);
        const FrameExtents x = frameExtents(await(c_, extents).words()).value_or(FrameExtents{});
        xcb_size_hints_t sizeHints{};
        // ICCCM's default for a window whose hints name no gravity, used as well when the hints
        // cannot be read.
        std::uint32_t gravity = XCB_GRAVITY_NORTH_WEST;
        if (xcb_icccm_get_wm_normal_hints_reply(c_, hints, &sizeHints, nullptr) &&
            (sizeHints.flags & XCB_ICCCM_SIZE_HINT_P_WIN_GRAVITY))
            gravity = sizeHints.win_gravity;
        const Offset offset = requestOffset(gravity, x);
        // xcb reads the values in ascending order of the mask's bits: x, y, width, height. With
        // the size alone given, the list begins with the width.
        mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
        values.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frameOrigin->x + origin.x + offset.x))));
        values.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frameOrigin->y + origin.y + offset.y))));
    }
    if (clientSize) {
        mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
        values.push_back(static_cast<std::uint32_t>(std::max(1L, std::lround(clientSize->width))));
        values.push_back(static_cast<std::uint32_t>(std::max(1L, std::lround(clientSize->height))));
    }
    if (!mask) return;
    xcb_configure_window(c_, window, mask, values.data());
    xcb_flush(c_);
}

void Connection::dropMaximized(xcb_window_t window) {
    if (!alive() || !supports().state) return;
    Settled settled{*this};
    // One state message carries at most two states: the two maximized directions fill this one,
    // and fullscreen takes a second.
    xcb_ewmh_request_change_wm_state(&ewmh_, screenNumber_, window, XCB_EWMH_WM_STATE_REMOVE,
                                     ewmh_._NET_WM_STATE_MAXIMIZED_VERT, ewmh_._NET_WM_STATE_MAXIMIZED_HORZ,
                                     XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    xcb_ewmh_request_change_wm_state(&ewmh_, screenNumber_, window, XCB_EWMH_WM_STATE_REMOVE,
                                     ewmh_._NET_WM_STATE_FULLSCREEN, 0, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    xcb_flush(c_);
}

// Makes the server stamp an event and reads the time from it, at the cost of a round trip.
// XCB_CURRENT_TIME, which is 0, stands for no time, and pointerGrabbedElsewhere tests for it.
xcb_timestamp_t Connection::serverTime() {
    if (!alive()) return XCB_CURRENT_TIME;
    {
        Settled settled{*this};
        // An empty append changes nothing but is told with the time; after the round trip its event is
        // in the queue, which the end of this scope takes in.
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, clock_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
        // Any request with a reply would do. The answer is thrown away; its arrival proves that
        // the event sent before it is here.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    return serverTime_;
}

// Sends one request for both directions and, unlike dropMaximized, leaves fullscreen alone.
void Connection::maximize(xcb_window_t window) {
    if (!alive() || !supports().state) return;
    Settled settled{*this};
    xcb_ewmh_request_change_wm_state(&ewmh_, screenNumber_, window, XCB_EWMH_WM_STATE_ADD,
                                     ewmh_._NET_WM_STATE_MAXIMIZED_VERT, ewmh_._NET_WM_STATE_MAXIMIZED_HORZ,
                                     XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    xcb_flush(c_);
}

void Connection::activate(xcb_window_t window) {
    if (!alive()) return;
    const xcb_timestamp_t now = serverTime();
    Settled settled{*this};
    // As a pager: a client's request without a fresh user timestamp would be refused. The time is the
    // server's: mutter takes 0 for a buggy client's and then leaves the window's desktop unshown.
    xcb_ewmh_request_change_active_window(&ewmh_, screenNumber_, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, now,
                                          XCB_NONE);
    xcb_flush(c_);
}

// ICCCM has this message sent to the root under both substructure masks, which is where a window
// manager listens; the window concerned is named inside it. Without the atom there is nothing to
// send.
void Connection::iconify(xcb_window_t window) {
    if (!alive() || !wmChangeState_) return;
    Settled settled{*this};
    // Clients cannot set the hidden state themselves; ICCCM's request to iconify is what window
    // managers honour.
    sendMessage(window, wmChangeState_, {XCB_ICCCM_WM_STATE_ICONIC, 0}, rootWindow_,
                XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    xcb_flush(c_);
}

// `window` is what the message speaks of and `destination` where it is sent: they differ in
// iconify and are the same in close. With an empty mask the server delivers it to the client that
// made the destination window. The three data words not given stay 0.
void Connection::sendMessage(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 2> data,
                             xcb_window_t destination, std::uint32_t mask) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    message.data.data32[0] = data[0];
    message.data.data32[1] = data[1];
    xcb_send_event(c_, 0, destination, mask, reinterpret_cast<const char*>(&message));
}

void Connection::raise(xcb_window_t window) {
    if (!alive()) return;
    Settled settled{*this};
    if (supports().restack) {
        xcb_ewmh_request_restack_window(&ewmh_, screenNumber_, window, XCB_NONE, XCB_STACK_MODE_ABOVE);
    } else {
        // Every window manager takes a client's request to restack its window.
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_flush(c_);
    // In front of its application's others from now on, also where the window manager does not restack.
    history_.noteForward(window);
}

void Connection::close(xcb_window_t window) {
    if (!alive()) return;
    // Both ways of closing carry a time, so it is fetched before they part.
    const xcb_timestamp_t now = serverTime();
    Settled settled{*this};
    if (supports().close) {
        xcb_ewmh_request_close_window(&ewmh_, screenNumber_, window, now, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    } else {
        // Asked of the client itself, when it takes the request; a window that does not is left open.
        xcb_icccm_get_wm_protocols_reply_t protocols;
        if (!wmProtocols_ || !wmDeleteWindow_ ||
            !xcb_icccm_get_wm_protocols_reply(c_, xcb_icccm_get_wm_protocols(c_, window, wmProtocols_), &protocols,
                                              nullptr))
            return;
        const bool takes = std::find(protocols.atoms, protocols.atoms + protocols.atoms_len, wmDeleteWindow_) !=
                           protocols.atoms + protocols.atoms_len;
        // Wiped only after the search, because protocols.atoms points into the reply this frees,
        // and before the return below, so that it is freed on both paths.
        xcb_icccm_get_wm_protocols_reply_wipe(&protocols);
        if (!takes) return;
        sendMessage(window, wmProtocols_, {wmDeleteWindow_, now}, window, XCB_EVENT_MASK_NO_EVENT);
    }
    xcb_flush(c_);
}

// A compositing manager owns the selection _NET_WM_CM_Sn of its screen by EWMH's rule, so an owner
// is the sign of one.
bool Connection::compositing() {
    if (!alive()) return false;
    Settled settled{*this};
    auto reply = own(xcb_get_selection_owner_reply(
        c_, xcb_get_selection_owner(c_, ewmh_._NET_WM_CM_Sn[screenNumber_]), nullptr));
    return reply && reply->owner != XCB_NONE;
}

std::optional<std::string> Connection::rootText(const std::string& property) {
    if (!alive()) return std::nullopt;
    Settled settled{*this};
    // The 1 asks for the atom only if it exists already. A name no client has interned gives NONE,
    // no property can bear it, and the server is not left with a new atom.
    auto atom = own(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(property.size()), property.c_str()), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
    // At most 4,096 words, or 16 KiB, are read; a longer text is cut there.
    const Property p = await(c_, ask(c_, rootWindow_, atom->atom, 1u << 12));
    if (!p.has(8)) return std::nullopt;
    return p.type() == utf8String() ? utf8Text(p.bytes()) : latin1Text(p.bytes());
}

// Writes the property directly, which EWMH leaves to the client until the window is mapped. After
// that the window manager owns the states and wants a message, as in maximize.
void Connection::skipTaskbarAndPager(xcb_window_t window) {
    if (!alive()) return;
    Settled settled{*this};
    const Property current = await(c_, xcb_get_property(c_, 0, window, ewmh_._NET_WM_STATE, XCB_ATOM_ATOM, 0, 64));
    // The states already set are copied, up to the 64 asked for, because the write below replaces
    // the whole list. A state that is there already is not added twice.
    std::vector<xcb_atom_t> states(current.words().begin(), current.words().end());
    for (xcb_atom_t state : {ewmh_._NET_WM_STATE_SKIP_TASKBAR, ewmh_._NET_WM_STATE_SKIP_PAGER})
        if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, ewmh_._NET_WM_STATE, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    // A round trip: the states are there before the window's own client maps it.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void Connection::shareRootColormap(xcb_window_t window) {
    if (!alive()) return;
    Settled settled{*this};
    const auto askRoot = xcb_get_window_attributes(c_, rootWindow_);
    const auto askWindow = xcb_get_window_attributes(c_, window);
    auto root = own(xcb_get_window_attributes_reply(c_, askRoot, nullptr));
    auto attributes = own(xcb_get_window_attributes_reply(c_, askWindow, nullptr));
    // A colormap belongs to one visual, and giving a window the colormap of another is an error in
    // X. A window that already shares the root's needs nothing.
    if (!root || !attributes || attributes->visual != root->visual || attributes->colormap == root->colormap) return;
    const std::uint32_t colormap = root->colormap;
    xcb_change_window_attributes(c_, window, XCB_CW_COLORMAP, &colormap);
    xcb_flush(c_);
}

// The corner of the window itself, not of its frame, counted from the first monitor as other
// coordinates here are.
std::optional<support::Point> Connection::windowOrigin(xcb_window_t window) {
    if (!alive()) return std::nullopt;
    const support::Point at = origin();
    Settled settled{*this};
    auto position = own(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, rootWindow_, 0, 0), nullptr));
    if (!position) return std::nullopt;
    return support::Point{position->dst_x - at.x, position->dst_y - at.y};
}

void Connection::showAsNotification(xcb_window_t window) {
    if (!alive()) return;
    Settled settled{*this};
    // In order of preference: a window manager that does not know the first type goes by the next
    // one it knows.
    const xcb_atom_t types[] = {ewmh_._NET_WM_WINDOW_TYPE_NOTIFICATION, ewmh_._NET_WM_WINDOW_TYPE_UTILITY};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, ewmh_._NET_WM_WINDOW_TYPE, XCB_ATOM_ATOM, 32, 2, types);
    // A round trip: the kind is there before the window's own client maps it.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void Connection::bell() {
    if (!alive()) return;
    Settled settled{*this};
    // 0 percent is the user's own base volume, not silence; positive values are louder and
    // negative ones softer.
    xcb_bell(c_, 0);
    xcb_flush(c_);
}

}  // namespace platform::x11
