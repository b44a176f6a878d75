#pragma once
// Window pictures on X11 through Composite: every top-level window is redirected off screen
// (automatically, so the server still paints the screen), and a window's picture is read from its
// frame's pixmap, whole even where other windows cover it. Only the part of the pixmap the user sees
// as the window is kept: not the invisible borders some window managers resize by (mutter), nor
// decorations a compositing manager paints in its scene rather than into the frame (KWin), nor the
// shadow a client-side-decorated window draws itself.
#include <memory>
#include <mutex>

#include "platform/ScreenCapture.hpp"
#include "x11/X11Connection.hpp"
#include "x11/X11EventPump.hpp"

namespace platform::x11 {

// Scales 32-bit pixels, alpha premultiplied, to width × height by averaging the source pixels each
// target pixel covers (the nearest one when enlarging), and un-premultiplies them.
Image scalePremultiplied(const std::uint32_t* pixels, int width, int height, int stride, int toWidth, int toHeight);

class X11ScreenCapture final : public ScreenCapture {
public:
    X11ScreenCapture(std::shared_ptr<Connection> connection, const char* display);
    ~X11ScreenCapture() override;

    bool preflightAccess() override { return supported_; }
    bool requestAccess() override { return supported_; }
    std::optional<std::vector<ShareableWindow>> shareableWindows() override;
    std::optional<Image> captureWindow(const ShareableWindow& window, int width, int height) override;

private:
    // Whether the window manager paints its decorations into the frame windows: not when KWin is the
    // compositing manager (it draws them in its scene).
    bool decorationsInFrame(xcb_window_t check);

    std::shared_ptr<Connection> connection_;
    std::unique_ptr<EventPump> own_;  // the pictures' connection; no thread: every request is answered
    bool supported_ = false;
    std::once_flag redirected_;
    xcb_atom_t netFrameExtents_ = 0, gtkFrameExtents_ = 0, wmCheck_ = 0, wmName_ = 0, compositorSelection_ = 0,
               netWmState_ = 0, netWmStateHidden_ = 0, netWmDesktop_ = 0, netCurrentDesktop_ = 0;
    std::mutex wmMutex_;
    // The window manager's check window and the compositing manager's selection window when they were
    // last compared.
    xcb_window_t knownCheck_ = 0, knownCompositor_ = 0;
    bool kwinComposites_ = false;
};

}  // namespace platform::x11
