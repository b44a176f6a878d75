#pragma once
// A connection of its own to the display, with a thread that hands each of its events to a handler.
// Hot keys and input monitors each have one, so that their grabs and event selections never mix with
// the window services' connection and a slow reader there never delays a key press.
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::x11 {

// The modifier bits that Alt_L, Super_L and Num_Lock are mapped to (0 when a key is not mapped), and
// the key codes that are modifiers at all.
struct ModifierMasks {
    std::uint16_t alt = 0, super = 0, numLock = 0;
    std::vector<xcb_keycode_t> modifierKeys;
};
ModifierMasks readModifierMasks(xcb_connection_t* c);

class EventPump {
public:
    explicit EventPump(const char* display);
    ~EventPump();
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;

    // Null when the display did not open.
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return root_; }
    // Starts the thread once; `handler` gets every event in order (freed after it returns). `batchEnd`,
    // when given, runs each time the queue has been emptied.
    void start(std::function<void(xcb_generic_event_t*)> handler, std::function<void()> batchEnd = {});
    // Ends the thread; the handlers are not called after it returns. The connection stays open.
    void stop();

private:
    void loop();
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::function<void(xcb_generic_event_t*)> handler_;
    std::function<void()> batchEnd_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
};

}  // namespace platform::x11
