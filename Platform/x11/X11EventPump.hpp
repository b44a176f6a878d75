#pragma once
// A connection of its own to the display, with a thread that hands each of its events to a handler.
// Hot keys and input monitors each have one, so that their grabs and event selections never mix with
// the window services' connection and a slow reader there never delays a key press.
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <deque>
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

    // Call after every reply wait or flush on the connection, on any thread: xcb may have read events
    // into its queue there, which does not wake the thread's poll. They are handed over, in order, and
    // the thread is woken. The thread itself then sleeps without a time-out.
    void settle();
    // Settles when it goes out of scope: one at the top of a function that waits for replies.
    struct Settled {
        EventPump& pump;
        ~Settled() { pump.settle(); }
    };

private:
    void loop();
    void wake();
    // Everything xcb has queued, after what was handed over before.
    std::vector<xcb_generic_event_t*> take(bool read);
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::function<void(xcb_generic_event_t*)> handler_;
    std::function<void()> batchEnd_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex queueMutex_;  // held while events leave xcb's queue, so they keep their order
    std::deque<xcb_generic_event_t*> handed_;
};

}  // namespace platform::x11
