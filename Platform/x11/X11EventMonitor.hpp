#pragma once
// Global input monitors on X11: XInput 2 raw events of every master device, selected on the root of a
// connection of their own. Raw events reach every client that asks, also while another client grabs
// the pointer (XInput 2.1 and later), which is when the window manager moves a dragged window.
// Pointer motion comes at the device's rate, so it is asked of the server only while a monitor wants
// it: always for plain moves, between a left press and its release for drags, unless every monitor of
// drags has said it ignores that press. Keys are read only for monitors of keys or modifier changes, button
// presses only for monitors of buttons, and button releases only while a left press is followed; a scroll
// wheel's notches, which the server sends as buttons whatever is asked, are dropped as they arrive.
#include <xcb/xinput.h>

#include <atomic>
#include <chrono>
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
    // Global coordinates start at the primary monitor's top-left, wherever the screens' layout puts it
    // now: the monitor follows RandR's word of every change.
    X11EventMonitor(const char* display, support::Scheduler& mainQueue);
    ~X11EventMonitor() override;

    std::optional<MonitorToken> addGlobalMonitor(EventMask mask, std::function<void(const InputEvent&)> handler) override;
    void removeMonitor(MonitorToken token) override;
    // Once every monitor of drags ignores the press under way, its moves are no longer asked of the
    // server.
    void ignoreDrags(MonitorToken token, std::uint64_t press) override;
    // Such drags are still read with their batch's pointer query, but not posted.
    void quietDragsWithin(MonitorToken token, std::uint64_t press, const support::Rect& region) override;
    std::optional<support::Point> pointerLocation() override;
    std::uint64_t modifierFlags() override;
    std::optional<std::uint64_t> pressedMouseButtons() override;
    // The connection and thread the raw events come on, for readers of events that come with them.
    std::shared_ptr<EventPump> pump() const { return pump_; }

private:
    struct Monitors;
    struct Pointer {
        support::Point location;
        std::uint16_t mask = 0;
        xcb_window_t child = 0;
    };
    // The pointer as the server has it now; during the handlers of a batch, the batch's own reading as
    // long as no input came since (while the moves are read, none did: the pointer is where it was).
    std::optional<Pointer> queryPointer();
    std::optional<Pointer> askPointer();
    std::uint64_t flagsOf(std::uint16_t mask);
    // Asks the server for the raw events the monitors want now, when that differs from what it sends.
    // Under `mutex_`.
    void select();
    // Whether a monitor wants any of the types.
    bool wanted(EventMask types) const { return (wanted_.load() & types) != 0; }
    // Whether a monitor still wants the drags of the left press under way.
    bool dragsWanted() const { return wanted(eventMask(EventType::leftMouseDragged)) && dragsIgnored_ != press_; }
    void onEvent(xcb_generic_event_t* event);
    void onRaw(const xcb_input_raw_button_press_event_t* raw);
    // Tells the batch's events; answers how long to rest before reading more: a frame while a drag is
    // followed, so that its moves come at the rate a zone can be shown.
    std::chrono::milliseconds onBatch();
    // Whether the window that takes the pointer's events where it is now, below the top-level window
    // there, belongs to this process. A window that lets input through, or the window manager's frame
    // around one of ours, does not count.
    bool ownReceiver(xcb_window_t topLevel);
    bool ownFocus();
    std::optional<Pid> pidOf(xcb_window_t window);
    // The primary monitor's top-left in root coordinates, as RandR gives it now.
    void readOrigin();
    // Raw button numbers are physical: the server maps them for clients through the device's own
    // button map, then the core pointer map. Both are read once and again when the server tells of a
    // change: the core map at MappingNotify, a device's map at its DeviceMappingNotify (an XInput 1
    // event of opened devices, which `watchDeviceMaps` asks for) or when devices come and go.
    std::vector<std::uint8_t> readCoreMap();
    void watchDeviceMaps();
    std::uint32_t logicalButton(std::uint16_t device, std::uint32_t raw);

    support::Scheduler& mainQueue_;
    std::uint8_t xinputOpcode_ = 0;
    std::uint8_t xinputEvents_ = 0;  // XInput's first event code, for its XInput 1 events
    std::uint8_t randrEvents_ = 0;   // RandR's first event code; 0 without RandR 1.5
    bool supported_ = false;
    bool hasRes_ = false;
    xcb_atom_t activeWindow_ = 0;
    std::mutex stateMutex_;  // the two below: written on the event thread, read on any
    ModifierMasks masks_;
    support::Point origin_;
    ModifierMasks masks();
    std::shared_ptr<Monitors> monitors_;
    // The types some monitor wants: the union of their masks.
    std::atomic<EventMask> wanted_{0};
    std::mutex mutex_;  // the selection and what it depends on
    std::atomic<std::uint32_t> selected_{0};  // the raw event bits the server sends
    std::atomic<bool> leftHeld_{false};  // the left button, as its raw events tell
    std::atomic<std::uint64_t> press_{0};  // left presses seen so far: the last one's number
    std::atomic<std::uint64_t> dragsIgnored_{0};  // the press whose drags no monitor wants
    std::atomic<std::uint64_t> inputRead_{0};  // input events other than moves read so far
    // The event thread's own.
    std::vector<InputEvent> batch_;
    // Whether the window that took the left press is one of ours: its drags and release go there too.
    bool pressOwn_ = false;
    std::vector<std::uint8_t> coreMap_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> deviceMaps_;
    // Pressed buttons by (device, raw number) and what each meant when pressed: the left one while followed.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> pressed_;
    std::unordered_map<xcb_window_t, bool> own_;
    std::shared_ptr<EventPump> pump_;  // its thread is ended first by the destructor
};

}  // namespace platform::x11
