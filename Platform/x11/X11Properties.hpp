#pragma once
// Decoders of the window properties the X11 backend reads. They take the bytes or 32-bit values a
// property held, as any other client may have written them: lengths and icon sizes are checked, and
// text that is not valid UTF-8 has each bad sequence replaced by U+FFFD. No X11 header is needed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/Common.hpp"

namespace platform::x11 {

// UTF8_STRING text such as _NET_WM_NAME; a trailing NUL is dropped.
std::string utf8Text(std::span<const std::uint8_t> bytes);
// STRING (ISO 8859-1) text such as most WM_NAME values, as UTF-8; a trailing NUL is dropped.
std::string latin1Text(std::span<const std::uint8_t> bytes);

// WM_CLASS: the instance and the class name, each NUL-terminated (the last NUL is often missing).
// Clients write either Latin-1 or UTF-8 there: valid UTF-8 is kept, anything else read as Latin-1.
struct WmClass {
    std::string instance;
    std::string className;
    bool operator==(const WmClass&) const = default;
};
// Nothing when the class name is missing.
std::optional<WmClass> wmClass(std::span<const std::uint8_t> bytes);

// _NET_FRAME_EXTENTS: the frame's widths around the client, in pixels.
struct FrameExtents {
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const FrameExtents&) const = default;
};
// Nothing unless there are four values, each of a plausible size. _GTK_FRAME_EXTENTS has the same
// four values: the shadow a client-side-decorated window draws around what it shows as its frame.
std::optional<FrameExtents> frameExtents(std::span<const std::uint32_t> values);

// A rectangle of pixels in a window's own coordinates.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const PixelRect&) const = default;
};
// The part of a frame window's picture (`frameWidth` × `frameHeight`) that is the window as the user
// sees it: its client (`client`, inside the frame) grown by the frame's extents, or the client alone
// when the window manager paints its decorations elsewhere than into the frame (`decorationsInFrame`
// false: a compositing manager that draws them in its scene); less the shadow a client-side-decorated
// window draws itself; kept inside the picture. The rest of a frame window is the window manager's
// own: invisible borders to resize by, or pixels nobody painted.
PixelRect visiblePart(int frameWidth, int frameHeight, const PixelRect& client, const FrameExtents& frame,
                      const FrameExtents& shadow, bool decorationsInFrame);

// Where a ConfigureRequest must ask a framed window to go so that its frame's top-left lands on a
// point: that point plus this offset. By ICCCM the request places the window's reference point, which
// its win_gravity (WM_NORMAL_HINTS; NorthWest = 1 when unset) picks on the frame: a corner, the middle
// of a side or the centre, or for Static (10) the client's own top-left.
struct Offset {
    double x = 0, y = 0;
    bool operator==(const Offset&) const = default;
};
Offset requestOffset(std::uint32_t winGravity, const FrameExtents& extents);

// _NET_WM_ICON: icons one after another, each width, height and width × height ARGB pixels (not
// premultiplied). The largest one by area (the first of equals); nothing when none is complete. An
// icon whose size does not fit the values left ends the list.
std::optional<Image> largestIcon(std::span<const std::uint32_t> values);

}  // namespace platform::x11
