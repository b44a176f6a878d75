#include "x11/X11ScreenCapture.hpp"

#include <xcb/composite.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "x11/X11Properties.hpp"
#include "x11/X11Replies.hpp"

namespace platform::x11 {

namespace {

// Whether the server's pixmaps of this depth hold one 32-bit word per pixel in this machine's order.
bool wordPixels(xcb_connection_t* c, std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint16_t probe = 1;
    const bool littleEndian = *reinterpret_cast<const std::uint8_t*>(&probe) == 1;
    if ((setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != littleEndian) return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    return false;
}

}  // namespace

Image scalePremultiplied(const std::uint32_t* pixels, int width, int height, int stride, int toWidth, int toHeight) {
    Image out;
    if (width <= 0 || height <= 0 || toWidth <= 0 || toHeight <= 0) return out;
    out.width = toWidth;
    out.height = toHeight;
    out.pixels.resize(std::size_t(toWidth) * std::size_t(toHeight));
    // The source columns of each target column, computed once.
    std::vector<int> x0(std::size_t(toWidth) + 1);
    for (int x = 0; x <= toWidth; ++x) x0[std::size_t(x)] = int(std::int64_t(x) * width / toWidth);
    for (int y = 0; y < toHeight; ++y) {
        const int ya = int(std::int64_t(y) * height / toHeight);
        const int yb = std::max(ya + 1, int(std::int64_t(y + 1) * height / toHeight));
        for (int x = 0; x < toWidth; ++x) {
            const int xa = x0[std::size_t(x)];
            const int xb = std::max(xa + 1, x0[std::size_t(x) + 1]);
            std::uint32_t a = 0, r = 0, g = 0, b = 0;
            for (int sy = ya; sy < yb; ++sy) {
                const std::uint32_t* row = pixels + std::size_t(sy) * std::size_t(stride);
                for (int sx = xa; sx < xb; ++sx) {
                    const std::uint32_t p = row[sx];
                    a += p >> 24;
                    r += (p >> 16) & 0xFF;
                    g += (p >> 8) & 0xFF;
                    b += p & 0xFF;
                }
            }
            const std::uint32_t n = std::uint32_t((yb - ya) * (xb - xa));
            a = (a + n / 2) / n;
            r = (r + n / 2) / n;
            g = (g + n / 2) / n;
            b = (b + n / 2) / n;
            if (a == 0) {
                r = g = b = 0;
            } else if (a < 255) {
                r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
                g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
                b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
            }
            out.pixels[std::size_t(y) * std::size_t(toWidth) + std::size_t(x)] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    return out;
}

X11ScreenCapture::X11ScreenCapture(std::shared_ptr<Connection> connection, const char* display)
    : connection_(std::move(connection)), own_(std::make_unique<EventPump>(display)) {
    xcb_connection_t* c = own_->connection();
    if (!c) return;
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    if (!composite || !composite->present) return;
    if (auto v = own(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr)))
        supported_ = v->major_version > 0 || v->minor_version >= 2;
}

X11ScreenCapture::~X11ScreenCapture() = default;

std::optional<std::vector<ShareableWindow>> X11ScreenCapture::shareableWindows() {
    if (!supported_) return std::nullopt;
    const auto [root, windows] = connection_->snapshot(field::frame | field::type);
    if (!root.ok) return std::nullopt;
    std::vector<ShareableWindow> list;
    for (const WindowState& w : windows) {
        if (!w.exists || w.type == WindowType::desktop || !w.frame) continue;
        list.push_back(ShareableWindow{w.id, *w.frame});
    }
    return list;
}

std::optional<Image> X11ScreenCapture::captureWindow(const ShareableWindow& window, int width, int height) {
    xcb_connection_t* c = own_->connection();
    if (!supported_ || width <= 0 || height <= 0 || xcb_connection_has_error(c)) return std::nullopt;
    const xcb_window_t root = own_->root();
    std::call_once(redirected_, [&] {
        // Harmless when a compositor redirects already; kept while this connection lives.
        xcb_discard_reply(c, xcb_composite_redirect_subwindows_checked(c, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC).sequence);
        int screen = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem && it.data->root != root; xcb_screen_next(&it))
            ++screen;
        const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
        xcb_atom_t* atoms[] = {&netFrameExtents_, &gtkFrameExtents_, &wmCheck_, &wmName_, &compositorSelection_,
                               &netWmState_, &netWmStateHidden_, &netWmDesktop_, &netCurrentDesktop_};
        const char* names[] = {"_NET_FRAME_EXTENTS", "_GTK_FRAME_EXTENTS", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
                               selection.c_str(), "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_DESKTOP",
                               "_NET_CURRENT_DESKTOP"};
        constexpr int count = int(std::extent_v<decltype(atoms)>);
        xcb_intern_atom_cookie_t cookies[count];
        for (int i = 0; i < count; ++i)
            cookies[i] = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(names[i])), names[i]);
        for (int i = 0; i < count; ++i)
            if (auto reply = own(xcb_intern_atom_reply(c, cookies[i], nullptr))) *atoms[i] = reply->atom;
    });

    // The frame is the window's ancestor that is a child of the root.
    const auto client = static_cast<xcb_window_t>(window.windowID);
    xcb_window_t frame = client;
    for (int depth = 0; depth < 8; ++depth) {
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, frame), nullptr));
        if (!tree) return std::nullopt;
        if (tree->parent == root || tree->parent == XCB_NONE) break;
        frame = tree->parent;
    }
    // A minimized client is unmapped while the window manager may leave its frame up; a window on
    // another desktop has its frame unmapped. Neither has a picture. A busy window manager may name the
    // window hidden, or on another desktop, a while before it unmaps it: the window list no longer
    // shows it, nor does this.
    auto clientAttributes = xcb_get_window_attributes(c, client);
    auto frameAttributes = xcb_get_window_attributes(c, frame);
    auto geometryCookie = xcb_get_geometry(c, frame);
    auto clientGeometryCookie = xcb_get_geometry(c, client);
    auto clientAt = xcb_translate_coordinates(c, client, frame, 0, 0);
    auto extentsCookie = ask(c, client, netFrameExtents_, 4);
    auto shadowCookie = ask(c, client, gtkFrameExtents_, 4);
    auto checkCookie = ask(c, root, wmCheck_, 1);
    auto stateCookie = ask(c, client, netWmState_, 32);
    const bool desktops = connection_ && connection_->announcesWindowDesktops();
    std::optional<xcb_get_property_cookie_t> desktopCookie, currentCookie;
    if (desktops) {
        desktopCookie = ask(c, client, netWmDesktop_, 1);
        currentCookie = ask(c, root, netCurrentDesktop_, 1);
    }
    auto a = own(xcb_get_window_attributes_reply(c, clientAttributes, nullptr));
    auto f = own(xcb_get_window_attributes_reply(c, frameAttributes, nullptr));
    auto geometry = own(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    auto clientGeometry = own(xcb_get_geometry_reply(c, clientGeometryCookie, nullptr));
    auto position = own(xcb_translate_coordinates_reply(c, clientAt, nullptr));
    const FrameExtents extents = frameExtents(await(c, extentsCookie).words()).value_or(FrameExtents{});
    const FrameExtents shadow = frameExtents(await(c, shadowCookie).words()).value_or(FrameExtents{});
    const Property check = await(c, checkCookie);
    const Property state = await(c, stateCookie);
    bool hidden = std::ranges::find(state.words(), netWmStateHidden_) != state.words().end();
    if (desktops) {
        const Property desktop = await(c, *desktopCookie), current = await(c, *currentCookie);
        const auto on = desktop.words(), now = current.words();
        // As the window list reads them: a window that names no desktop, or all of them, is on this one.
        if (!on.empty() && !now.empty() && on.front() != allDesktops && on.front() != now.front()) hidden = true;
    }
    if (!a || !f || !geometry || !clientGeometry || !position || a->map_state != XCB_MAP_STATE_VIEWABLE ||
        f->map_state != XCB_MAP_STATE_VIEWABLE || hidden)
        return std::nullopt;
    const std::uint8_t depth = geometry->depth;
    if ((depth != 24 && depth != 32) || !wordPixels(c, depth) || geometry->width == 0 || geometry->height == 0)
        return std::nullopt;
    const xcb_window_t checkWindow = check.words().empty() ? XCB_NONE : check.words().front();
    const PixelRect part =
        visiblePart(geometry->width, geometry->height,
                    PixelRect{position->dst_x, position->dst_y, clientGeometry->width, clientGeometry->height}, extents,
                    shadow, frame == client || decorationsInFrame(checkWindow));
    if (part.empty()) return std::nullopt;

    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    auto named = xcb_composite_name_window_pixmap_checked(c, frame, pixmap);
    // The pixmap holds the border too.
    const auto border = static_cast<std::int16_t>(geometry->border_width);
    auto imageCookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, static_cast<std::int16_t>(border + part.x),
                                     static_cast<std::int16_t>(border + part.y), static_cast<std::uint16_t>(part.width),
                                     static_cast<std::uint16_t>(part.height), ~0u);
    xcb_generic_error_t* error = xcb_request_check(c, named);
    auto image = own(xcb_get_image_reply(c, imageCookie, nullptr));
    if (!error) xcb_discard_reply(c, xcb_free_pixmap_checked(c, pixmap).sequence);
    std::free(error);
    if (!image) return std::nullopt;
    const std::size_t expected = std::size_t(part.width) * std::size_t(part.height) * 4;
    if (std::size_t(xcb_get_image_data_length(image.get())) < expected) return std::nullopt;
    auto* pixels = reinterpret_cast<std::uint32_t*>(xcb_get_image_data(image.get()));
    // Depth 24 leaves the top byte undefined: the window is opaque. Depth 32 is premultiplied already.
    if (depth == 24)
        for (std::size_t i = 0, n = expected / 4; i < n; ++i) pixels[i] |= 0xFF000000u;
    // The size asked for is the window's frame at the card's scale; a part that is not the whole frame
    // keeps that scale, and the picture is never larger than asked.
    const double scale = window.frame.size.width >= 1 ? double(width) / window.frame.size.width : 1.0;
    auto scaled = [scale](int pixels, int most) {
        return std::clamp(static_cast<int>(std::lround(pixels * scale)), 1, most);
    };
    return scalePremultiplied(pixels, part.width, part.height, part.width, scaled(part.width, width),
                              scaled(part.height, height));
}

bool X11ScreenCapture::decorationsInFrame(xcb_window_t check) {
    xcb_connection_t* c = own_->connection();
    auto owner = own(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, compositorSelection_), nullptr));
    const xcb_window_t compositor = owner ? owner->owner : XCB_NONE;
    if (compositor == XCB_NONE || check == XCB_NONE) return true;
    std::lock_guard lock(wmMutex_);
    if (check != knownCheck_ || compositor != knownCompositor_) {
        knownCheck_ = check;
        knownCompositor_ = compositor;
        // KWin paints its decorations in its scene only while it composites itself; beside another
        // compositing manager it paints them into the frames.
        const auto nameCookie = ask(c, check, wmName_, 16);
        const auto checkClient = askClientBase(c, check), compositorClient = askClientBase(c, compositor);
        const Property name = await(c, nameCookie);
        const auto wm = clientBase(c, checkClient), cm = clientBase(c, compositorClient);
        kwinComposites_ = utf8Text(name.bytes()) == "KWin" && wm && wm == cm;
    }
    return !kwinComposites_;
}

}  // namespace platform::x11
