#pragma once
// What the UI toolkit's own connection to the display is sent, cut to what the toolkit uses. The
// connection is the toolkit's: only its event selections are changed, once it has made them.
#include <xcb/xcb.h>

namespace platform::x11 {

// XKB state notifications reach the connection for changes of the modifiers and the keyboard group
// alone, no longer for every pointer button pressed or released anywhere on the display (a scroll
// wheel's every notch) nor for the other parts of the state that the toolkit does not read. False when
// the server has no XKB or refused.
bool quietToolkitConnection(xcb_connection_t* c);

}  // namespace platform::x11
