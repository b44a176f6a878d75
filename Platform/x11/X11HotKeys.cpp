#include "x11/X11HotKeys.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

// The XKB header names a field `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xinput.h>

#include "x11/X11Replies.hpp"

namespace platform::x11 {

std::optional<xcb_keysym_t> keySymbol(std::uint32_t ansiKeyCode) {
    static constexpr std::pair<std::uint32_t, xcb_keysym_t> table[] = {
        {48, 0xff09},  {50, 0x0060},  {53, 0xff1b},  {36, 0xff0d},  {3, 0x0066},   {8, 0x0063},   {18, 0x0031},
        {19, 0x0032},  {20, 0x0033},  {21, 0x0034},  {23, 0x0035},  {22, 0x0036},  {26, 0x0037},  {28, 0x0038},
        {25, 0x0039},  {123, 0xff51}, {124, 0xff53}, {126, 0xff52}, {125, 0xff54},
    };
    for (const auto& [ansi, symbol] : table)
        if (ansi == ansiKeyCode) return symbol;
    return std::nullopt;
}

namespace {
// Pointer buttons and anything else a key event's state may carry besides the eight modifiers.
constexpr std::uint16_t modifierBits = 0xFF;

// The first key code that carries each symbol, by column first: a symbol on a key of its own (Left)
// wins over the same symbol on a shifted or second-group level.
std::map<xcb_keysym_t, xcb_keycode_t> keyCodes(xcb_connection_t* c) {
    std::map<xcb_keysym_t, xcb_keycode_t> codes;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    auto map = own(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (!map) return codes;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(map.get());
    const int perKey = map->keysyms_per_keycode;
    for (int column = 0; column < perKey; ++column)
        for (int key = 0; key < count; ++key)
            if (const xcb_keysym_t symbol = symbols[key * perKey + column]; symbol != XCB_NO_SYMBOL)
                codes.emplace(symbol, static_cast<xcb_keycode_t>(first + key));
    return codes;
}

// The master keyboard, whose XInput 2 grabs are the ones a window manager makes; 0 without XInput 2.
std::uint16_t masterKeyboard(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
    if (!xi || !xi->present) return 0;
    auto version = own(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr));
    if (!version || version->major_version < 2) return 0;
    auto devices = own(xcb_input_xi_query_device_reply(
        c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER), nullptr));
    if (!devices) return 0;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it))
        if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) return it.data->deviceid;
    return 0;
}
}  // namespace

X11HotKeys::X11HotKeys(const char* display, std::function<bool()> keysAllowed)
    : keysAllowed_(std::move(keysAllowed)), pump_(std::make_unique<EventPump>(display)) {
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
    keyboard_ = masterKeyboard(c);
    if (keyboard_) xInput_ = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    masks_ = readModifierMasks(c);
    codes_ = keyCodes(c);
    holding_ = !keysAllowed_ || keysAllowed_();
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

std::optional<xcb_keycode_t> X11HotKeys::keyCode(std::uint32_t ansiKeyCode) const {
    const auto symbol = keySymbol(ansiKeyCode);
    if (!symbol) return std::nullopt;
    const auto it = codes_.find(*symbol);
    if (it == codes_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::uint16_t> X11HotKeys::variants(std::uint16_t mask) const {
    std::vector<std::uint16_t> list{mask, static_cast<std::uint16_t>(mask | XCB_MOD_MASK_LOCK)};
    if (masks_.numLock) {
        list.push_back(static_cast<std::uint16_t>(mask | masks_.numLock));
        list.push_back(static_cast<std::uint16_t>(mask | masks_.numLock | XCB_MOD_MASK_LOCK));
    }
    return list;
}

bool X11HotKeys::grab(xcb_keycode_t key, const std::vector<std::uint16_t>& sets) {
    xcb_connection_t* c = pump_->connection();
    // The XInput 2 grab first: the core grab, made last, is the one the server finds first and so the
    // one a press activates, as a core key event. A press between the two activates the XInput 2 one.
    bool refused = false;
    if (keyboard_) {
        const std::vector<std::uint32_t> modifiers(sets.begin(), sets.end());
        const std::uint32_t events = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
        auto reply = own(xcb_input_xi_passive_grab_device_reply(
            c,
            xcb_input_xi_passive_grab_device(c, XCB_CURRENT_TIME, pump_->root(), XCB_NONE, key, keyboard_,
                                             static_cast<std::uint16_t>(modifiers.size()), 1,
                                             XCB_INPUT_GRAB_TYPE_KEYCODE, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                             XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &events, modifiers.data()),
            nullptr));
        // The reply lists the modifier sets another client holds.
        refused = !reply || reply->num_modifiers > 0;
    }
    std::vector<std::uint16_t> taken;
    if (!refused) {
        std::vector<xcb_void_cookie_t> cookies;
        for (std::uint16_t set : sets)
            cookies.push_back(xcb_grab_key_checked(c, 1, pump_->root(), set, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            if (xcb_generic_error_t* error = xcb_request_check(c, cookies[i])) {
                refused = true;
                std::free(error);
            } else {
                taken.push_back(sets[i]);
            }
        }
    }
    if (refused) {
        // Another client holds the combination (in some variant): give back what was taken.
        for (std::uint16_t m : taken) xcb_ungrab_key(c, key, pump_->root(), m);
        ungrabXInput(key, sets);
        xcb_flush(c);
    }
    return !refused;
}

void X11HotKeys::ungrabXInput(xcb_keycode_t key, const std::vector<std::uint16_t>& sets) {
    // Only this client's grabs go: another's of the same combination stay.
    if (!keyboard_) return;
    const std::vector<std::uint32_t> modifiers(sets.begin(), sets.end());
    xcb_input_xi_passive_ungrab_device(pump_->connection(), pump_->root(), key, keyboard_,
                                       static_cast<std::uint16_t>(modifiers.size()), XCB_INPUT_GRAB_TYPE_KEYCODE,
                                       modifiers.data());
}

void X11HotKeys::ungrab(const Grab& g) {
    if (!g.key) return;
    xcb_connection_t* c = pump_->connection();
    for (std::uint16_t set : g.held) xcb_ungrab_key(c, g.key, pump_->root(), set);
    ungrabXInput(g.key, g.held);
    xcb_flush(c);
}

std::uint32_t X11HotKeys::clientBase() const {
    xcb_connection_t* c = pump_->connection();
    return c ? xcb_get_setup(c)->resource_id_base : 0;
}

bool X11HotKeys::holding() {
    std::lock_guard lock(mutex_);
    return holding_;
}

std::optional<std::pair<xcb_keycode_t, std::vector<std::uint16_t>>> X11HotKeys::target(const Grab& g) const {
    const auto key = keyCode(g.ansiKey);
    const auto mask = xMask(g.modifiers);
    if (!key || !mask) return std::nullopt;
    return std::make_pair(*key, variants(*mask));
}

bool X11HotKeys::registered(xcb_keycode_t key, std::uint16_t mask) const {
    // The server lets one client grab the same combination twice; this side refuses it.
    for (const auto& [ref, g] : grabs_)
        if (keyCode(g.ansiKey) == key && xMask(g.modifiers) == mask) return true;
    return false;
}

std::optional<HotKeyRef> X11HotKeys::registerHotKey(std::uint32_t ansiKey, std::uint32_t modifiers, HotKeyID id) {
    auto refs = registerHotKeyGroup({HotKeySpec{ansiKey, modifiers, id}});
    if (!refs) return std::nullopt;
    return refs->front();
}

std::optional<std::vector<HotKeyRef>> X11HotKeys::registerHotKeyGroup(const std::vector<HotKeySpec>& keys) {
    if (keys.empty() || !pump_->connection() || xcb_connection_has_error(pump_->connection())) return std::nullopt;
    EventPump::Settled settled{*pump_};
    std::lock_guard lock(mutex_);
    std::vector<Grab> adding;
    for (const HotKeySpec& spec : keys) {
        Grab g{spec.keyCode, 0, {}, spec.modifiers, spec.id};
        const auto t = keySymbol(spec.keyCode) ? target(g) : std::nullopt;
        if (!t || registered(t->first, *xMask(spec.modifiers))) return std::nullopt;
        for (const Grab& other : adding)
            if (other.ansiKey == spec.keyCode && xMask(other.modifiers) == xMask(spec.modifiers)) return std::nullopt;
        adding.push_back(std::move(g));
    }
    const std::uint64_t group = keys.size() > 1 ? nextGroup_++ : 0;
    std::vector<std::uint64_t> refs;
    for (Grab& g : adding) {
        g.group = group;
        refs.push_back(next_++);
        grabs_[refs.back()] = std::move(g);
    }
    // Taken once a window manager has started, if it leaves them all free.
    if (holding_) {
        grabTogether(refs);
        if (grabs_[refs.front()].yielded) {
            for (std::uint64_t ref : refs) grabs_.erase(ref);
            return std::nullopt;
        }
    }
    std::vector<HotKeyRef> handed;
    for (std::uint64_t ref : refs) handed.push_back(HotKeyRef{ref});
    return handed;
}

std::vector<std::uint64_t> X11HotKeys::together(std::uint64_t ref) const {
    const auto it = grabs_.find(ref);
    if (it == grabs_.end()) return {};
    if (!it->second.group) return {ref};
    std::vector<std::uint64_t> refs;
    for (const auto& [other, g] : grabs_)
        if (g.group == it->second.group) refs.push_back(other);
    return refs;
}

void X11HotKeys::grabTogether(const std::vector<std::uint64_t>& refs) {
    bool refused = false;
    for (std::uint64_t ref : refs) {
        Grab& g = grabs_[ref];
        if (g.key) continue;
        auto t = target(g);
        if (!t) continue;  // its key or modifier is not on the keyboard now: it holds nothing
        if (!grab(t->first, t->second)) {
            refused = true;
            break;
        }
        g.key = t->first;
        g.held = std::move(t->second);
    }
    if (!refused) return;
    // Another client holds one of them: they are all left to it.
    for (std::uint64_t ref : refs) {
        Grab& g = grabs_[ref];
        ungrab(g);
        g.key = 0;
        g.held.clear();
        g.yielded = true;
    }
}

void X11HotKeys::unregisterHotKey(HotKeyRef ref) {
    EventPump::Settled settled{*pump_};
    std::lock_guard lock(mutex_);
    auto it = grabs_.find(ref.value);
    if (it == grabs_.end()) return;
    const Grab g = it->second;
    grabs_.erase(it);
    ungrab(g);
}

void X11HotKeys::installPressedHandler(PressedHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void X11HotKeys::followWindowManager() {
    if (!pump_->connection() || xcb_connection_has_error(pump_->connection())) return;
    EventPump::Settled settled{*pump_};
    std::lock_guard lock(mutex_);
    const bool allowed = !keysAllowed_ || keysAllowed_();
    if (allowed == holding_) return;
    holding_ = allowed;
    for (auto& [ref, g] : grabs_) {
        if (allowed) continue;
        // Given back at once: a window manager coming next grabs its keys as it starts.
        ungrab(g);
        g.key = 0;
        g.held.clear();
        g.yielded = false;
    }
    if (allowed)
        for (const auto& [ref, g] : std::map<std::uint64_t, Grab>(grabs_))
            if (!grabs_[ref].key && !grabs_[ref].yielded) grabTogether(together(ref));
    down_.clear();
}

void X11HotKeys::remap() {
    // A new keyboard mapping may move the keys and the modifiers: a combination whose key or modifier
    // sets moved is grabbed again, on the key that now carries its symbol. One that has not moved keeps
    // its grab, so that a window manager grabbing again at the same change cannot take it meanwhile;
    // one another client took meanwhile is left to it (its grab answers no press here), with its group.
    xcb_connection_t* c = pump_->connection();
    masks_ = readModifierMasks(c);
    codes_ = keyCodes(c);
    for (auto& [ref, g] : grabs_) {
        // Left to the client that held it when the window manager started: it grabs again at this
        // change too (kglobalaccel does), and must not find it taken meanwhile.
        if (g.yielded) continue;
        const auto t = target(g);
        if (t && g.key == t->first && g.held == t->second) continue;
        ungrab(g);
        g.key = 0;
        g.held.clear();
    }
    if (holding_)
        for (const auto& [ref, g] : std::map<std::uint64_t, Grab>(grabs_))
            if (!grabs_[ref].key && !grabs_[ref].yielded) grabTogether(together(ref));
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
        released(reinterpret_cast<xcb_key_release_event_t*>(event)->detail);
        return;
    }
    if (type == XCB_KEY_PRESS) {
        const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
        pressed(press->detail, press->state);
        return;
    }
    // Only a grab of this connection's own sends key events as XInput 2 ones: a press that found the
    // XInput 2 grab alone (the core one not yet made, or already given back) is as much a press.
    if (type == XCB_GE_GENERIC && xInput_ &&
        reinterpret_cast<xcb_ge_generic_event_t*>(event)->extension == xInput_) {
        const auto* key = reinterpret_cast<xcb_input_key_press_event_t*>(event);
        if (key->event_type == XCB_INPUT_KEY_RELEASE) released(static_cast<xcb_keycode_t>(key->detail));
        if (key->event_type == XCB_INPUT_KEY_PRESS)
            pressed(static_cast<xcb_keycode_t>(key->detail), static_cast<std::uint16_t>(key->mods.effective));
    }
}

void X11HotKeys::released(xcb_keycode_t key) {
    std::lock_guard lock(mutex_);
    down_.erase(key);
}

void X11HotKeys::pressed(xcb_keycode_t key, std::uint16_t state) {
    PressedHandler handler;
    std::optional<HotKeyID> id;
    {
        std::lock_guard lock(mutex_);
        if (!down_.insert(key).second) return;  // auto-repeat of a held key
        const auto ignored = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | masks_.numLock);
        const auto modifiers = static_cast<std::uint16_t>(state & modifierBits & ~ignored);
        for (const auto& [ref, g] : grabs_) {
            if (g.key == key && xMask(g.modifiers) == modifiers) {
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
