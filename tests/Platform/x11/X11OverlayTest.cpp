// The snapping zone as the screen shows it while the window manager moves a window dragged by its
// title bar: inside the zone, the dragged window and the desktop stay in sight, under a quarter of
// system blue where a compositing manager blends, untouched inside the outline where none does. A
// screenshot tool that reads the screen window by window (xwd) sees the same. Outside the session
// these cases skip.
#include <endian.h>
#include <gtest/gtest.h>
#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "X11TestSupport.hpp"
#include "x11/X11Replies.hpp"

namespace {

using x11test::eventually;
using x11test::inSession;
using x11test::mix;
using x11test::near;
using x11test::run;

constexpr std::uint32_t desktopColour = 0xC04020, windowColour = 0x3070C0, systemBlue = 0x007AFF;

// A picture of the whole screen as xwd writes it, read pixel by pixel.
class Screenshot {
public:
    // Taken with `xwd -root`: where windows differ in visual or colormap, xwd reads each of them by itself.
    static std::optional<Screenshot> take() {
        auto result = support::spawn::run("/usr/bin/xwd", {"-root", "-silent"}, std::chrono::seconds(20));
        if (!result.ok()) return std::nullopt;
        Screenshot shot;
        shot.data_ = std::move(result.stdoutText);
        if (shot.data_.size() < 100) return std::nullopt;
        const std::uint32_t headerSize = shot.field(0), colours = shot.field(19);
        shot.width_ = shot.field(4);
        shot.height_ = shot.field(5);
        shot.lsbFirst_ = shot.field(7) == 0;
        shot.bytesPerPixel_ = shot.field(11) / 8;
        shot.bytesPerLine_ = shot.field(12);
        shot.pixels_ = std::size_t(headerSize) + std::size_t(colours) * 12;
        if (shot.bytesPerPixel_ < 3 || shot.bytesPerPixel_ > 4 ||
            shot.pixels_ + std::size_t(shot.bytesPerLine_) * shot.height_ > shot.data_.size())
            return std::nullopt;
        return shot;
    }
    // As 0xRRGGBB.
    std::uint32_t at(int x, int y) const {
        if (x < 0 || y < 0 || std::uint32_t(x) >= width_ || std::uint32_t(y) >= height_) return 0xDEADBEEF;
        const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + pixels_ + std::size_t(y) * bytesPerLine_ +
                        std::size_t(x) * bytesPerPixel_;
        std::uint32_t pixel = 0;
        for (std::uint32_t i = 0; i < bytesPerPixel_; ++i)
            pixel |= std::uint32_t(p[i]) << (8 * (lsbFirst_ ? i : bytesPerPixel_ - 1 - i));
        return pixel & 0xFFFFFF;
    }

private:
    std::uint32_t field(int index) const {
        std::uint32_t value = 0;
        std::memcpy(&value, data_.data() + 4 * index, 4);
        return be32toh(value);
    }
    std::string data_;
    std::uint32_t width_ = 0, height_ = 0, bytesPerPixel_ = 0, bytesPerLine_ = 0;
    bool lsbFirst_ = true;
    std::size_t pixels_ = 0;
};

class X11OverlayTest : public x11test::AppSession {
protected:
    void TearDown() override {
        if (inSession() && c) plainDesktop();
        AppSession::TearDown();
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return a;
    }

    // The desktop in one colour, as a desktop program sets it: the root's background, and the picture
    // that compositing managers draw as the desktop.
    void paintDesktop(std::uint32_t colour) {
        pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, screen->width_in_pixels, screen->height_in_pixels);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
        xcb_free_gc(c, gc);
        xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
        xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
        for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom(name), XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        xcb_flush(c);
    }
    void plainDesktop() {
        if (!pixmap) return;
        for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) xcb_delete_property(c, screen->root, atom(name));
        const std::uint32_t black = screen->black_pixel;
        xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &black);
        xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
        xcb_free_pixmap(c, pixmap);
        pixmap = 0;
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    // The one overlay of the application on screen, when what it shows is the zone at (x, y) of the given
    // size (the shape's corners may round a point either way).
    std::optional<xcb_window_t> overlayShowing(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
        const auto zone = overlayZone(app);
        if (!zone) return std::nullopt;
        auto close = [](double a, double b) { return std::abs(a - b) <= 1; };
        if (!close(zone->origin.x, x) || !close(zone->origin.y, y) || !close(zone->size.width, width) ||
            !close(zone->size.height, height))
            return std::nullopt;
        return overlaysOf(app).front();
    }

    // The bytes of pixmaps the application's connections hold in the server, as X-Resource counts them.
    std::uint64_t pixmapBytesOf(pid_t pid) {
        auto clients = platform::x11::own(xcb_res_query_clients_reply(c, xcb_res_query_clients(c), nullptr));
        if (!clients) return 0;
        std::uint64_t bytes = 0;
        for (auto it = xcb_res_query_clients_clients_iterator(clients.get()); it.rem; xcb_res_client_next(&it)) {
            const xcb_window_t base = it.data->resource_base;
            if (platform::x11::clientPid(c, platform::x11::askClientPid(c, base)) != pid) continue;
            auto held = platform::x11::own(
                xcb_res_query_client_pixmap_bytes_reply(c, xcb_res_query_client_pixmap_bytes(c, base), nullptr));
            if (held) bytes += (std::uint64_t(held->bytes_overflow) << 32) + held->bytes;
        }
        return bytes;
    }

    xcb_pixmap_t pixmap = 0;
};

TEST_F(X11OverlayTest, InsideTheZoneTheDraggedWindowAndTheDesktopStayInSight) {
    paintDesktop(desktopColour);
    ASSERT_TRUE(eventually([&] { return screenPixel(1000, 700) == desktopColour; }));
    const support::Rect start = startSnapping();
    ASSERT_FALSE(HasFailure());

    // The user grabs the title bar and drags it to the left edge; the window manager moves the window.
    const auto x = static_cast<std::int16_t>(start.origin.x + start.size.width / 2);
    const auto y = static_cast<std::int16_t>(start.origin.y + 8);
    ASSERT_TRUE(press(target, x, y));
    slide(x, 0, y, 10, std::chrono::milliseconds(80));

    const bool blended = x11test::composited();
    const std::uint16_t width = screen->width_in_pixels, height = screen->height_in_pixels;
    const struct {
        const char* zone;
        std::int16_t pointerY;  // along the left edge
        std::uint16_t height;
    } zones[] = {
        {"left half", y, height},
        {"top-left quarter", 20, static_cast<std::uint16_t>(height / 2)},
    };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        // The pointer goes on a little along the edge until the zone shows.
        ASSERT_TRUE(eventually([&] {
            fake(XCB_MOTION_NOTIFY, 0, 0, static_cast<std::int16_t>(z.pointerY + 1));
            fake(XCB_MOTION_NOTIFY, 0, 0, z.pointerY);
            return overlayShowing(0, 0, width / 2, z.height).has_value();
        }));
        // The window manager follows the pointer's last moves in its own time: the window is read once it
        // is where the pointer holds it by the point of its title bar that was grabbed.
        std::optional<support::Rect> dragged;
        ASSERT_TRUE(eventually([&] {
            dragged = frameOf(target);
            return dragged && std::abs(dragged->origin.x - (0 - (x - start.origin.x))) <= 1 &&
                   std::abs(dragged->origin.y - (z.pointerY - (y - start.origin.y))) <= 1;
        })) << "the window manager did not move the window along: "
            << (dragged ? std::to_string(dragged->origin.x) + "," + std::to_string(dragged->origin.y) : "none");
        // A point of the dragged window and one of the desktop, both well inside the zone.
        const std::int16_t windowX = 100, desktopX = static_cast<std::int16_t>(width / 4 + 60);
        const auto windowY = static_cast<std::int16_t>(dragged->origin.y + dragged->size.height / 2);
        const auto desktopY = static_cast<std::int16_t>(z.height / 2);
        ASSERT_TRUE(dragged->origin.x < windowX && dragged->origin.x + dragged->size.width > windowX + 20 &&
                    dragged->origin.x + dragged->size.width < desktopX && windowY < z.height - 20)
            << "the window manager did not move the window along";
        const std::uint32_t overWindow = blended ? mix(windowColour, systemBlue, 0.25) : windowColour;
        const std::uint32_t overDesktop = blended ? mix(desktopColour, systemBlue, 0.25) : desktopColour;

        // What the screen shows.
        std::uint32_t window = 0, desktop = 0;
        EXPECT_TRUE(eventually([&] {
            window = screenPixel(windowX, windowY);
            desktop = screenPixel(desktopX, desktopY);
            return near(window, overWindow) && near(desktop, overDesktop);
        })) << std::hex << "window " << window << ", desktop " << desktop;
        // What a screenshot shows. Under a compositing manager xwd reads a translucent window by itself,
        // without what lies below: only the plain desktop is compared.
        // A busy window manager may still be restacking the windows when one shot is taken: a few are.
        if (!blended) {
            std::uint32_t shotWindow = 0, shotDesktop = 0, shotOutline = 0;
            EXPECT_TRUE(eventually(
                [&] {
                    const auto shot = Screenshot::take();
                    if (!shot) return false;
                    shotWindow = shot->at(windowX, windowY);
                    shotDesktop = shot->at(desktopX, desktopY);
                    shotOutline = shot->at(6, desktopY);
                    return near(shotWindow, windowColour) && near(shotDesktop, desktopColour) &&
                           near(shotOutline, systemBlue);
                }))
                << std::hex << "window " << shotWindow << ", desktop " << shotDesktop << ", outline " << shotOutline;
        }
    }

    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); }));
}

// The overlay of a drag that wanders along the left edge, through the left half and both of its
// quarters and back, is one window, shaped to each zone in turn: counted as the windows the application
// makes while it lasts, as the server tells of them.
TEST_F(X11OverlayTest, ADragWanderingAlongAnEdgeShowsEachZoneInOneOverlayWindow) {
    const support::Rect start = startSnapping();
    ASSERT_FALSE(HasFailure());
    xcb_connection_t* watch = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(watch));
    const std::uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(watch, screen->root, XCB_CW_EVENT_MASK, &substructure);
    std::free(xcb_get_input_focus_reply(watch, xcb_get_input_focus(watch), nullptr));

    const auto x = static_cast<std::int16_t>(start.origin.x + start.size.width / 2);
    const auto y = static_cast<std::int16_t>(start.origin.y + 8);
    ASSERT_TRUE(press(target, x, y));
    slide(x, 0, y, 10, std::chrono::milliseconds(80));

    const std::int16_t width = static_cast<std::int16_t>(screen->width_in_pixels);
    const std::int16_t height = static_cast<std::int16_t>(screen->height_in_pixels);
    const struct {
        const char* zone;
        std::int16_t pointerY;  // along the left edge
        std::int16_t top, height;
    } zones[] = {
        {"left half", static_cast<std::int16_t>(height / 2), 0, height},
        {"top-left quarter", 20, 0, static_cast<std::int16_t>(height / 2)},
        {"left half", static_cast<std::int16_t>(height / 2), 0, height},
        {"bottom-left quarter", static_cast<std::int16_t>(height - 20), static_cast<std::int16_t>(height / 2),
         static_cast<std::int16_t>(height / 2)},
        {"top-left quarter", 20, 0, static_cast<std::int16_t>(height / 2)},
        {"left half", static_cast<std::int16_t>(height / 2), 0, height},
    };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        std::optional<xcb_window_t> shown;
        ASSERT_TRUE(eventually([&] {
            fake(XCB_MOTION_NOTIFY, 0, 0, static_cast<std::int16_t>(z.pointerY + 1));
            fake(XCB_MOTION_NOTIFY, 0, 0, z.pointerY);
            shown = overlayShowing(0, z.top, static_cast<std::uint16_t>(width / 2), static_cast<std::uint16_t>(z.height));
            return shown.has_value();
        }));
    }
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); }));

    // The windows the application made meanwhile that the window manager leaves alone.
    std::free(xcb_get_input_focus_reply(watch, xcb_get_input_focus(watch), nullptr));
    std::vector<xcb_window_t> made;
    while (xcb_generic_event_t* event = xcb_poll_for_event(watch)) {
        if ((event->response_type & 0x7F) == XCB_CREATE_NOTIFY) {
            const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
            if (created->override_redirect &&
                platform::x11::clientPid(watch, platform::x11::askClientPid(watch, created->window)) == app)
                made.push_back(created->window);
        }
        std::free(event);
    }
    xcb_disconnect(watch);
    EXPECT_EQ(made.size(), 1u);
}

// The overlay covers its screen: while it shows, the server holds its image for the application. A short
// while after the drag that memory is free again, as before the first drag.
TEST_F(X11OverlayTest, TheOverlaysImageIsFreedAShortWhileAfterTheDrag) {
    const support::Rect start = startSnapping();
    ASSERT_FALSE(HasFailure());
    const std::uint64_t before = pixmapBytesOf(app);
    const std::uint64_t screenBytes = std::uint64_t(screen->width_in_pixels) * screen->height_in_pixels * 4;
    const auto x = static_cast<std::int16_t>(start.origin.x + start.size.width / 2);
    const auto y = static_cast<std::int16_t>(start.origin.y + 8);
    ASSERT_TRUE(press(target, x, y));
    slide(x, 0, y, 10, std::chrono::milliseconds(80));
    ASSERT_TRUE(eventually([&] {
        fake(XCB_MOTION_NOTIFY, 0, 0, static_cast<std::int16_t>(y + 1));
        fake(XCB_MOTION_NOTIFY, 0, 0, y);
        return overlaysOf(app).size() == 1;
    })) << "no zone at the left edge";
    std::uint64_t during = 0;
    EXPECT_TRUE(eventually([&] { return (during = pixmapBytesOf(app)) >= before + screenBytes / 2; }))
        << "the overlay's image is not where this test looks for it: " << during << " bytes";
    fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return overlaysOf(app).empty(); }));
    std::uint64_t after = 0;
    EXPECT_TRUE(eventually([&] { return (after = pixmapBytesOf(app)) < before + screenBytes / 2; }))
        << after << " bytes held after the drag, " << before << " before it";
}

}  // namespace
