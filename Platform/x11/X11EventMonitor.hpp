#pragma once
// Global input monitors on X11: XInput 2 raw events of every master device, selected on the root of a
// connection of their own. Raw events reach every client that asks, also while another client grabs
// the pointer (XInput 2.1 and later), which is when the window manager moves a dragged window.
// Pointer motion comes at the device's rate, so it is asked of the server only while a monitor wants
// it: always for plain moves, between a left press and its release for drags.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Support/Clock.hpp"
#include "platform/EventMonitor.hpp"
#include "x11/X11EventPump.hpp"

namespace platform::x11 {

class X11EventMonitor final : public EventMonitor {
public:
    // `origin`: the primary monitor's top-left in root coordinates, where global coordinates start.
    X11EventMonitor(const char* display, support::Scheduler& mainQueue, support::Point origin);
    ~X11EventMonitor() override;

    std::optional<MonitorToken> addGlobalMonitor(EventMask mask, std::function<void(const InputEvent&)> handler) override;
    void removeMonitor(MonitorToken token) override;
    std::optional<support::Point> pointerLocation() override;
    std::uint64_t modifierFlags() override;
    std::optional<std::uint64_t> pressedMouseButtons() override;

private:
    struct Raw {
        std::uint16_t type = 0;
        std::uint32_t detail = 0;
        std::uint32_t button = 0;  // of a button event: the button as clients know it, 0 when switched off
    };
    struct Monitors;
    struct Pointer {
        support::Point location;
        std::uint16_t mask = 0;
        xcb_window_t child = 0;
    };
    std::optional<Pointer> queryPointer();
    std::uint64_t flagsOf(std::uint16_t mask);
    // Asks the server for the raw events the monitors want now, when that differs from what it sends.
    // Under `mutex_`.
    void select();
    // Whether a monitor wants any of the types.
    bool wanted(EventMask types) const { return (wanted_.load() & types) != 0; }
    void onEvent(xcb_generic_event_t* event);
    void onBatch();
    // Whether the window that takes the pointer's events where it is now, below the top-level window
    // there, belongs to this process. A window that lets input through, or the window manager's frame
    // around one of ours, does not count.
    bool ownReceiver(xcb_window_t topLevel);
    bool ownFocus();
    std::optional<Pid> pidOf(xcb_window_t window);
    // Raw button numbers are physical: the server maps them for clients through the device's own
    // button map, then the core pointer map. The device's map is read at each press, as a change of
    // it reaches only clients that opened the device; the core map again at each MappingNotify.
    std::vector<std::uint8_t> readCoreMap();
    std::uint32_t logicalButton(std::uint16_t device, std::uint32_t raw);

    support::Scheduler& mainQueue_;
    support::Point origin_;
    std::uint8_t xinputOpcode_ = 0;
    bool supported_ = false;
    bool hasRes_ = false;
    xcb_atom_t activeWindow_ = 0;
    std::mutex masksMutex_;
    ModifierMasks masks_;
    ModifierMasks masks();
    std::shared_ptr<Monitors> monitors_;
    // The types some monitor wants: the union of their masks.
    std::atomic<EventMask> wanted_{0};
    std::mutex mutex_;  // the selection and what it depends on
    std::uint32_t selected_ = 0;  // the raw event bits the server sends
    std::atomic<bool> leftHeld_{false};  // the left button, as its raw events tell
    // The event thread's own.
    std::vector<Raw> batch_;
    bool button1_ = false;
    // Whether the window that took the left press is one of ours: its drags and release go there too.
    bool pressOwn_ = false;
    std::vector<std::uint8_t> coreMap_;
    // Pressed buttons by (device, raw number) and what each meant when pressed.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> pressed_;
    std::unordered_map<xcb_window_t, bool> own_;
    std::unique_ptr<EventPump> pump_;  // its thread is ended first by the destructor
};

}  // namespace platform::x11
