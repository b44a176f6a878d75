#pragma once
// Global hot keys on X11: passive key grabs on the root window of a connection of their own.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/HotKeys.hpp"
#include "x11/X11EventPump.hpp"

namespace platform::x11 {

// The X key code (evdev code + 8) of an ANSI key position; nothing for a key outside the table.
std::optional<xcb_keycode_t> xKeyCode(std::uint32_t ansiKeyCode);

class X11HotKeys final : public HotKeys {
public:
    explicit X11HotKeys(const char* display);
    ~X11HotKeys() override;

    std::optional<HotKeyRef> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) override;
    void unregisterHotKey(HotKeyRef ref) override;
    void installPressedHandler(PressedHandler handler) override;

private:
    struct Grab {
        xcb_keycode_t key = 0;
        std::uint32_t modifiers = 0;  // hotKeyModifier bits
        HotKeyID id;
    };
    std::optional<std::uint16_t> xMask(std::uint32_t modifiers) const;
    // The grabs of one combination with and without Lock and NumLock; false (nothing kept) when
    // the server refused any of them.
    bool grab(xcb_keycode_t key, std::uint16_t mask);
    void ungrab(xcb_keycode_t key, std::uint16_t mask);
    void onEvent(xcb_generic_event_t* event);
    void remap();

    std::uint8_t xkbEvent_ = 0;  // XKB's first event code; 0 without XKB
    std::mutex mutex_;
    ModifierMasks masks_;
    std::map<std::uint64_t, Grab> grabs_;
    std::set<xcb_keycode_t> down_;
    std::uint64_t next_ = 1;
    PressedHandler handler_;
    std::unique_ptr<EventPump> pump_;  // its thread is ended first by the destructor
};

}  // namespace platform::x11
