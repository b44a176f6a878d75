/*
 * Asks the X server to narrow one connection's XKB state events to modifier and group changes,
 * waiting for the answer so that the result tells whether the request was accepted.
 */
#include "x11/X11Toolkit.hpp"

// The XKB header names a field `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdint>
#include <cstdlib>

namespace platform::x11 {

bool quietToolkitConnection(xcb_connection_t* c) {
    if (!c || xcb_connection_has_error(c)) return false;
    // The reply belongs to xcb's cache for the connection and must not be freed here.
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    if (!xkb || !xkb->present) return false;
    constexpr std::uint16_t kept = XCB_XKB_STATE_PART_MODIFIER_STATE | XCB_XKB_STATE_PART_MODIFIER_BASE |
                                   XCB_XKB_STATE_PART_MODIFIER_LATCH | XCB_XKB_STATE_PART_MODIFIER_LOCK |
                                   XCB_XKB_STATE_PART_GROUP_STATE | XCB_XKB_STATE_PART_GROUP_BASE |
                                   XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
    constexpr std::uint16_t allParts = 0x3FFF;
    // Only the details of state notifications change: the other XKB events stay as selected.
    xcb_xkb_select_events_details_t details{};
    // Parts named in affectState but missing from stateDetails are switched off, so naming all
    // fourteen drops pointer buttons along with everything else outside kept.
    details.affectState = allParts;
    details.stateDetails = kept;
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_xkb_select_events_aux_checked(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0, 0, 0, 0,
                                             &details));
    std::free(error);
    return error == nullptr;
}

}  // namespace platform::x11
