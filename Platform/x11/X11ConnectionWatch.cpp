// The connection's side of the window-manager watch (linux/WindowManagerWatch.hpp): what it reads of the
// window manager for the watch, the probes it sends as the watch asks, and what it tells of the changes.
#include <poll.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "x11/X11Connection.hpp"
#include "x11/X11Replies.hpp"

namespace platform::x11 {

bool Connection::followWindowManager() {
    bool any = false;
    if (wmChanged_.exchange(false)) {
        readWindowManager();
        any = true;
    }
    // A window manager may leave a probe unanswered while it starts (openbox reads it into its queue
    // before its loop waits, and then waits for the next): asked again as the watch says.
    if (sendProbeIfDue()) any = true;
    tellWindowManagerChanges();
    return any;
}

void Connection::readWindowManager() {
    if (!alive()) return;
    Settled settled{*this};
    xcb_ewmh_connection_t& e = ewmh_;
    WindowManagerWatch::Reading reading;
    std::string name;
    Supports s;
    const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    auto exists = [&](xcb_window_t window) {
        return own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr)) != nullptr;
    };
    // Whether a client redirects the root's children: then a window manager runs, EWMH or not, and a
    // probe reaches it rather than the server.
    const auto askRoot = xcb_get_window_attributes(c_, rootWindow_);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> takeover;
    {
        std::lock_guard lock(wmMutex_);
        takeover = wmWatch_->takeover();
    }
    if (takeover) {
        // Their ends are told by their windows' destruction.
        xcb_change_window_attributes(c_, takeover->first, XCB_CW_EVENT_MASK, &structure);
        xcb_change_window_attributes(c_, takeover->second, XCB_CW_EVENT_MASK, &structure);
        reading.replacing = exists(takeover->first) && exists(takeover->second);
    }
    // A window manager names itself by a check window that names itself; without one, by owning the
    // screen's WM_S<n> selection. Its end is told by that window's destruction: a window manager that
    // crashed leaves the root's property behind.
    auto named = [&]() -> xcb_window_t {
        xcb_window_t check = 0, again = 0;
        if (xcb_ewmh_get_supporting_wm_check_reply(&e, xcb_ewmh_get_supporting_wm_check(&e, rootWindow_), &check,
                                                   nullptr) &&
            check != 0) {
            xcb_change_window_attributes(c_, check, XCB_CW_EVENT_MASK, &structure);
            if (xcb_ewmh_get_supporting_wm_check_reply(&e, xcb_ewmh_get_supporting_wm_check(&e, check), &again,
                                                       nullptr) &&
                again == check)
                return check;
        }
        // mutter or gnome-shell --replace: the one it replaced deletes the root's property as it goes.
        auto owner = own(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, wmSelection_), nullptr));
        const xcb_window_t window = owner ? owner->owner : XCB_NONE;
        if (window == XCB_NONE) return 0;
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &structure);
        return exists(window) ? window : 0;
    };
    if (!reading.replacing) reading.window = named();
    if (reading.window) {
        xcb_ewmh_get_utf8_strings_reply_t utf8;
        if (xcb_ewmh_get_wm_name_reply(&e, xcb_ewmh_get_wm_name(&e, reading.window), &utf8, nullptr)) {
            name.assign(utf8.strings, utf8.strings_len);
            xcb_ewmh_get_utf8_strings_reply_wipe(&utf8);
        }
        xcb_ewmh_get_atoms_reply_t supported;
        if (!xcb_ewmh_get_supported_reply(&e, xcb_ewmh_get_supported(&e, screenNumber_), &supported, nullptr)) {
            reading.refusal = "_NET_SUPPORTED";
        } else {
            const std::vector<xcb_atom_t> have(supported.atoms, supported.atoms + supported.atoms_len);
            xcb_ewmh_get_atoms_reply_wipe(&supported);
            auto has = [&](xcb_atom_t atom) { return std::find(have.begin(), have.end(), atom) != have.end(); };
            // Without a list of its windows and the active one there is nothing to work on.
            if (!has(e._NET_CLIENT_LIST_STACKING) && !has(e._NET_CLIENT_LIST))
                reading.refusal = "_NET_CLIENT_LIST";
            else if (!has(e._NET_ACTIVE_WINDOW))
                reading.refusal = "_NET_ACTIVE_WINDOW";
            s.stacking = has(e._NET_CLIENT_LIST_STACKING);
            s.restack = has(e._NET_RESTACK_WINDOW);
            s.moveResize = has(e._NET_MOVERESIZE_WINDOW);
            s.close = has(e._NET_CLOSE_WINDOW);
            s.state = has(e._NET_WM_STATE);
            s.hidden = s.state && has(e._NET_WM_STATE_HIDDEN);
            s.desktops = has(e._NET_NUMBER_OF_DESKTOPS) && has(e._NET_CURRENT_DESKTOP);
            s.windowDesktop = s.desktops && has(e._NET_WM_DESKTOP);
            s.frameExtents = has(e._NET_FRAME_EXTENTS);
            s.maximize = s.state && has(e._NET_WM_STATE_MAXIMIZED_VERT) && has(e._NET_WM_STATE_MAXIMIZED_HORZ);
        }
    }
    const auto root = own(xcb_get_window_attributes_reply(c_, askRoot, nullptr));
    reading.redirected = root && (root->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    std::lock_guard lock(wmMutex_);
    wmWatch_->read(reading, std::chrono::steady_clock::now());
    if (!reading.replacing) {
        wmName_ = std::move(name);
        supports_ = s;
    }
}

bool Connection::sendProbeIfDue() {
    {
        std::lock_guard lock(wmMutex_);
        if (!wmWatch_->probeDueAt(std::chrono::steady_clock::now())) return false;
    }
    // Read first: the probe reaches the window manager only while it redirects the root's children.
    readWindowManager();
    std::optional<std::int16_t> x;
    {
        // Expected before it goes, so that its answer cannot come first.
        std::lock_guard lock(wmMutex_);
        x = wmWatch_->probeDue(std::chrono::steady_clock::now());
    }
    if (!x) return true;
    Settled settled{*this};
    const std::uint32_t value = static_cast<std::uint32_t>(static_cast<std::int32_t>(*x));
    xcb_configure_window(c_, probe_, XCB_CONFIG_WINDOW_X, &value);
    xcb_flush(c_);
    return true;
}

void Connection::tellWindowManagerChanges() {
    Told now;
    std::vector<WindowManagerWatch::Notice> notices;
    std::string name;
    {
        std::lock_guard lock(wmMutex_);
        now = Told{wmWatch_->answers(), wmWatch_->keysAllowed(std::chrono::steady_clock::now()), wmWatch_->answers() ? wmWatch_->window() : 0};
        notices = wmWatch_->takeNotices(std::chrono::steady_clock::now());
        name = wmName_;
    }
    const std::string who = name.empty() ? "the window manager" : "the window manager " + name;
    for (const auto& notice : notices) {
        switch (notice.kind) {
            case WindowManagerWatch::Notice::notAnswering:
                std::fprintf(stderr, "X11: %s does not answer (stopped, or too busy): the window tools start once it does\n",
                             who.c_str());
                break;
            case WindowManagerWatch::Notice::refused:
                std::fprintf(stderr, "X11: %s does not announce %s, the window tools see no windows until another one "
                                     "answers\n", who.c_str(), notice.refusal.c_str());
                break;
            case WindowManagerWatch::Notice::withoutEwmh:
                std::fprintf(stderr, "X11: the window manager names itself nowhere (_NET_SUPPORTING_WM_CHECK, WM_S%d): "
                                     "without EWMH it gives the window tools nothing to work with, they start once "
                                     "another one answers\n", screenNumber_);
                break;
        }
    }
    if (now == told_) return;
    // Another window manager, one that appeared or one that went: what was known of the windows was its.
    if (now.window != told_.window || now.answers != told_.answers) {
        {
            std::lock_guard lock(mutex_);
            known_.clear();
        }
        ++layoutChanges_;
    }
    told_ = now;
    std::lock_guard lock(wmHandlerMutex_);
    if (wmHandler_) wmHandler_();
}

void Connection::awaitOpeningAnswer() {
    const int fd = xcb_get_file_descriptor(c_);
    while (alive()) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) absorb(event);
        if (wmChanged_.exchange(false)) readWindowManager();
        sendProbeIfDue();
        std::optional<std::chrono::steady_clock::time_point> until, wake;
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(wmMutex_);
            until = wmWatch_->openingWaits();
            wake = wmWatch_->nextWake(now);
        }
        if (!until || now >= *until) return;
        const auto deadline = std::min(*until, wake.value_or(*until));
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd socket{fd, POLLIN, 0};
        ::poll(&socket, 1, static_cast<int>(std::max<long long>(wait, 1)));
    }
}

void Connection::keyGrabSeen(std::uint32_t clientBase) {
    // The tools' own grabs and releases are no window manager's.
    if (clientBase == ownKeyGrabber_) return;
    std::lock_guard lock(wmMutex_);
    if (wmWatch_) wmWatch_->keyGrab(std::chrono::steady_clock::now());
}

void Connection::ignoreKeyGrabsOf(std::uint32_t clientBase) { ownKeyGrabber_ = clientBase; }

Connection::Supports Connection::supports() const {
    std::lock_guard lock(wmMutex_);
    return supports_;
}

bool Connection::windowManagerAnswers() const {
    std::lock_guard lock(wmMutex_);
    return wmWatch_ && wmWatch_->answers();
}

bool Connection::keysAllowed() const {
    std::lock_guard lock(wmMutex_);
    return wmWatch_ && wmWatch_->keysAllowed(std::chrono::steady_clock::now());
}

std::string Connection::windowManagerName() const {
    std::lock_guard lock(wmMutex_);
    return wmName_;
}

void Connection::onWindowManagerChange(std::function<void()> handler) {
    std::lock_guard lock(wmHandlerMutex_);
    wmHandler_ = std::move(handler);
}

}  // namespace platform::x11
