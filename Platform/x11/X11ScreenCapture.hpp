#pragma once
// Window pictures on X11 through Composite: every top-level window is redirected off screen
// (automatically, so the server still paints the screen), and a window's picture is read from its
// frame's pixmap, whole even where other windows cover it. Only the part of the pixmap the user sees
// as the window is kept: not the invisible borders some window managers resize by (mutter), nor
// decorations a compositing manager paints in its scene rather than into the frame (KWin), nor the
// shadow a client-side-decorated window draws itself.
//
// Where the server offers Render, it halves the picture (each pixel the average of two by two) until it
// is less than twice the size asked, and only that is read, through shared memory (MIT-SHM) where the
// server offers that too, and averaged to the size asked here: reading whole windows through the
// socket and averaging them here cost most of a switcher's opening, and the server halves far faster
// than it averages larger blocks. Elsewhere the part is read whole and scaled here. One picture at a
// time: they share the memory.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ScreenCapture.hpp"
#include "x11/X11Connection.hpp"
#include "x11/X11EventPump.hpp"

namespace platform::x11 {

// Scales 32-bit pixels, alpha premultiplied, to width × height by averaging the source pixels each
// target pixel covers (the nearest one when enlarging), and un-premultiplies them.
Image scalePremultiplied(const std::uint32_t* pixels, int width, int height, int stride, int toWidth, int toHeight);

class X11ScreenCapture final : public ScreenCapture {
public:
    // `serverScaling` false: never scale in the server nor read through shared memory (as on a server
    // without Render).
    X11ScreenCapture(std::shared_ptr<Connection> connection, const char* display, bool serverScaling = true);
    ~X11ScreenCapture() override;

    bool preflightAccess() override { return supported_; }
    bool requestAccess() override { return supported_; }
    std::optional<std::vector<ShareableWindow>> shareableWindows() override;
    std::optional<Image> captureWindow(const ShareableWindow& window, int width, int height) override;

    // Whether pictures are scaled in the server.
    bool scalesInServer() const;

private:
    struct ServerSide;
    // The picture of the pixmap's part at width × height, scaled and read as above; nothing when the
    // server cannot (then the part is read whole).
    std::optional<Image> scaledInServer(xcb_pixmap_t pixmap, xcb_visualid_t visual, int x, int y, int partWidth,
                                        int partHeight, int width, int height);
    // The pixels of width × height at the drawable's corner, premultiplied: through shared memory, else
    // through the socket.
    std::optional<std::vector<std::uint32_t>> readPixels(xcb_drawable_t drawable, int width, int height);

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
    std::mutex captureMutex_;  // one picture at a time
    std::unique_ptr<ServerSide> server_;
};

}  // namespace platform::x11
