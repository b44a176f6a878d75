#pragma once
// What the X11 services share about replies: ownership of the malloc'd reply, and the X-Resource
// question "which process owns this window".
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/Common.hpp"

namespace platform::x11 {

template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
Owned<Reply> own(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

// Sent now and read later, so many windows can be asked in one round trip.
inline xcb_res_query_client_ids_cookie_t askClientPid(xcb_connection_t* c, xcb_window_t window) {
    xcb_res_client_id_spec_t client{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return xcb_res_query_client_ids(c, 1, &client);
}

// The pid the server knows for the client behind the window; nothing for remote or unknown clients.
inline std::optional<Pid> clientPid(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_res_query_client_ids_reply(c, cookie, &error));
    std::free(error);
    if (!reply) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it))
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) == 1)
            return static_cast<Pid>(*xcb_res_client_id_value_value(it.data));
    return std::nullopt;
}

}  // namespace platform::x11
