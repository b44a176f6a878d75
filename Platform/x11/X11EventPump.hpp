#pragma once
// A connection of its own to the display, with a thread that hands each of its events to a handler.
// Hot keys and input monitors each have one, so that their grabs and event selections never mix with
// the window services' connection and a slow reader there never delays a key press.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::x11 {

// The modifier bits that Alt_L, Super_L and Num_Lock are mapped to (0 when a key is not mapped), the
// key codes that are modifiers at all, and those of Escape (read with them, from the same mapping).
struct ModifierMasks {
    std::uint16_t alt = 0, super = 0, numLock = 0;
    std::vector<xcb_keycode_t> modifierKeys;
    std::vector<xcb_keycode_t> escapeKeys;
};
ModifierMasks readModifierMasks(xcb_connection_t* c);

// How an event thread sleeps on a connection that other threads also wait on for replies. While a
// thread waits for a reply or flushes, xcb lets only that thread read the socket: the event thread's
// poll would find it readable and its own read would take nothing, again and again. So while a wait
// lasts the thread sleeps on its wake pipe alone, and the last wait to end wakes it if it sleeps.
class SocketWatch {
public:
    SocketWatch();
    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    bool ready() const { return wake_[0] >= 0; }
    // Around every reply wait or flush on the connection, on any thread.
    void enter();
    void leave();
    // Wakes the thread from `sleep`.
    void wake();
    // The event thread's sleep, until the socket `fd` is readable (unless a wait is under way) or it is
    // woken. With `pause`, the socket is left alone for that long: what arrives meanwhile is read at
    // once when it ends.
    void sleep(int fd, std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    // The same without a pause, waking at `until` at the latest.
    void sleepUntil(int fd, std::optional<std::chrono::steady_clock::time_point> until);

private:
    enum Sleep { awake, onBoth, onPipe };
    // Empties the wake pipe when its poll found it readable.
    void drain(short revents);
    int wake_[2] = {-1, -1};
    std::atomic<int> waiting_{0};
    std::atomic<Sleep> asleep_{awake};
};

class EventPump {
public:
    explicit EventPump(const char* display);
    ~EventPump();
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;

    // Null when the display did not open.
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return root_; }
    // Starts the thread once, named `name`; `handler` gets every event in order (freed after it returns).
    // `batchEnd`, when given, runs each time the queue has been emptied; the thread then reads nothing
    // more for as long as it answers (a batch of pointer moves may ask for a rest, so that the moves
    // made meanwhile come as one), and after that rest the batch ends run once more, even when no event
    // came.
    void start(std::function<void(xcb_generic_event_t*)> handler,
               std::function<std::chrono::milliseconds()> batchEnd = {}, const char* name = "x11-events");
    // Ends the thread; the handlers are not called after it returns. The connection stays open.
    void stop();
    // Another reader of this connection's events, on the same thread: it gets every event after the
    // handler `start` was given, and its `batchEnd` runs after that one's (the thread rests for the
    // longest rest asked). Readers whose events come together so wake one thread, not two. Any thread
    // but the pump's own, at any time; nothing of it is called once `unlisten` has returned.
    std::uint64_t listen(std::function<void(xcb_generic_event_t*)> handler,
                         std::function<std::chrono::milliseconds()> batchEnd);
    void unlisten(std::uint64_t token);

    // One at the top of every function that waits for replies or flushes, on any thread: while it
    // lasts the thread leaves the socket to it; when it goes, the events xcb read into its queue there
    // (which do not wake the thread's poll) are handed over in order and the thread is woken. The
    // thread itself then sleeps without a time-out.
    struct Settled {
        explicit Settled(EventPump& p) : pump(p) { pump.watch_.enter(); }
        ~Settled() { pump.settle(); }
        Settled(const Settled&) = delete;
        Settled& operator=(const Settled&) = delete;
        EventPump& pump;
    };

private:
    void loop();
    void settle();
    // Everything xcb has queued, after what was handed over before; with `read`, after one read of the
    // socket.
    std::vector<xcb_generic_event_t*> take(bool read);
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::function<void(xcb_generic_event_t*)> handler_;
    std::function<std::chrono::milliseconds()> batchEnd_;
    struct Listener {
        std::function<void(xcb_generic_event_t*)> handler;
        std::function<std::chrono::milliseconds()> batchEnd;
    };
    std::mutex listenersMutex_;  // held while listeners run
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t nextListener_ = 1;
    std::string name_;
    std::thread thread_;
    SocketWatch watch_;
    std::atomic<bool> stopping_{false};
    std::mutex queueMutex_;  // held while events leave xcb's queue, so they keep their order
    std::deque<xcb_generic_event_t*> handed_;
};

}  // namespace platform::x11
