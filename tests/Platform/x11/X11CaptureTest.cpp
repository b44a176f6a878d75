// Window pictures scaled down: each pixel of a picture is the average of the window's pixels it covers,
// whether the server scales it (Render) or it is read whole and scaled here, and the two agree.
// Outside the X11 test session these cases skip.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "X11TestSupport.hpp"
#include "x11/X11Connection.hpp"
#include "x11/X11ScreenCapture.hpp"

namespace {

using x11test::eventually;
using x11test::inSession;

class X11CaptureTest : public x11test::DesktopSession {
protected:
    void TearDown() override {
        if (c) xcb_disconnect(c);
        DesktopSession::TearDown();
    }

    // A window of `width` × `height` whose background repeats, column by column, two red pixels and six
    // blue ones; shown and managed.
    std::optional<platform::ShareableWindow> stripedWindow(std::uint16_t width, std::uint16_t height) {
        c = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_pixmap_t tile = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, tile, screen->root, 8, 1);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        const std::uint32_t blue = 0x0000C0, red = 0xC00000;
        xcb_create_gc(c, gc, tile, XCB_GC_FOREGROUND, &blue);
        const xcb_rectangle_t all{0, 0, 8, 1}, two{0, 0, 2, 1};
        xcb_poly_fill_rectangle(c, tile, gc, 1, &all);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &red);
        xcb_poly_fill_rectangle(c, tile, gc, 1, &two);
        xcb_free_gc(c, gc);
        window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP, &tile);
        xcb_free_pixmap(c, tile);
        const std::string title = "Striped";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            std::uint32_t(title.size()), title.data());
        xcb_map_window(c, window);
        xcb_flush(c);
        std::optional<platform::ShareableWindow> shown;
        eventually([&] {
            for (const auto& w : x11->screenCapture().shareableWindows().value_or(std::vector<platform::ShareableWindow>{}))
                if (w.windowID == window) shown = w;
            return shown.has_value();
        });
        return shown;
    }

    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
};

TEST_F(X11CaptureTest, AScaledPictureAveragesThePixelsEachOfItsPixelsCovers) {
    auto shown = stripedWindow(400, 320);
    ASSERT_TRUE(shown);
    auto connection = platform::x11::Connection::open(nullptr);
    ASSERT_TRUE(connection);
    platform::x11::X11ScreenCapture server(connection, nullptr);
    platform::x11::X11ScreenCapture here(connection, nullptr, /*serverScaling=*/false);
    EXPECT_TRUE(server.scalesInServer()) << "the server offers no Render";
    EXPECT_FALSE(here.scalesInServer());

    // An eighth of the window's size: every pixel inside takes two red columns of eight in, never one
    // colour alone (as a picture that only samples the window would have).
    const int width = int(shown->frame.size.width / 8), height = int(shown->frame.size.height / 8);
    std::optional<platform::Image> byServer, byUs;
    ASSERT_TRUE(eventually([&] {
        byServer = server.captureWindow(*shown, width, height);
        byUs = here.captureWindow(*shown, width, height);
        return byServer && byUs;
    }));
    ASSERT_EQ(byServer->width, byUs->width);
    ASSERT_EQ(byServer->height, byUs->height);
    int checked = 0;
    for (const platform::Image* picture : {&*byServer, &*byUs}) {
        // The middle of the picture, away from the window manager's frame.
        for (int y = picture->height / 3; y < picture->height * 2 / 3; ++y)
            for (int x = picture->width / 4; x < picture->width * 3 / 4; ++x) {
                const std::uint32_t p = picture->pixels[std::size_t(y) * std::size_t(picture->width) + std::size_t(x)];
                const std::uint32_t r = (p >> 16) & 0xFF, b = p & 0xFF;
                ASSERT_EQ(p >> 24, 0xFFu) << x << "," << y;
                ASSERT_TRUE(r >= 0x20 && r <= 0x48 && b >= 0x78 && b <= 0xA8)
                    << std::hex << p << " at " << std::dec << x << "," << y
                    << (picture == &*byServer ? " scaled by the server" : " scaled here");
                ++checked;
            }
    }
    EXPECT_GT(checked, 200);
    // The two agree but for a few pixels along the frame's edges, where the server's average reaches a
    // little way past them.
    int differ = 0;
    for (std::size_t i = 0; i < byServer->pixels.size(); ++i)
        differ += !x11test::near(byServer->pixels[i] & 0xFFFFFF, byUs->pixels[i] & 0xFFFFFF);
    EXPECT_LE(differ, 2 * (byServer->width + byServer->height)) << "of " << byServer->pixels.size();
}

}  // namespace
