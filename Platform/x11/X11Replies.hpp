#pragma once
// What the X11 services share about replies: ownership of the malloc'd reply, property replies, and
// the X-Resource question "which process owns this window".
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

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
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        const auto& [id, length] = *it.data;
        if ((id.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && xcb_res_client_id_value_value_length(it.data) == 1)
            return static_cast<Pid>(*xcb_res_client_id_value_value(it.data));
    }
    return std::nullopt;
}

// The client behind a window, as the server tells clients apart (its resource-id base): windows of one
// connection share it.
inline xcb_res_query_client_ids_cookie_t askClientBase(xcb_connection_t* c, xcb_window_t window) {
    xcb_res_client_id_spec_t client{window, XCB_RES_CLIENT_ID_MASK_CLIENT_XID};
    return xcb_res_query_client_ids(c, 1, &client);
}
inline std::optional<std::uint32_t> clientBase(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_res_query_client_ids_reply(c, cookie, &error));
    std::free(error);
    if (!reply) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        const auto& [id, length] = *it.data;
        if (id.mask & XCB_RES_CLIENT_ID_MASK_CLIENT_XID) return id.client;
    }
    return std::nullopt;
}

// Enough for any title or class; icons are read with a larger limit.
inline constexpr std::uint32_t propertyWords = 4096;

// A property's reply, freed with it; null when the request failed or the property is not set.
struct Property {
    Owned<xcb_get_property_reply_t> reply{nullptr, &std::free};
    bool error = false;

    bool has(std::uint8_t format) const {
        return reply && reply->format == format && xcb_get_property_value_length(reply.get()) > 0;
    }
    std::span<const std::uint8_t> bytes() const {
        if (!has(8)) return {};
        return {static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
    }
    std::span<const std::uint32_t> words() const {
        if (!has(32)) return {};
        return {static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4};
    }
    xcb_atom_t type() const { return reply ? reply->type : xcb_atom_t(XCB_ATOM_NONE); }
};

inline Property await(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    Property p;
    p.reply.reset(xcb_get_property_reply(c, cookie, &error));
    if (error) {
        p.error = true;
        std::free(error);
    }
    return p;
}

inline xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom,
                              std::uint32_t words = propertyWords) {
    return xcb_get_property(c, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
}

}  // namespace platform::x11
