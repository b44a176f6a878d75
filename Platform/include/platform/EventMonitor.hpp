#pragma once
// Global input: monitors of pointer and modifier events that go to other applications, and the
// pointer and modifier state as it is now.
//
// Event types, masks and modifier flags use the values the window tools are written with, so that a
// backend maps its own input events onto them once.
#include <cstdint>
#include <functional>
#include <optional>

#include "Support/Geometry.hpp"
#include "platform/Common.hpp"

namespace platform {

enum class EventType : std::uint8_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    mouseMoved = 5,
    leftMouseDragged = 6,
    keyDown = 10,  // a backend may tell only the keys the tools watch: at least Escape
    flagsChanged = 12,
};

using EventMask = std::uint64_t;
constexpr EventMask eventMask(EventType type) { return EventMask{1} << static_cast<unsigned>(type); }

namespace modifierFlag {
inline constexpr std::uint64_t capsLock = 1u << 16;
inline constexpr std::uint64_t shift = 1u << 17;
inline constexpr std::uint64_t control = 1u << 18;
inline constexpr std::uint64_t option = 1u << 19;
inline constexpr std::uint64_t command = 1u << 20;
inline constexpr std::uint64_t numericPad = 1u << 21;
inline constexpr std::uint64_t help = 1u << 22;
inline constexpr std::uint64_t function = 1u << 23;
// The part of the flags that does not depend on the device.
inline constexpr std::uint64_t deviceIndependentMask = 0xFFFF0000u;
}  // namespace modifierFlag

namespace mouseButton {
inline constexpr std::uint64_t left = 1u << 0;
inline constexpr std::uint64_t right = 1u << 1;
}  // namespace mouseButton

struct InputEvent {
    EventType type = EventType::mouseMoved;
    support::Point location;          // top-left global coordinates
    std::uint64_t modifierFlags = 0;  // modifierFlag bits
    // Of a left press, its drags and its release: which left press they belong to (counted from 1 by
    // the backend; 0 when it does not count them).
    std::uint64_t press = 0;
    std::uint16_t keyCode = 0;  // of a key-down: the key's code as hot keys take it (53 Escape)
};

inline constexpr std::uint16_t escapeKeyCode = 53;

using MonitorToken = ObserverToken;

class EventMonitor {
public:
    virtual ~EventMonitor() = default;

    // Calls the handler on the main thread for each event of the masked types that goes to another
    // application (events that this application's own windows receive never reach it; a window that
    // lets input through does not count). Nothing when the system refuses the monitor.
    virtual std::optional<MonitorToken> addGlobalMonitor(EventMask mask,
                                                         std::function<void(const InputEvent&)> handler) = 0;
    virtual void removeMonitor(MonitorToken token) = 0;
    // The monitor wants no more drags of the left press `press` (its handler found the press starts
    // nothing it follows); the next press brings them back. A backend may then stop reading the
    // pointer's moves until the release; a press already over changes nothing.
    virtual void ignoreDrags(MonitorToken token, std::uint64_t press) {
        (void)token;
        (void)press;
    }
    // Drags of the left press `press` with the pointer within `region` (top-left global coordinates) give
    // the monitor nothing to do: a backend may hold them back rather than wake the main thread for them.
    // Drags outside it and every other event still come; a later call moves the region, and the next
    // press or a change of the screens' layout (the region is in the old coordinates) ends it.
    virtual void quietDragsWithin(MonitorToken token, std::uint64_t press, const support::Rect& region) {
        (void)token;
        (void)press;
        (void)region;
    }

    // The pointer now, in top-left global coordinates; nothing when it cannot be read.
    virtual std::optional<support::Point> pointerLocation() = 0;
    // The modifier keys held now, combined over all input devices.
    virtual std::uint64_t modifierFlags() = 0;
    // The mouse buttons held now (mouseButton bits); nothing when they cannot be read.
    virtual std::optional<std::uint64_t> pressedMouseButtons() = 0;
};

}  // namespace platform
