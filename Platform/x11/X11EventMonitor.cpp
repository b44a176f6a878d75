#include "x11/X11EventMonitor.hpp"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "x11/X11Connection.hpp"
#include "x11/X11Replies.hpp"

namespace platform::x11 {

struct X11EventMonitor::Monitors {
    struct Entry {
        EventMask mask;
        std::function<void(const InputEvent&)> handler;
        std::uint64_t ignoredPress = 0;  // whose drags it does not want
        std::uint64_t quietPress = 0;    // whose drags it does not want within quietRegion
        support::Rect quietRegion;
    };
    std::mutex mutex;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next = 1;
};

X11EventMonitor::X11EventMonitor(const char* display, support::Scheduler& mainQueue)
    : mainQueue_(mainQueue), monitors_(std::make_shared<Monitors>()), pump_(std::make_shared<EventPump>(display)) {
    xcb_connection_t* c = pump_->connection();
    if (!c) return;
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (res && res->present)
        if (auto v = own(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr)))
            hasRes_ = v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2);
    if (randr && randr->present)
        if (auto v = own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
            v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5))) {
            randrEvents_ = randr->first_event;
            xcb_randr_select_input(c, pump_->root(),
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
    if (auto a = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr)))
        activeWindow_ = a->atom;
    if (xi && xi->present) {
        xinputOpcode_ = xi->major_opcode;
        xinputEvents_ = xi->first_event;
        // Below 2.1 raw events stop while another client grabs the pointer.
        if (auto v = own(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)))
            supported_ = v->major_version > 2 || (v->major_version == 2 && v->minor_version >= 1);
    }
    if (supported_) {
        // Devices that come and go: their button maps are watched and read anew.
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t bits;
        } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
        xcb_input_xi_select_events(c, pump_->root(), 1, &mask.head);
        watchDeviceMaps();
    }
    masks_ = readModifierMasks(c);
    coreMap_ = readCoreMap();
    readOrigin();
    pump_->start([this](xcb_generic_event_t* event) { onEvent(event); }, [this] { return onBatch(); }, "x11-input");
}

// The thread calls into this object: it ends before anything here goes.
X11EventMonitor::~X11EventMonitor() { pump_->stop(); }

namespace {
// A frame: a drag's zone needs no fresher pointer than the screen can show.
constexpr std::chrono::milliseconds dragRest{16};

// The pointer reading of the batch whose handlers run now on this thread, with the count of input
// events other than moves read when it was taken. It holds for those handlers until a press, release or
// key comes: moves read since then are told by a later batch, and a handler asking the server for each
// would cost a round trip per drag.
struct Reading {
    const void* monitor = nullptr;
    std::uint64_t inputRead = 0;
    bool moves = false;  // whether moves were read then: only then is a moved pointer told later
    support::Point location;
    std::uint16_t mask = 0;
};
thread_local const Reading* dispatched = nullptr;

constexpr EventMask leftButtonTypes = eventMask(EventType::leftMouseDown) | eventMask(EventType::leftMouseDragged) |
                                      eventMask(EventType::leftMouseUp);
constexpr EventMask buttonTypes = leftButtonTypes | eventMask(EventType::rightMouseDown);

// Buttons 4 to 7 are the scroll wheels' notches, up, down, left and right.
bool wheel(std::uint32_t button) { return button >= 4 && button <= 7; }
}

void X11EventMonitor::select() {
    // Only what some monitor takes: keys only for key and modifier changes, buttons only for the buttons' types.
    std::uint32_t bits = 0;
    if (wanted(eventMask(EventType::flagsChanged) | eventMask(EventType::keyDown)))
        bits |= XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
    // Releases only while a left press is followed: a scroll wheel's every notch is a press and a release
    // of a button the tools ignore, and the server cannot be asked for some buttons only.
    if (wanted(buttonTypes)) bits |= XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS;
    if (wanted(buttonTypes) && leftHeld_) bits |= XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    if (wanted(eventMask(EventType::mouseMoved)) || (leftHeld_ && dragsWanted())) bits |= XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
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
        Monitors::Entry& entry = monitors_->entries[token.value];
        entry.mask = mask;
        entry.handler = std::move(handler);
        wanted_ = wanted_.load() | mask;
        // A new monitor of drags wants those of the press under way too.
        if (mask & eventMask(EventType::leftMouseDragged)) dragsIgnored_ = 0;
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
    // Without monitors of buttons no release is seen: the next press says again whether the button is held.
    if (!wanted(buttonTypes)) leftHeld_ = false;
    if (pump_->connection()) select();
}

void X11EventMonitor::ignoreDrags(MonitorToken token, std::uint64_t press) {
    {
        std::lock_guard lock(monitors_->mutex);
        auto it = monitors_->entries.find(token.value);
        if (it == monitors_->entries.end() || press == 0) return;
        it->second.ignoredPress = press;
        for (const auto& [_, entry] : monitors_->entries)
            if ((entry.mask & eventMask(EventType::leftMouseDragged)) && entry.ignoredPress != press) return;
        // Written under the lock it was decided under, which a new monitor of drags takes to want them
        // back: one added in between keeps the press's drags.
        dragsIgnored_ = press;
    }
    std::lock_guard lock(mutex_);
    if (pump_->connection()) select();
}

void X11EventMonitor::quietDragsWithin(MonitorToken token, std::uint64_t press, const support::Rect& region) {
    std::lock_guard lock(monitors_->mutex);
    auto it = monitors_->entries.find(token.value);
    if (it == monitors_->entries.end() || press == 0) return;
    it->second.quietPress = press;
    it->second.quietRegion = region;
}

std::optional<X11EventMonitor::Pointer> X11EventMonitor::queryPointer() {
    if (dispatched && dispatched->monitor == this && dispatched->moves && dispatched->inputRead == inputRead_)
        return Pointer{dispatched->location, dispatched->mask, 0};
    return askPointer();
}

std::optional<X11EventMonitor::Pointer> X11EventMonitor::askPointer() {
    xcb_connection_t* c = pump_->connection();
    if (!c || xcb_connection_has_error(c)) return std::nullopt;
    EventPump::Settled settled{*pump_};
    auto reply = own(xcb_query_pointer_reply(c, xcb_query_pointer(c, pump_->root()), nullptr));
    if (!reply || !reply->same_screen) return std::nullopt;
    support::Point origin;
    {
        std::lock_guard lock(stateMutex_);
        origin = origin_;
    }
    return Pointer{support::Point{double(reply->root_x) - origin.x, double(reply->root_y) - origin.y}, reply->mask,
                   reply->child};
}

void X11EventMonitor::readOrigin() {
    support::Point origin;
    if (randrEvents_) {
        xcb_connection_t* c = pump_->connection();
        EventPump::Settled settled{*pump_};
        auto reply = own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, pump_->root(), 1), nullptr));
        const auto monitors = monitorsOf(reply.get());
        if (!monitors.empty()) origin = monitors.front().frame.origin;
    }
    std::lock_guard lock(stateMutex_);
    origin_ = origin;
}

std::optional<support::Point> X11EventMonitor::pointerLocation() {
    if (auto p = queryPointer()) return p->location;
    return std::nullopt;
}

ModifierMasks X11EventMonitor::masks() {
    std::lock_guard lock(stateMutex_);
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

void X11EventMonitor::watchDeviceMaps() {
    xcb_connection_t* c = pump_->connection();
    EventPump::Settled settled{*pump_};
    auto list = own(xcb_input_list_input_devices_reply(c, xcb_input_list_input_devices(c), nullptr));
    if (!list) return;
    std::vector<std::pair<std::uint8_t, xcb_input_open_device_cookie_t>> opening;
    for (auto it = xcb_input_list_input_devices_devices_iterator(list.get()); it.rem; xcb_input_device_info_next(&it))
        if (it.data->device_use == XCB_INPUT_DEVICE_USE_IS_X_EXTENSION_POINTER)
            opening.emplace_back(it.data->device_id, xcb_input_open_device(c, it.data->device_id));
    // DeviceMappingNotify is the second event of the "other" class of an opened device.
    std::vector<xcb_input_event_class_t> classes;
    for (auto& [device, cookie] : opening) {
        xcb_generic_error_t* error = nullptr;
        auto opened = own(xcb_input_open_device_reply(c, cookie, &error));
        std::free(error);
        if (!opened) continue;
        for (auto it = xcb_input_open_device_class_info_iterator(opened.get()); it.rem; xcb_input_input_class_info_next(&it))
            if (it.data->class_id == XCB_INPUT_INPUT_CLASS_OTHER)
                classes.push_back(xcb_input_event_class_t(device) << 8 | std::uint8_t(it.data->event_type_base + 1));
    }
    xcb_input_select_extension_event(c, pump_->root(), static_cast<std::uint16_t>(classes.size()), classes.data());
    xcb_flush(c);
}

std::uint32_t X11EventMonitor::logicalButton(std::uint16_t device, std::uint32_t raw) {
    auto known = deviceMaps_.find(device);
    if (known == deviceMaps_.end()) {
        xcb_connection_t* c = pump_->connection();
        EventPump::Settled settled{*pump_};
        xcb_generic_error_t* error = nullptr;
        // A device without buttons of its own answers with an error: it maps nothing.
        auto reply = own(xcb_input_get_device_button_mapping_reply(
            c, xcb_input_get_device_button_mapping(c, static_cast<std::uint8_t>(device)), &error));
        std::free(error);
        std::vector<std::uint8_t> map;
        if (reply) {
            const std::uint8_t* m = xcb_input_get_device_button_mapping_map(reply.get());
            map.assign(m, m + xcb_input_get_device_button_mapping_map_length(reply.get()));
        }
        known = deviceMaps_.emplace(device, std::move(map)).first;
    }
    std::uint32_t button = raw;
    const auto& map = known->second;
    if (button >= 1 && button <= map.size()) button = map[button - 1];
    if (button >= 1 && button <= coreMap_.size()) button = coreMap_[button - 1];
    return button;
}

void X11EventMonitor::onEvent(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_MAPPING_NOTIFY) {
        if (reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_POINTER) {
            coreMap_ = readCoreMap();
            return;
        }
        auto fresh = readModifierMasks(pump_->connection());
        std::lock_guard lock(stateMutex_);
        masks_ = std::move(fresh);
        return;
    }
    if (randrEvents_ && (type == randrEvents_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvents_ + XCB_RANDR_NOTIFY)) {
        readOrigin();
        // The regions without news are in the old layout's coordinates: their drags come again, until
        // their monitor says where they are now.
        std::lock_guard lock(monitors_->mutex);
        for (auto& [_, entry] : monitors_->entries) entry.quietPress = 0;
        return;
    }
    if (xinputEvents_ && type == xinputEvents_ + XCB_INPUT_DEVICE_MAPPING_NOTIFY) {
        auto* changed = reinterpret_cast<xcb_input_device_mapping_notify_event_t*>(event);
        if (changed->request == XCB_MAPPING_POINTER) deviceMaps_.erase(changed->device_id);
        return;
    }
    if (type != XCB_GE_GENERIC) return;
    auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    if (generic->extension != xinputOpcode_) return;
    if (generic->event_type == XCB_INPUT_HIERARCHY) {
        // Ids of devices that went may come back for others.
        deviceMaps_.clear();
        watchDeviceMaps();
        return;
    }
    onRaw(reinterpret_cast<xcb_input_raw_button_press_event_t*>(event));
}

void X11EventMonitor::onRaw(const xcb_input_raw_button_press_event_t* raw) {
    InputEvent e;
    // Mapped as it arrives, so that a mapping changed later in the same batch does not reach back.
    const std::pair<std::uint16_t, std::uint32_t> key{raw->sourceid, raw->detail};
    // The server cannot leave out the wheel's notches, which come as buttons: each is dropped here, kept
    // nowhere, and leaves the batch's pointer reading standing (the pointer has not moved).
    const bool button = raw->event_type == XCB_INPUT_RAW_BUTTON_PRESS || raw->event_type == XCB_INPUT_RAW_BUTTON_RELEASE;
    if (button && !pressed_.count(key) && wheel(logicalButton(raw->sourceid, raw->detail))) return;
    if (raw->event_type != XCB_INPUT_RAW_MOTION) ++inputRead_;
    switch (raw->event_type) {
        case XCB_INPUT_RAW_MOTION:
            // Moves that come after the selection changed, or that no monitor takes: dropped here, before
            // they cost a query or a post.
            if (leftHeld_ ? !dragsWanted() : !wanted(eventMask(EventType::mouseMoved))) return;
            e.type = leftHeld_ ? EventType::leftMouseDragged : EventType::mouseMoved;
            e.press = leftHeld_ ? press_.load() : 0;
            // Many moves in one batch tell no more than the last one.
            if (!batch_.empty() && batch_.back().type == e.type) return;
            break;
        case XCB_INPUT_RAW_BUTTON_PRESS: {
            const std::uint32_t button = logicalButton(raw->sourceid, raw->detail);
            if (button == 1) {
                // Drags and the release are asked for from the press on, and no longer after the release.
                pressed_[key] = button;
                {
                    std::lock_guard lock(mutex_);
                    e.press = ++press_;
                    leftHeld_ = true;
                    select();
                }
                e.type = EventType::leftMouseDown;
                // A click let go before the server had that word sends no release: the buttons, asked after
                // it, tell. The release then follows the press here.
                if (const auto now = askPointer(); now && !(now->mask & XCB_BUTTON_MASK_1)) {
                    pressed_.erase(key);
                    if (wanted(leftButtonTypes)) batch_.push_back(e);
                    std::lock_guard lock(mutex_);
                    leftHeld_ = false;
                    select();
                    e.type = EventType::leftMouseUp;
                }
            } else if (button == 3) {
                e.type = EventType::rightMouseDown;  // its release tells nothing
            } else {
                return;  // the middle button and those beyond: nothing to tell
            }
            break;
        }
        case XCB_INPUT_RAW_BUTTON_RELEASE: {
            // What the press meant: the server changes no map while its button is down. A release
            // without its press (pressed before the monitor began) is mapped now.
            std::uint32_t button = 0;
            if (auto it = pressed_.find(key); it != pressed_.end()) {
                button = it->second;
                pressed_.erase(it);
            } else {
                button = logicalButton(raw->sourceid, raw->detail);
            }
            // Only the release of the press followed: one found up already was told then.
            if (button != 1 || !leftHeld_) return;
            std::lock_guard lock(mutex_);
            e.press = press_;
            leftHeld_ = false;
            select();
            e.type = EventType::leftMouseUp;
            break;
        }
        case XCB_INPUT_RAW_KEY_PRESS:
        case XCB_INPUT_RAW_KEY_RELEASE: {
            // The masks change only on this thread.
            const auto& escapes = masks_.escapeKeys;
            if (raw->event_type == XCB_INPUT_RAW_KEY_PRESS &&
                std::find(escapes.begin(), escapes.end(), raw->detail) != escapes.end()) {
                // Of the other keys only Escape is told: it ends a window manager's move.
                e.type = EventType::keyDown;
                e.keyCode = escapeKeyCode;
                break;
            }
            const auto& keys = masks_.modifierKeys;
            if (std::find(keys.begin(), keys.end(), raw->detail) == keys.end()) return;
            e.type = EventType::flagsChanged;
            break;
        }
        default: return;
    }
    // Nobody asked: no query and no post for it. The left press and release still say where the drags
    // between them go.
    const bool leftButton = e.type == EventType::leftMouseDown || e.type == EventType::leftMouseUp;
    if (!wanted(leftButton ? leftButtonTypes : eventMask(e.type))) return;
    batch_.push_back(e);
}

std::chrono::milliseconds X11EventMonitor::onBatch() {
    if (batch_.empty()) return {};
    std::vector<InputEvent> events;
    events.swap(batch_);
    // One query for the batch: where the pointer is and what is held now.
    const auto pointer = askPointer();
    if (!pointer) return {};
    auto reading = std::make_shared<Reading>(
        Reading{this, inputRead_, (selected_ & XCB_INPUT_XI_EVENT_MASK_RAW_MOTION) != 0, pointer->location, pointer->mask});
    const bool dragged = events.back().type == EventType::leftMouseDragged;
    // Events go where the server sends them: a press and a plain move to the window under the
    // pointer, the drags and the release that follow a press to the window that took the press.
    std::optional<bool> ownHere;
    auto here = [&] {
        if (!ownHere) ownHere = pointer->child && ownReceiver(pointer->child);
        return *ownHere;
    };
    // Keys go to the focused window.
    bool flagsSeen = false;
    for (const InputEvent& e : events) flagsSeen |= e.type == EventType::flagsChanged || e.type == EventType::keyDown;
    const bool ownFocused = flagsSeen && ownFocus();
    std::vector<InputEvent> told;
    for (InputEvent& e : events) {
        bool ours = false;
        switch (e.type) {
            case EventType::leftMouseDown: ours = pressOwn_ = here(); break;
            case EventType::leftMouseDragged: ours = pressOwn_; break;
            case EventType::leftMouseUp: ours = std::exchange(pressOwn_, false); break;
            case EventType::flagsChanged:
            case EventType::keyDown: ours = ownFocused; break;
            default: ours = here(); break;
        }
        if (ours) continue;
        e.location = pointer->location;
        e.modifierFlags = flagsOf(pointer->mask);
        told.push_back(e);
    }
    // Drags where no monitor of drags has anything to do cost no post.
    auto isDrag = [](const InputEvent& e) { return e.type == EventType::leftMouseDragged; };
    if (std::any_of(told.begin(), told.end(), isDrag)) {
        std::lock_guard lock(monitors_->mutex);
        auto wanted = [&](const InputEvent& e) {
            for (const auto& [_, entry] : monitors_->entries)
                if ((entry.mask & eventMask(EventType::leftMouseDragged)) && entry.ignoredPress != e.press &&
                    !(entry.quietPress == e.press && entry.quietRegion.contains(e.location)))
                    return true;
            return false;
        };
        std::erase_if(told, [&](const InputEvent& e) { return isDrag(e) && !wanted(e); });
    }
    if (told.empty()) return {};
    // Handlers run on the main thread, in order; one removed meanwhile gets nothing more, nor drags of a
    // press it ignores. What they ask of the pointer, the batch's reading answers while it holds.
    mainQueue_.post([monitors = std::weak_ptr<Monitors>(monitors_), events = std::move(told), reading] {
        const Reading* outer = std::exchange(dispatched, reading.get());
        struct Restore {
            const Reading* outer;
            ~Restore() { dispatched = outer; }
        } restore{outer};
        for (const InputEvent& e : events) {
            auto m = monitors.lock();
            if (!m) return;
            auto takes = [&e](const Monitors::Entry& entry) {
                return (entry.mask & eventMask(e.type)) &&
                       !(e.type == EventType::leftMouseDragged && entry.ignoredPress == e.press);
            };
            std::vector<std::pair<std::uint64_t, std::function<void(const InputEvent&)>>> handlers;
            {
                std::lock_guard lock(m->mutex);
                for (const auto& [token, entry] : m->entries)
                    if (takes(entry)) handlers.emplace_back(token, entry.handler);
            }
            for (auto& [token, handler] : handlers) {
                {
                    std::lock_guard lock(m->mutex);
                    auto it = m->entries.find(token);
                    if (it == m->entries.end() || !takes(it->second)) continue;
                }
                handler(e);
            }
        }
    });
    return dragged ? dragRest : std::chrono::milliseconds(0);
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
