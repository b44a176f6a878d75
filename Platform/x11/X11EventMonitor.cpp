#include "x11/X11EventMonitor.hpp"

#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "x11/X11Replies.hpp"

namespace platform::x11 {

struct X11EventMonitor::Monitors {
    struct Entry {
        EventMask mask;
        std::function<void(const InputEvent&)> handler;
    };
    std::mutex mutex;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next = 1;
};

X11EventMonitor::X11EventMonitor(const char* display, support::Scheduler& mainQueue, support::Point origin)
    : mainQueue_(mainQueue), origin_(origin), monitors_(std::make_shared<Monitors>()),
      pump_(std::make_unique<EventPump>(display)) {
    xcb_connection_t* c = pump_->connection();
    if (!c) return;
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    if (res && res->present)
        if (auto v = own(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr)))
            hasRes_ = v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2);
    if (auto a = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr)))
        activeWindow_ = a->atom;
    if (xi && xi->present) {
        xinputOpcode_ = xi->major_opcode;
        // Below 2.1 raw events stop while another client grabs the pointer.
        if (auto v = own(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)))
            supported_ = v->major_version > 2 || (v->major_version == 2 && v->minor_version >= 1);
    }
    masks_ = readModifierMasks(c);
    coreMap_ = readCoreMap();
    pump_->start([this](xcb_generic_event_t* event) { onEvent(event); }, [this] { onBatch(); });
}

// The thread calls into this object: it ends before anything here goes.
X11EventMonitor::~X11EventMonitor() { pump_->stop(); }

namespace {
constexpr EventMask leftButtonTypes = eventMask(EventType::leftMouseDown) | eventMask(EventType::leftMouseDragged) |
                                      eventMask(EventType::leftMouseUp);
}

void X11EventMonitor::select() {
    std::uint32_t bits = 0;
    if (wanted_.load())
        bits = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
               XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    if (wanted(eventMask(EventType::mouseMoved)) || (leftHeld_ && wanted(eventMask(EventType::leftMouseDragged))))
        bits |= XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    if (bits == selected_) return;
    selected_ = bits;
    xcb_connection_t* c = pump_->connection();
    // A request without a reply: the event thread asks it without waiting on the server.
    EventPump::Settled settled{*pump_};
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, bits};
    xcb_input_xi_select_events(c, pump_->root(), 1, &mask.head);
    xcb_flush(c);
}

std::optional<MonitorToken> X11EventMonitor::addGlobalMonitor(EventMask mask,
                                                                std::function<void(const InputEvent&)> handler) {
    if (!supported_ || !pump_->connection() || xcb_connection_has_error(pump_->connection())) return std::nullopt;
    MonitorToken token;
    {
        std::lock_guard lock(monitors_->mutex);
        token.value = monitors_->next++;
        monitors_->entries[token.value] = {mask, std::move(handler)};
        wanted_ = wanted_.load() | mask;
    }
    std::lock_guard lock(mutex_);
    select();
    return token;
}

void X11EventMonitor::removeMonitor(MonitorToken token) {
    {
        std::lock_guard lock(monitors_->mutex);
        monitors_->entries.erase(token.value);
        EventMask all = 0;
        for (const auto& [_, entry] : monitors_->entries) all |= entry.mask;
        wanted_ = all;
    }
    std::lock_guard lock(mutex_);
    // Without monitors no release is seen: the next press says again whether the button is held.
    if (!wanted_.load()) leftHeld_ = false;
    if (pump_->connection()) select();
}

std::optional<X11EventMonitor::Pointer> X11EventMonitor::queryPointer() {
    xcb_connection_t* c = pump_->connection();
    if (!c || xcb_connection_has_error(c)) return std::nullopt;
    EventPump::Settled settled{*pump_};
    auto reply = own(xcb_query_pointer_reply(c, xcb_query_pointer(c, pump_->root()), nullptr));
    if (!reply || !reply->same_screen) return std::nullopt;
    return Pointer{support::Point{double(reply->root_x) - origin_.x, double(reply->root_y) - origin_.y}, reply->mask,
                   reply->child};
}

std::optional<support::Point> X11EventMonitor::pointerLocation() {
    if (auto p = queryPointer()) return p->location;
    return std::nullopt;
}

ModifierMasks X11EventMonitor::masks() {
    std::lock_guard lock(masksMutex_);
    return masks_;
}

std::uint64_t X11EventMonitor::flagsOf(std::uint16_t mask) {
    const ModifierMasks masks_ = masks();
    std::uint64_t flags = 0;
    if (mask & XCB_MOD_MASK_SHIFT) flags |= modifierFlag::shift;
    if (mask & XCB_MOD_MASK_CONTROL) flags |= modifierFlag::control;
    if (mask & XCB_MOD_MASK_LOCK) flags |= modifierFlag::capsLock;
    if (masks_.alt && (mask & masks_.alt)) flags |= modifierFlag::option;
    if (masks_.super && (mask & masks_.super)) flags |= modifierFlag::command;
    return flags;
}

std::uint64_t X11EventMonitor::modifierFlags() {
    if (auto p = queryPointer()) return flagsOf(p->mask);
    return 0;
}

std::optional<std::uint64_t> X11EventMonitor::pressedMouseButtons() {
    const auto p = queryPointer();
    if (!p) return std::nullopt;
    std::uint64_t buttons = 0;
    if (p->mask & XCB_BUTTON_MASK_1) buttons |= mouseButton::left;
    if (p->mask & XCB_BUTTON_MASK_3) buttons |= mouseButton::right;
    return buttons;
}

std::vector<std::uint8_t> X11EventMonitor::readCoreMap() {
    xcb_connection_t* c = pump_->connection();
    EventPump::Settled settled{*pump_};
    auto reply = own(xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr));
    if (!reply) return {};
    const std::uint8_t* map = xcb_get_pointer_mapping_map(reply.get());
    return std::vector<std::uint8_t>(map, map + xcb_get_pointer_mapping_map_length(reply.get()));
}

std::uint32_t X11EventMonitor::logicalButton(std::uint16_t device, std::uint32_t raw) {
    xcb_connection_t* c = pump_->connection();
    EventPump::Settled settled{*pump_};
    std::uint32_t button = raw;
    xcb_generic_error_t* error = nullptr;
    // A device without buttons of its own answers with an error: it maps nothing.
    auto reply = own(xcb_input_get_device_button_mapping_reply(
        c, xcb_input_get_device_button_mapping(c, static_cast<std::uint8_t>(device)), &error));
    std::free(error);
    if (reply && button >= 1 && button <= std::uint32_t(xcb_input_get_device_button_mapping_map_length(reply.get())))
        button = xcb_input_get_device_button_mapping_map(reply.get())[button - 1];
    if (button >= 1 && button <= coreMap_.size()) button = coreMap_[button - 1];
    return button;
}

void X11EventMonitor::onEvent(xcb_generic_event_t* event) {
    if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY) {
        if (reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_POINTER) {
            coreMap_ = readCoreMap();
            return;
        }
        auto fresh = readModifierMasks(pump_->connection());
        std::lock_guard lock(masksMutex_);
        masks_ = std::move(fresh);
        return;
    }
    if ((event->response_type & 0x7F) != XCB_GE_GENERIC) return;
    auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    if (generic->extension != xinputOpcode_) return;
    auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
    Raw r{raw->event_type, raw->detail};
    // Mapped as it arrives, so that a mapping changed later in the same batch does not reach back.
    const std::pair<std::uint16_t, std::uint32_t> key{raw->sourceid, raw->detail};
    if (r.type == XCB_INPUT_RAW_MOTION) {
        // Moves that come after the selection changed, or that no monitor takes: dropped here, before
        // they cost a query or a post.
        if (!wanted(eventMask(leftHeld_ ? EventType::leftMouseDragged : EventType::mouseMoved))) return;
    } else if (r.type == XCB_INPUT_RAW_BUTTON_PRESS) {
        r.button = logicalButton(raw->sourceid, raw->detail);
        pressed_[key] = r.button;
    } else if (r.type == XCB_INPUT_RAW_BUTTON_RELEASE) {
        // What the press meant: the server changes no map while its button is down, so asking again
        // would tell the same. A release without its press (pressed before the monitor began) is asked.
        if (auto it = pressed_.find(key); it != pressed_.end()) {
            r.button = it->second;
            pressed_.erase(it);
        } else {
            r.button = logicalButton(raw->sourceid, raw->detail);
        }
    }
    if ((r.type == XCB_INPUT_RAW_BUTTON_PRESS || r.type == XCB_INPUT_RAW_BUTTON_RELEASE) && r.button == 1) {
        // Drags are asked for from the press on, and no longer after the release.
        std::lock_guard lock(mutex_);
        leftHeld_ = r.type == XCB_INPUT_RAW_BUTTON_PRESS;
        select();
    }
    batch_.push_back(r);
}

void X11EventMonitor::onBatch() {
    if (batch_.empty()) return;
    std::vector<Raw> batch;
    batch.swap(batch_);
    std::vector<InputEvent> events;
    bool flagsSeen = false;
    const ModifierMasks masks = this->masks();
    for (const Raw& raw : batch) {
        InputEvent e;
        switch (raw.type) {
            case XCB_INPUT_RAW_MOTION:
                e.type = button1_ ? EventType::leftMouseDragged : EventType::mouseMoved;
                // Many moves in one batch tell no more than the last one.
                if (!events.empty() && events.back().type == e.type) continue;
                break;
            case XCB_INPUT_RAW_BUTTON_PRESS:
                if (raw.button == 1) {
                    button1_ = true;
                    e.type = EventType::leftMouseDown;
                } else if (raw.button == 3) {
                    e.type = EventType::rightMouseDown;
                } else {
                    continue;  // 4 to 7 scroll
                }
                break;
            case XCB_INPUT_RAW_BUTTON_RELEASE:
                if (raw.button != 1) continue;
                button1_ = false;
                e.type = EventType::leftMouseUp;
                break;
            case XCB_INPUT_RAW_KEY_PRESS:
            case XCB_INPUT_RAW_KEY_RELEASE: {
                const auto& keys = masks.modifierKeys;
                if (std::find(keys.begin(), keys.end(), raw.detail) == keys.end()) continue;
                e.type = EventType::flagsChanged;
                break;
            }
            default: continue;
        }
        // Nobody asked: no query and no post for it. The left press and release still say where the
        // drags between them go.
        const EventMask needed = e.type == EventType::leftMouseDown || e.type == EventType::leftMouseUp
                                     ? leftButtonTypes
                                     : eventMask(e.type);
        if (!wanted(needed)) continue;
        flagsSeen |= e.type == EventType::flagsChanged;
        events.push_back(e);
    }
    if (events.empty()) return;
    // One query for the batch: where the pointer is and what is held now.
    const auto pointer = queryPointer();
    if (!pointer) return;
    // Events go where the server sends them: a press and a plain move to the window under the
    // pointer, the drags and the release that follow a press to the window that took the press.
    std::optional<bool> ownHere;
    auto here = [&] {
        if (!ownHere) ownHere = pointer->child && ownReceiver(pointer->child);
        return *ownHere;
    };
    const bool ownFocused = flagsSeen && ownFocus();
    std::vector<InputEvent> told;
    for (InputEvent& e : events) {
        bool ours = false;
        switch (e.type) {
            case EventType::leftMouseDown: ours = pressOwn_ = here(); break;
            case EventType::leftMouseDragged: ours = pressOwn_; break;
            case EventType::leftMouseUp: ours = std::exchange(pressOwn_, false); break;
            case EventType::flagsChanged: ours = ownFocused; break;
            default: ours = here(); break;
        }
        if (ours) continue;
        e.location = pointer->location;
        e.modifierFlags = flagsOf(pointer->mask);
        told.push_back(e);
    }
    if (told.empty()) return;
    // Handlers run on the main thread, in order; one removed meanwhile gets nothing more.
    mainQueue_.post([monitors = std::weak_ptr<Monitors>(monitors_), events = std::move(told)] {
        for (const InputEvent& e : events) {
            auto m = monitors.lock();
            if (!m) return;
            std::vector<std::pair<std::uint64_t, std::function<void(const InputEvent&)>>> handlers;
            {
                std::lock_guard lock(m->mutex);
                for (const auto& [token, entry] : m->entries)
                    if (entry.mask & eventMask(e.type)) handlers.emplace_back(token, entry.handler);
            }
            for (auto& [token, handler] : handlers) {
                {
                    std::lock_guard lock(m->mutex);
                    if (!m->entries.count(token)) continue;
                }
                handler(e);
            }
        }
    });
}

std::optional<Pid> X11EventMonitor::pidOf(xcb_window_t window) {
    if (!hasRes_) return std::nullopt;
    xcb_connection_t* c = pump_->connection();
    // The server names the client by the id's range even when the window is gone and the range has
    // passed to a new client since: the window must still exist.
    auto exists = xcb_get_window_attributes(c, window);
    auto ids = askClientPid(c, window);
    auto attributes = own(xcb_get_window_attributes_reply(c, exists, nullptr));
    auto pid = clientPid(c, ids);
    if (!attributes) return std::nullopt;
    return pid;
}

bool X11EventMonitor::ownReceiver(xcb_window_t topLevel) {
    if (!hasRes_) return false;
    // Down to the deepest window under the pointer, as the server finds it for its events: a window
    // whose input shape leaves the pointer out is passed over. A managed window sits in its frame a
    // level or two down; the frame and its decorations belong to the window manager.
    xcb_connection_t* c = pump_->connection();
    xcb_window_t receiver = topLevel;
    for (int depth = 0; depth < 8; ++depth) {
        auto reply = own(xcb_query_pointer_reply(c, xcb_query_pointer(c, receiver), nullptr));
        if (!reply || !reply->same_screen || !reply->child) break;
        receiver = reply->child;
    }
    if (auto it = own_.find(receiver); it != own_.end()) return it->second;
    const bool mine = pidOf(receiver) == ::getpid();
    if (own_.size() > 256) own_.clear();
    own_[receiver] = mine;
    return mine;
}

bool X11EventMonitor::ownFocus() {
    if (!hasRes_ || !activeWindow_) return false;
    xcb_connection_t* c = pump_->connection();
    auto reply = own(xcb_get_property_reply(
        c, xcb_get_property(c, 0, pump_->root(), activeWindow_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!reply || xcb_get_property_value_length(reply.get()) < 4) return false;
    xcb_window_t active = 0;
    std::memcpy(&active, xcb_get_property_value(reply.get()), sizeof active);
    return active && pidOf(active) == ::getpid();
}

}  // namespace platform::x11
