#pragma once
// Other clients' key grabs as they make them: a window manager that has just started may bind its keys
// for seconds after it answers, and the tools' keys wait until it is done. The server's RECORD extension
// tells of every GrabKey and UngrabKey request and every XInput 2 passive grab or release of a key, with
// the resource-id base of the client that made it; nothing else is recorded. Two connections of their
// own (RECORD hands its data over a connection that does nothing else) and a thread that reads it.
// Where the server has no RECORD, nothing is seen.
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>

namespace platform::x11 {

// Whether `data`, the requests of one RECORD reply (in the client's byte order, `swapped` when that is not
// this side's), grabs or releases a key; `xinput` is the XInput extension's major opcode (0: none). Button
// grabs do not count.
bool grabsKeys(std::span<const std::uint8_t> data, bool swapped, std::uint8_t xinput);

class KeyGrabRecorder {
public:
    // `seen` is called on the recorder's thread with the client's resource-id base, once per reply that
    // holds a key grab of that client.
    KeyGrabRecorder(const char* display, std::function<void(std::uint32_t clientBase)> seen);
    ~KeyGrabRecorder();
    KeyGrabRecorder(const KeyGrabRecorder&) = delete;
    KeyGrabRecorder& operator=(const KeyGrabRecorder&) = delete;

    // Whether key grabs are seen at all.
    bool recording() const { return recording_; }

private:
    void run(unsigned int sequence);

    xcb_connection_t* control_ = nullptr;
    xcb_connection_t* data_ = nullptr;
    std::uint32_t context_ = 0;
    std::uint8_t xinput_ = 0;
    bool recording_ = false;
    std::function<void(std::uint32_t)> seen_;
    std::thread thread_;
};

}  // namespace platform::x11
