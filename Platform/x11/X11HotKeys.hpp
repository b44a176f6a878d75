#pragma once
// Global hot keys on X11: passive key grabs on the root window of a connection of their own. Each
// combination is held by a core grab and by an XInput 2 grab on the master keyboard: the two kinds
// never conflict, and a window manager may bind its keys by either (mutter by XInput 2); a press comes
// by whichever of the two it activates. A combination another client holds by either kind is left to
// it; one held here stays here when that client grabs again. Key codes are looked up by symbol, and
// everything is grabbed again when the map changes.
// The keys are held only while a window manager answers and has bound its own (the window-manager
// watch says when): a registration made before, or kept while one goes, holds nothing until the next one
// has started and grabbed its own keys, and then takes only what that one left free, as when the window
// manager was there first. The combinations of a group go together: where another client holds one of
// them, none of them is held.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/HotKeys.hpp"
#include "x11/X11EventPump.hpp"

namespace platform::x11 {

// The key symbol an ANSI key position carries on a US keyboard (Tab, grave, the arrows, …); nothing for
// a key outside the table. Grabs take the key code that the server's own map gives that symbol, so
// that they follow any key map, not only evdev's.
std::optional<xcb_keysym_t> keySymbol(std::uint32_t ansiKeyCode);

class X11HotKeys final : public HotKeys {
public:
    // `keysAllowed` tells whether the keys may be held now; without it they always may.
    explicit X11HotKeys(const char* display, std::function<bool()> keysAllowed = {});
    ~X11HotKeys() override;

    std::optional<HotKeyRef> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) override;
    std::optional<std::vector<HotKeyRef>> registerHotKeyGroup(const std::vector<HotKeySpec>& keys) override;
    void unregisterHotKey(HotKeyRef ref) override;
    void installPressedHandler(PressedHandler handler) override;
    // Brings the grabs in line with whether the keys may be held now: all given back when they may not,
    // and each registration grabbed that another client leaves free (with all of its group) when they
    // may. Any thread.
    void followWindowManager();
    // The resource-id base of this side's connection, which makes the grabs: 0 without one.
    std::uint32_t clientBase() const;
    // Whether the keys are held now (or would be, when registered): followWindowManager last found that
    // they may be.
    bool holding();

private:
    struct Grab {
        std::uint32_t ansiKey = 0;
        xcb_keycode_t key = 0;              // the key grabbed; 0 when nothing is held
        std::vector<std::uint16_t> held;    // the modifier sets grabbed on it
        std::uint32_t modifiers = 0;        // hotKeyModifier bits
        HotKeyID id;
        bool yielded = false;               // another client held it (or one of its group) when the window
                                            // manager started
        std::uint64_t group = 0;            // registered together with the others of this number; 0: alone
    };
    // Grabs each registration not held yet of `refs`, a group's or a single one; none of a group when one
    // of them is refused, which are then left to the client that holds them.
    void grabTogether(const std::vector<std::uint64_t>& refs);
    // The references of the registrations of `group` (or `ref` alone outside one).
    std::vector<std::uint64_t> together(std::uint64_t ref) const;
    // A registration's key code and modifier sets, when its key and modifiers are on the keyboard.
    std::optional<std::pair<xcb_keycode_t, std::vector<std::uint16_t>>> target(const Grab& g) const;
    // Whether the combination is registered here already.
    bool registered(xcb_keycode_t key, std::uint16_t mask) const;
    // The key code of an ANSI key position in the current map.
    std::optional<xcb_keycode_t> keyCode(std::uint32_t ansiKeyCode) const;
    // The modifier sets a grab of `mask` takes: with and without Lock and NumLock.
    std::vector<std::uint16_t> variants(std::uint16_t mask) const;
    std::optional<std::uint16_t> xMask(std::uint32_t modifiers) const;
    // The grabs of one key with the modifier sets given, by both kinds; false (nothing kept) when
    // another client holds any of them by either kind.
    bool grab(xcb_keycode_t key, const std::vector<std::uint16_t>& sets);
    void ungrab(const Grab& g);
    void ungrabXInput(xcb_keycode_t key, const std::vector<std::uint16_t>& sets);
    void onEvent(xcb_generic_event_t* event);
    // A key event of a grab, core or XInput 2; `state` the modifiers and buttons down with it.
    void pressed(xcb_keycode_t key, std::uint16_t state);
    void released(xcb_keycode_t key);
    void remap();

    std::uint8_t xkbEvent_ = 0;  // XKB's first event code; 0 without XKB
    std::uint16_t keyboard_ = 0;  // the master keyboard's XInput 2 device; 0 without XInput 2
    std::uint8_t xInput_ = 0;     // XInput's major opcode, which its events name; 0 without XInput 2
    std::mutex mutex_;
    ModifierMasks masks_;
    std::map<xcb_keysym_t, xcb_keycode_t> codes_;  // the first key code of each symbol in the map
    std::map<std::uint64_t, Grab> grabs_;
    std::set<xcb_keycode_t> down_;
    std::function<bool()> keysAllowed_;
    bool holding_ = false;  // keys are grabbed: a window manager answers and has bound its own
    std::uint64_t next_ = 1, nextGroup_ = 1;
    PressedHandler handler_;
    std::unique_ptr<EventPump> pump_;  // its thread is ended first by the destructor
};

}  // namespace platform::x11
