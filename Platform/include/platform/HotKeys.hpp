#pragma once
// Global hot keys: a key with modifiers that reaches this application whichever application is
// active. Key codes name key positions of the ANSI layout (the virtual key codes the window tools are
// written with, e.g. 48 Tab, 53 Escape, 123 to 126 the arrows); modifiers are the masks below. A
// backend maps both onto its own codes.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

namespace hotKeyModifier {
inline constexpr std::uint32_t command = 0x0100;
inline constexpr std::uint32_t shift = 0x0200;
inline constexpr std::uint32_t option = 0x0800;
inline constexpr std::uint32_t control = 0x1000;
}  // namespace hotKeyModifier

// A four-character code, e.g. fourCharCode("VMTS").
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// What a registration is known by in press events: a signature and a number.
struct HotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    bool operator==(const HotKeyID&) const = default;
};

// A registration, handed back by registerHotKey and given back to unregister it.
struct HotKeyRef {
    std::uint64_t value = 0;
    bool operator==(const HotKeyRef&) const = default;
};

// One press. The identifier is absent when the backend could not read it from the event.
struct HotKeyEvent {
    std::optional<HotKeyID> hotKeyID;
};

// One combination of a group registered together.
struct HotKeySpec {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    HotKeyID id;
};

class HotKeys {
public:
    using PressedHandler = std::function<int(const HotKeyEvent&)>;
    virtual ~HotKeys() = default;

    // Nothing when the combination cannot be had (another program holds it, or it is registered
    // already).
    virtual std::optional<HotKeyRef> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) = 0;
    virtual void unregisterHotKey(HotKeyRef ref) = 0;
    // Combinations that only make sense together (⌥Tab and ⌥⇧Tab): all of them are held, or none of them,
    // also where a backend takes its keys later. Nothing when one of them cannot be had; the references
    // otherwise, in the order given, each unregistered on its own.
    virtual std::optional<std::vector<HotKeyRef>> registerHotKeyGroup(const std::vector<HotKeySpec>& keys) {
        std::vector<HotKeyRef> refs;
        for (const HotKeySpec& key : keys) {
            const auto ref = registerHotKey(key.keyCode, key.modifiers, key.id);
            if (!ref) {
                for (const HotKeyRef taken : refs) unregisterHotKey(taken);
                return std::nullopt;
            }
            refs.push_back(*ref);
        }
        return refs;
    }

    // The one handler of the process for every press of every registered hot key; a later call
    // replaces it. It is called on whatever thread the backend receives presses on, must return at
    // once, and answers 0 when it handled the press.
    virtual void installPressedHandler(PressedHandler handler) = 0;
};

}  // namespace platform
