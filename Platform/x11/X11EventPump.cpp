/*
 * Turns the events of one X connection into handler calls on a thread of its own, and reads which
 * modifier bits and key codes the keyboard uses. The loop takes a batch of events, gives each to
 * the main handler and then to the listeners, runs the batch ends, and sleeps when a pass found
 * nothing. Threads that wait for replies pull events into xcb's queue as a side effect; `settle`
 * moves those to `handed_`, which the next `take` empties first, so order is kept. `SocketWatch`
 * decides whether that sleep covers the socket or only the wake pipe.
 */
#include "x11/X11EventPump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb_keysyms.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace platform::x11 {

namespace {
// Only the left-hand Alt and Super symbols are looked up: a modifier bit carried by the right-hand
// keys alone is not found.
constexpr xcb_keysym_t altL = 0xffe9, superL = 0xffeb, numLock = 0xff7f, escape = 0xff1b;
}

// Finds the key codes of each symbol, then looks for them in the server's modifier table. Without
// a usable connection everything stays empty; if only the table's reply fails, the Escape codes
// are still filled in.
ModifierMasks readModifierMasks(xcb_connection_t* c) {
    ModifierMasks masks;
    if (!c || xcb_connection_has_error(c)) return masks;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    if (!symbols) return masks;
    auto codesOf = [&](xcb_keysym_t sym) {
        std::vector<xcb_keycode_t> codes;
        if (xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, sym)) {
            for (xcb_keycode_t* k = found; *k != XCB_NO_SYMBOL; ++k) codes.push_back(*k);
            std::free(found);
        }
        return codes;
    };
    const auto alt = codesOf(altL), super = codesOf(superL), num = codesOf(numLock);
    masks.escapeKeys = codesOf(escape);
    xcb_key_symbols_free(symbols);

    std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr), &std::free);
    if (!map) return masks;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int perModifier = map->keycodes_per_modifier;
    auto holds = [](const std::vector<xcb_keycode_t>& list, xcb_keycode_t code) {
        return std::find(list.begin(), list.end(), code) != list.end();
    };
    // The table is flat, one row per modifier from Shift to Mod5. With 4 keys per modifier, Mod1
    // (index 3) has entries 12 to 15 and the bit 1 << 3 = 8.
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[modifier * perModifier + i];
            // Zero pads rows that have fewer keys.
            if (code == 0) continue;
            masks.modifierKeys.push_back(code);
            const auto bit = static_cast<std::uint16_t>(1u << modifier);
            // Shift, Lock and Control are fixed; only Mod1 to Mod5 can carry Alt, Super or NumLock.
            if (modifier < 3) continue;
            // The lowest modifier that carries the key wins; later matches leave it alone.
            if (!masks.alt && holds(alt, code)) masks.alt = bit;
            if (!masks.super && holds(super, code)) masks.super = bit;
            if (!masks.numLock && holds(num, code)) masks.numLock = bit;
        }
    }
    return masks;
}

SocketWatch::SocketWatch() {
    // Non-blocking, so that a thread waking the sleeper never waits on a full pipe.
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

SocketWatch::~SocketWatch() {
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void SocketWatch::enter() { ++waiting_; }

void SocketWatch::leave() {
    // Both sides write before they read, so one of them sees the other: the sleeper the wait, or the
    // wait the sleeper. Only a sleeper that left the socket alone needs waking.
    if (--waiting_ == 0 && asleep_ == onPipe) wake();
}

// A failed write on a full pipe loses nothing: the bytes already there make the sleeper's poll
// return.
void SocketWatch::wake() {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
}

void SocketWatch::sleep(int fd, std::chrono::milliseconds pause) {
    if (pause.count() > 0) {
        pollfd fds[1] = {{wake_[0], POLLIN, 0}};
        ::poll(fds, 1, static_cast<int>(pause.count()));
        drain(fds[0].revents);
        return;
    }
    sleepUntil(fd, std::nullopt);
}

void SocketWatch::sleepUntil(int fd, std::optional<std::chrono::steady_clock::time_point> until) {
    int timeout = -1;
    if (until) {
        // Rounded up, so that 0.3 ms left sleeps 1 ms instead of spinning on a zero time-out. A
        // time already past gives 0, and the poll returns at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    // Must be set before `waiting_` is read. In the other order a wait could end between the two,
    // see the thread awake and not wake it, and the thread would then sleep on the pipe alone with
    // nobody left to wake it.
    asleep_ = onPipe;
    const bool onSocket = waiting_ == 0;
    if (onSocket) asleep_ = onBoth;
    ::poll(fds, onSocket ? 2 : 1, timeout);
    asleep_ = awake;
    drain(fds[0].revents);
}

// Bytes beyond the first 64 stay in the pipe and only cut the next sleep short.
void SocketWatch::drain(short revents) {
    if (revents & POLLIN) {
        char bytes[64];
        [[maybe_unused]] auto n = ::read(wake_[0], bytes, sizeof bytes);
    }
}

EventPump::EventPump(const char* display) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display, &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // `screen` is the number the display name asks for: 1 takes one step, to the second screen.
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem || !watch_.ready()) {
        xcb_disconnect(c);
        return;
    }
    c_ = c;
    root_ = it.data->root;
}

// The thread is joined first, since it uses both the connection and `handed_`. Events handed over
// but never taken are freed here.
EventPump::~EventPump() {
    stop();
    for (xcb_generic_event_t* event : handed_) std::free(event);
    if (c_) xcb_disconnect(c_);
}

// Not to be called from a handler, because the thread cannot join itself. A second call finds
// nothing to join.
void EventPump::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        watch_.wake();
        thread_.join();
    }
}

void EventPump::start(std::function<void(xcb_generic_event_t*)> handler,
                      std::function<std::chrono::milliseconds()> batchEnd, const char* name) {
    if (!c_ || thread_.joinable()) return;
    handler_ = std::move(handler);
    batchEnd_ = std::move(batchEnd);
    name_ = name;
    // Started after the handlers are stored, so the thread reads them without a lock.
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
        loop();
    });
}

// Waits for a batch in progress, whose lock the thread holds; called from a handler it would wait
// for itself.
std::uint64_t EventPump::listen(std::function<void(xcb_generic_event_t*)> handler,
                               std::function<std::chrono::milliseconds()> batchEnd) {
    std::lock_guard lock(listenersMutex_);
    const std::uint64_t token = nextListener_++;
    listeners_[token] = Listener{std::move(handler), std::move(batchEnd)};
    return token;
}

void EventPump::unlisten(std::uint64_t token) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(token);
}

// Leaves the wait even without a connection, to balance `enter`.
void EventPump::settle() {
    watch_.leave();
    if (!c_) return;
    bool any = false;
    {
        std::lock_guard lock(queueMutex_);
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c_)) {
            handed_.push_back(event);
            any = true;
        }
    }
    // These events have already left the socket, so the poll would not report them.
    if (any && thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) watch_.wake();
}

// The caller owns the returned events and must free them.
std::vector<xcb_generic_event_t*> EventPump::take(bool read) {
    std::lock_guard lock(queueMutex_);
    std::vector<xcb_generic_event_t*> events(handed_.begin(), handed_.end());
    handed_.clear();
    // The socket is read once at most: a pass after a rest finds what came meanwhile without another read
    // that finds nothing, and what that read did not hold the next pass reads.
    for (xcb_generic_event_t* event = read ? xcb_poll_for_event(c_) : xcb_poll_for_queued_event(c_); event;
         event = xcb_poll_for_queued_event(c_))
        events.push_back(event);
    return events;
}

void EventPump::loop() {
    const int fd = xcb_get_file_descriptor(c_);
    bool rested = false;
    while (!stopping_) {
        // The handlers' own replies may queue more events: the thread sleeps only after a pass that
        // found nothing.
        const auto events = take(true);
        std::chrono::milliseconds rest(0);
        {
            std::lock_guard lock(listenersMutex_);
            for (xcb_generic_event_t* event : events) {
                handler_(event);
                for (const auto& [token, listener] : listeners_) listener.handler(event);
                std::free(event);
            }
            // After a rest the batch ends run again, events or not: a reader may look once more at what
            // it held back.
            if (!events.empty() || rested) {
                if (batchEnd_) rest = batchEnd_();
                for (const auto& [token, listener] : listeners_)
                    if (listener.batchEnd) rest = std::max(rest, listener.batchEnd());
            }
        }
        // An xcb connection error is permanent, so the thread ends, after the events already read
        // were handed out.
        if (xcb_connection_has_error(c_)) return;
        rested = rest.count() > 0;
        if (rested) watch_.sleep(fd, rest);
        if (!events.empty() || rested) continue;
        watch_.sleep(fd);
    }
}

}  // namespace platform::x11
