#include "x11/X11HotKeys.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

// The XKB header names a field `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace platform::x11 {

std::optional<xcb_keycode_t> xKeyCode(std::uint32_t ansiKeyCode) {
    static constexpr std::pair<std::uint32_t, xcb_keycode_t> table[] = {
        {48, 23},  {50, 49},  {53, 9},   {36, 36},  {3, 41},   {8, 54},   {18, 10},  {19, 11},
        {20, 12},  {21, 13},  {23, 14},  {22, 15},  {26, 16},  {28, 17},  {25, 18},  {123, 113},
        {124, 114}, {126, 111}, {125, 116},
    };
    for (const auto& [ansi, x] : table)
        if (ansi == ansiKeyCode) return x;
    return std::nullopt;
}

namespace {
// Pointer buttons and anything else a key event's state may carry besides the eight modifiers.
constexpr std::uint16_t modifierBits = 0xFF;
}  // namespace

X11HotKeys::X11HotKeys(const char* display) : pump_(std::make_unique<EventPump>(display)) {
    xcb_connection_t* c = pump_->connection();
    if (!c) return;
    // Held keys repeat as presses alone, so a press of a key already down is a repeat.
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    if (xkb && xkb->present) {
        free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
        const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        free(xcb_xkb_per_client_flags_reply(
            c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
        // A client that speaks XKB is told of mapping changes by XKB only.
        xkbEvent_ = xkb->first_event;
        const std::uint16_t changes = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        const xcb_xkb_select_events_details_t none{};
        xcb_xkb_select_events_aux(c, XCB_XKB_ID_USE_CORE_KBD, changes, 0, changes, 0xFFFF, 0xFFFF, &none);
    }
    masks_ = readModifierMasks(c);
    pump_->start([this](xcb_generic_event_t* event) { onEvent(event); });
}

// The thread calls into this object: it ends before anything here goes.
X11HotKeys::~X11HotKeys() { pump_->stop(); }

std::optional<std::uint16_t> X11HotKeys::xMask(std::uint32_t modifiers) const {
    // Without the modifier on the keyboard the grab would take the key with fewer modifiers, plain
    // Tab for ⌥Tab: such a combination cannot be had.
    if (((modifiers & hotKeyModifier::option) && !masks_.alt) || ((modifiers & hotKeyModifier::command) && !masks_.super))
        return std::nullopt;
    std::uint16_t mask = 0;
    if (modifiers & hotKeyModifier::control) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & hotKeyModifier::shift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & hotKeyModifier::option) mask |= masks_.alt;
    if (modifiers & hotKeyModifier::command) mask |= masks_.super;
    return mask;
}

bool X11HotKeys::grab(xcb_keycode_t key, std::uint16_t mask) {
    xcb_connection_t* c = pump_->connection();
    std::vector<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK};
    if (masks_.numLock) {
        variants.push_back(masks_.numLock);
        variants.push_back(static_cast<std::uint16_t>(masks_.numLock | XCB_MOD_MASK_LOCK));
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t extra : variants)
        cookies.push_back(xcb_grab_key_checked(c, 1, pump_->root(), static_cast<std::uint16_t>(mask | extra), key,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    std::vector<std::uint16_t> taken;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookies[i])) {
            refused = true;
            std::free(error);
        } else {
            taken.push_back(static_cast<std::uint16_t>(mask | variants[i]));
        }
    }
    if (refused) {
        // Another client holds the combination (in some variant): give back what was taken.
        for (std::uint16_t m : taken) xcb_ungrab_key(c, key, pump_->root(), m);
        xcb_flush(c);
    }
    return !refused;
}

void X11HotKeys::ungrab(xcb_keycode_t key, std::uint16_t mask) {
    xcb_connection_t* c = pump_->connection();
    std::vector<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK};
    if (masks_.numLock) {
        variants.push_back(masks_.numLock);
        variants.push_back(static_cast<std::uint16_t>(masks_.numLock | XCB_MOD_MASK_LOCK));
    }
    for (std::uint16_t extra : variants) xcb_ungrab_key(c, key, pump_->root(), static_cast<std::uint16_t>(mask | extra));
    xcb_flush(c);
}

std::optional<HotKeyRef> X11HotKeys::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) {
    const auto key = xKeyCode(keyCode);
    if (!key || !pump_->connection() || xcb_connection_has_error(pump_->connection())) return std::nullopt;
    EventPump::Settled settled{*pump_};
    std::lock_guard lock(mutex_);
    const auto mask = xMask(modifiers);
    if (!mask) return std::nullopt;
    // The server lets one client grab the same combination twice; this side refuses it.
    for (const auto& [ref, g] : grabs_)
        if (g.key == *key && xMask(g.modifiers) == mask) return std::nullopt;
    if (!grab(*key, *mask)) return std::nullopt;
    const std::uint64_t ref = next_++;
    grabs_[ref] = Grab{*key, modifiers, id};
    return HotKeyRef{ref};
}

void X11HotKeys::unregisterHotKey(HotKeyRef ref) {
    EventPump::Settled settled{*pump_};
    std::lock_guard lock(mutex_);
    auto it = grabs_.find(ref.value);
    if (it == grabs_.end()) return;
    const Grab g = it->second;
    grabs_.erase(it);
    if (const auto mask = xMask(g.modifiers)) ungrab(g.key, *mask);
}

void X11HotKeys::installPressedHandler(PressedHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void X11HotKeys::remap() {
    // A new keyboard mapping may move the modifiers: every combination is grabbed again.
    xcb_connection_t* c = pump_->connection();
    for (const auto& [ref, g] : grabs_)
        if (const auto mask = xMask(g.modifiers)) ungrab(g.key, *mask);
    masks_ = readModifierMasks(c);
    for (const auto& [ref, g] : grabs_)
        if (const auto mask = xMask(g.modifiers)) grab(g.key, *mask);
    down_.clear();
}

void X11HotKeys::onEvent(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (xkbEvent_ && type == xkbEvent_) {
        const auto* notify = reinterpret_cast<const xcb_xkb_map_notify_event_t*>(event);
        if (notify->xkbType == XCB_XKB_MAP_NOTIFY || notify->xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) {
            std::lock_guard lock(mutex_);
            remap();
        }
        return;
    }
    if (type == XCB_MAPPING_NOTIFY) {
        auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
        if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER) {
            std::lock_guard lock(mutex_);
            remap();
        }
        return;
    }
    if (type == XCB_KEY_RELEASE) {
        std::lock_guard lock(mutex_);
        down_.erase(reinterpret_cast<xcb_key_release_event_t*>(event)->detail);
        return;
    }
    if (type != XCB_KEY_PRESS) return;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    PressedHandler handler;
    std::optional<HotKeyID> id;
    {
        std::lock_guard lock(mutex_);
        if (!down_.insert(press->detail).second) return;  // auto-repeat of a held key
        const auto ignored = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | masks_.numLock);
        const auto state = static_cast<std::uint16_t>(press->state & modifierBits & ~ignored);
        for (const auto& [ref, g] : grabs_) {
            if (g.key == press->detail && xMask(g.modifiers) == state) {
                id = g.id;
                break;
            }
        }
        if (!id) return;
        handler = handler_;
    }
    if (handler) handler(HotKeyEvent{id});
}

}  // namespace platform::x11
