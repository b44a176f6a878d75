#include "x11/X11KeyGrabs.hpp"

#include <pthread.h>
#include <xcb/record.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>

#include "x11/X11Replies.hpp"

namespace platform::x11 {

namespace {

constexpr std::uint8_t grabKey = 33, ungrabKey = 34;  // core requests
// RECORD's categories of what a reply holds: recorded requests, and the end of the data.
constexpr std::uint8_t fromClient = 1, endOfData = 5;

std::uint16_t read16(const std::uint8_t* p, bool swapped) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return swapped ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
}

std::uint32_t read32(const std::uint8_t* p, bool swapped) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return swapped ? __builtin_bswap32(v) : v;
}

}  // namespace

bool grabsKeys(std::span<const std::uint8_t> data, bool swapped, std::uint8_t xinput) {
    // The recorded requests lie one after the other, each as long as its own length field says (in 4-byte
    // units; 0 for a big request, whose length follows).
    for (std::size_t at = 0; at + 4 <= data.size();) {
        const std::uint8_t* request = data.data() + at;
        std::size_t length = std::size_t(read16(request + 2, swapped)) * 4;
        if (length == 0 && at + 8 <= data.size()) length = std::size_t(read32(request + 4, swapped)) * 4;
        if (length < 4 || at + length > data.size()) break;
        const std::uint8_t opcode = request[0];
        if (opcode == grabKey || opcode == ungrabKey) return true;
        // An XInput 2 passive grab or release: only those of a key count (window managers grab buttons on
        // every change of focus).
        if (xinput && opcode == xinput) {
            const std::uint8_t minor = request[1];
            if (minor == XCB_INPUT_XI_PASSIVE_GRAB_DEVICE && length > 26 && request[26] == XCB_INPUT_GRAB_TYPE_KEYCODE)
                return true;
            if (minor == XCB_INPUT_XI_PASSIVE_UNGRAB_DEVICE && length > 16 && request[16] == XCB_INPUT_GRAB_TYPE_KEYCODE)
                return true;
        }
        at += length;
    }
    return false;
}

KeyGrabRecorder::KeyGrabRecorder(const char* display, std::function<void(std::uint32_t)> seen) : seen_(std::move(seen)) {
    control_ = xcb_connect(display, nullptr);
    data_ = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(control_) || xcb_connection_has_error(data_)) return;
    const xcb_query_extension_reply_t* record = xcb_get_extension_data(control_, &xcb_record_id);
    if (!record || !record->present) return;
    if (!own(xcb_record_query_version_reply(control_, xcb_record_query_version(control_, 1, 13), nullptr))) return;
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(control_, &xcb_input_id);
    if (xi && xi->present) xinput_ = xi->major_opcode;

    xcb_record_range_t ranges[2];
    std::memset(ranges, 0, sizeof ranges);
    ranges[0].core_requests.first = grabKey;
    ranges[0].core_requests.last = ungrabKey;
    std::uint32_t count = 1;
    if (xinput_) {
        ranges[1].ext_requests.major.first = ranges[1].ext_requests.major.last = xinput_;
        ranges[1].ext_requests.minor.first = XCB_INPUT_XI_PASSIVE_GRAB_DEVICE;
        ranges[1].ext_requests.minor.last = XCB_INPUT_XI_PASSIVE_UNGRAB_DEVICE;
        count = 2;
    }
    const xcb_record_client_spec_t clients = XCB_RECORD_CS_ALL_CLIENTS;
    context_ = xcb_generate_id(control_);
    if (xcb_generic_error_t* error = xcb_request_check(
            control_, xcb_record_create_context_checked(control_, context_, 0, 1, count, &clients, ranges))) {
        std::free(error);
        return;
    }
    // Enabled on the data connection, whose replies then go on until the context is disabled.
    const xcb_record_enable_context_cookie_t cookie = xcb_record_enable_context(data_, context_);
    xcb_flush(data_);
    recording_ = true;
    thread_ = std::thread([this, sequence = cookie.sequence] {
        ::pthread_setname_np(::pthread_self(), "x11-key-grabs");
        run(sequence);
    });
}

KeyGrabRecorder::~KeyGrabRecorder() {
    if (recording_) {
        // The data connection's last reply follows; its thread then ends.
        xcb_record_disable_context(control_, context_);
        xcb_flush(control_);
    }
    if (thread_.joinable()) thread_.join();
    if (recording_) {
        xcb_record_free_context(control_, context_);
        xcb_flush(control_);
    }
    if (data_) xcb_disconnect(data_);
    if (control_) xcb_disconnect(control_);
}

void KeyGrabRecorder::run(unsigned int sequence) {
    const xcb_record_enable_context_cookie_t cookie{sequence};
    for (;;) {
        auto reply = own(xcb_record_enable_context_reply(data_, cookie, nullptr));
        // Nothing more once the context is disabled (its last reply ends the data) or the server is gone.
        if (!reply || reply->category == endOfData) return;
        if (reply->category != fromClient) continue;
        const auto length = static_cast<std::size_t>(xcb_record_enable_context_data_length(reply.get()));
        const std::span<const std::uint8_t> data(xcb_record_enable_context_data(reply.get()), length);
        if (grabsKeys(data, reply->client_swapped != 0, xinput_)) seen_(reply->xid_base);
    }
}

}  // namespace platform::x11
