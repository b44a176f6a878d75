/*
 * Finds the frame around a client window, works out which part of its pixmap the user sees, and
 * returns that part scaled and with its alpha divided out. captureWindow drives the work: it sends
 * its queries in a batch, decides whether the window has a picture, then tries scaledInServer and,
 * when that gives nothing, reads the part through the socket. Both ways end in scalePremultiplied.
 * The constructor settles what the server offers, and later calls go by those flags. captureMutex_
 * is held for a whole capture, because the private connection and the shared segment serve one
 * picture at a time.
 */
#include "x11/X11ScreenCapture.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/render.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "x11/X11Properties.hpp"
#include "x11/X11Replies.hpp"

namespace platform::x11 {

namespace {

// Whether the server's pixmaps of this depth hold one 32-bit word per pixel in this machine's order.
bool wordPixels(xcb_connection_t* c, std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    // The byte at the lowest address of a 16-bit 1 is 1 on a little-endian machine and 0 on a
    // big-endian one.
    const std::uint16_t probe = 1;
    const bool littleEndian = *reinterpret_cast<const std::uint8_t*>(&probe) == 1;
    // Pixels are read as whole words, so a foreign byte order would put alpha where blue is
    // expected.
    if ((setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != littleEndian) return false;
    // A depth of 24 may also be packed into 24 bits per pixel, where indexing by word would drift
    // after the first pixel. A depth the server does not list counts as unreadable.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    return false;
}

}  // namespace

// Target column x averages the source columns from x * width / toWidth up to, but not including,
// the start of column x + 1, so when shrinking the blocks tile the source without gap or overlap.
// The stride counts pixels, not bytes. A size of zero or less gives an empty Image.
Image scalePremultiplied(const std::uint32_t* pixels, int width, int height, int stride, int toWidth, int toHeight) {
    Image out;
    if (width <= 0 || height <= 0 || toWidth <= 0 || toHeight <= 0) return out;
    out.width = toWidth;
    out.height = toHeight;
    out.pixels.resize(std::size_t(toWidth) * std::size_t(toHeight));
    // The source columns of each target column, computed once.
    std::vector<int> x0(std::size_t(toWidth) + 1);
    // The product is taken in 64 bits, since two int sizes multiplied can overflow. Five columns
    // scaled to two give the bounds 0, 2, 5: the first target takes columns 0 and 1, the second
    // columns 2 to 4.
    for (int x = 0; x <= toWidth; ++x) x0[std::size_t(x)] = int(std::int64_t(x) * width / toWidth);
    for (int y = 0; y < toHeight; ++y) {
        const int ya = int(std::int64_t(y) * height / toHeight);
        // When enlarging, neighbouring bounds can coincide, and the max still takes one row, so n
        // below is never zero. Two rows scaled to four: y = 0 has both bounds at 0, and yb becomes
        // 1.
        const int yb = std::max(ya + 1, int(std::int64_t(y + 1) * height / toHeight));
        for (int x = 0; x < toWidth; ++x) {
            const int xa = x0[std::size_t(x)];
            const int xb = std::max(xa + 1, x0[std::size_t(x) + 1]);
            // The sums are taken over premultiplied values, so a transparent pixel adds no colour
            // to the average. In 32 bits they have room for a block of about 16.8 million source
            // pixels.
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
            // Adding half the divisor rounds to the nearest value: four alphas that add up to 510
            // give (510 + 2) / 4 = 128.
            a = (a + n / 2) / n;
            r = (r + n / 2) / n;
            g = (g + n / 2) / n;
            b = (b + n / 2) / n;
            // A fully transparent pixel has no colour to recover, and dividing by its alpha would
            // divide by zero.
            if (a == 0) {
                r = g = b = 0;
            } else if (a < 255) {
                // Undoes the premultiplication: alpha 128 with red 64 gives (64 * 255 + 64) / 128
                // = 128. The min holds a colour greater than its alpha at 255, so it cannot spill
                // into the neighbouring channel when the word is packed.
                r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
                g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
                b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
            }
            out.pixels[std::size_t(y) * std::size_t(toWidth) + std::size_t(x)] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    return out;
}

// What the server does for the pictures: Render's formats, and the shared memory they are read through
// (kept for the next picture, grown as needed).
struct X11ScreenCapture::ServerSide {
    explicit ServerSide(xcb_connection_t* connection) : c(connection) {}
    // Needs a live connection. In X11ScreenCapture server_ is declared after own_, and members are
    // destroyed in reverse order, so this runs first. The flush sends the detach, which would
    // otherwise wait in xcb's output buffer.
    ~ServerSide() {
        dropMemory();
        xcb_flush(c);
    }
    void dropMemory() {
        // The server has a mapping of its own until it handles the detach, so this side may unmap
        // at once. An error of the detach is discarded.
        if (segment) xcb_discard_reply(c, xcb_shm_detach_checked(c, segment).sequence);
        if (memory) ::munmap(memory, memorySize);
        segment = 0;
        memory = nullptr;
        memorySize = 0;
    }

    // Borrowed from the EventPump; not closed here.
    xcb_connection_t* c;
    // Set when both a usable argb format and readable depth-32 words were found; scalesInServer
    // answers from it.
    bool render = false;
    // Render's format for each visual, filled once by the constructor and looked up with the
    // frame's visual.
    std::map<xcb_visualid_t, xcb_render_pictformat_t> formats;
    // The format of the intermediate pixmaps, with alpha in the top byte and blue in the lowest,
    // as scalePremultiplied unpacks them. 0 means none was found.
    xcb_render_pictformat_t argb = 0;
    // Cleared by readPixels at the first failure to set the memory up, after which pixels come
    // through the socket.
    bool sharedMemory = false;
    // The segment, its mapping and its size are set together after a successful attach and cleared
    // together by dropMemory.
    xcb_shm_seg_t segment = 0;
    void* memory = nullptr;
    // In bytes, while readPixels counts in words of four.
    std::size_t memorySize = 0;
};

namespace {

// Render's numbers are 16.16 fixed point: fixed(2) is 131072.
xcb_render_fixed_t fixed(double value) { return static_cast<xcb_render_fixed_t>(std::lround(value * 65536.0)); }

// An error of the request is dropped rather than queued as an event this connection never reads (the
// picture read at the end tells whether it all worked).
void quietly(xcb_connection_t* c, xcb_void_cookie_t cookie) { xcb_discard_reply(c, cookie.sequence); }

}  // namespace

// An early return without a connection or Composite leaves supported_ false, and the public calls
// then decline. With serverScaling false, server_ stays null and captures go through the socket.
X11ScreenCapture::X11ScreenCapture(std::shared_ptr<Connection> connection, const char* display, bool serverScaling)
    : connection_(std::move(connection)), own_(std::make_unique<EventPump>(display)) {
    xcb_connection_t* c = own_->connection();
    if (!c) return;
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    if (!composite || !composite->present) return;
    // Naming a window's pixmap, on which captureWindow depends, came with Composite 0.2.
    if (auto v = own(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr)))
        supported_ = v->major_version > 0 || v->minor_version >= 2;
    if (!supported_ || !serverScaling) return;

    server_ = std::make_unique<ServerSide>(c);
    // Render 0.6: transforms and the bilinear filter.
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
    // Starts out empty, so a failed step leaves it null and the steps that depend on it are
    // skipped.
    Owned<xcb_render_query_version_reply_t> version(nullptr, std::free);
    if (render && render->present)
        version = own(xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
    Owned<xcb_render_query_pict_formats_reply_t> formats(nullptr, std::free);
    if (version && (version->major_version > 0 || version->minor_version >= 6))
        formats = own(xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
    if (formats) {
        const xcb_render_pictforminfo_t* all = xcb_render_query_pict_formats_formats(formats.get());
        for (int i = 0; i < xcb_render_query_pict_formats_formats_length(formats.get()); ++i) {
            const xcb_render_pictforminfo_t& f = all[i];
            const xcb_render_directformat_t& d = f.direct;
            // Each shift and mask has to match, because the pixels are later taken apart with
            // fixed shifts; a format with red and blue exchanged would swap the colours.
            if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && d.alpha_shift == 24 && d.alpha_mask == 0xFF &&
                d.red_shift == 16 && d.red_mask == 0xFF && d.green_shift == 8 && d.green_mask == 0xFF &&
                d.blue_shift == 0 && d.blue_mask == 0xFF)
                server_->argb = f.id;
        }
        // Screens, depths and visuals are nested records of varying length, so they are walked
        // with iterators rather than indexed.
        for (auto screen = xcb_render_query_pict_formats_screens_iterator(formats.get()); screen.rem;
             xcb_render_pictscreen_next(&screen))
            for (auto depth = xcb_render_pictscreen_depths_iterator(screen.data); depth.rem;
                 xcb_render_pictdepth_next(&depth))
                for (auto visual = xcb_render_pictdepth_visuals_iterator(depth.data); visual.rem;
                     xcb_render_pictvisual_next(&visual))
                    server_->formats[visual.data->visual] = visual.data->format;
        // What is read back is a depth-32 pixmap, so that depth must come as whole words in this
        // machine's order.
        server_->render = server_->argb != 0 && wordPixels(c, 32);
    }
    // MIT-SHM 1.2: memory handed over as a file descriptor.
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm && shm->present)
        if (auto v = own(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr)))
            server_->sharedMemory = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2);
}

// Defined here, where ServerSide is complete: the unique_ptr has to know the type to delete it.
X11ScreenCapture::~X11ScreenCapture() = default;

bool X11ScreenCapture::scalesInServer() const { return server_ && server_->render; }

// Expects positive sizes that fit 16 bits and a drawable with 32 bits per pixel, whose rows then
// carry no padding. The result is a copy, since the shared memory is overwritten by the next
// picture.
std::optional<std::vector<std::uint32_t>> X11ScreenCapture::readPixels(xcb_drawable_t drawable, int width, int height) {
    xcb_connection_t* c = own_->connection();
    const std::size_t words = std::size_t(width) * std::size_t(height);
    if (server_ && server_->sharedMemory) {
        // The memory grows but does not shrink: 100 by 50 pixels need 20000 bytes, and a smaller
        // picture afterwards reuses them.
        if (server_->memorySize < words * 4) {
            server_->dropMemory();
            const int fd = ::memfd_create("velko-window-pictures", MFD_CLOEXEC);
            // Begins as failed, so a failure of memfd_create, ftruncate or mmap ends in the same
            // branch below.
            void* memory = MAP_FAILED;
            if (fd >= 0 && ::ftruncate(fd, off_t(words * 4)) == 0)
                memory = ::mmap(nullptr, words * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory != MAP_FAILED) {
                const xcb_shm_seg_t segment = xcb_generate_id(c);
                // The connection sends the descriptor and closes it.
                if (xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment, fd, 0))) {
                    // The descriptor is already gone with the request, so the mapping is all that
                    // is left to undo.
                    std::free(error);
                    ::munmap(memory, words * 4);
                    server_->sharedMemory = false;
                } else {
                    // Recorded once the server has confirmed the attach, so the image request
                    // below cannot name a segment the server refused.
                    server_->segment = segment;
                    server_->memory = memory;
                    server_->memorySize = words * 4;
                }
            } else {
                // On this path the descriptor was not handed to the connection, so it is closed
                // here.
                if (fd >= 0) ::close(fd);
                server_->sharedMemory = false;
            }
        }
        // Null after a failed setup, which lets this same picture continue through the socket.
        if (server_->memory) {
            // The reply arrives after the server has written the pixels, so the memory may be read
            // once it is here.
            auto reply = own(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, drawable, 0, 0, std::uint16_t(width), std::uint16_t(height), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, server_->segment, 0),
                nullptr));
            // No second try through the socket here: scaledInServer returns nothing, and
            // captureWindow reads the part itself.
            if (!reply) return std::nullopt;
            const auto* pixels = static_cast<const std::uint32_t*>(server_->memory);
            return std::vector<std::uint32_t>(pixels, pixels + words);
        }
    }
    auto image = own(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, std::uint16_t(width), std::uint16_t(height), ~0u),
        nullptr));
    // A reply shorter than the picture would make the copy below read past its end.
    if (!image || std::size_t(xcb_get_image_data_length(image.get())) < words * 4) return std::nullopt;
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
    return std::vector<std::uint32_t>(pixels, pixels + words);
}

// Each pass draws the current picture into a new, smaller pixmap. A part of 1000 by 300 asked for
// at 200 by 100 becomes 500 by 150, then 250 by 150, since only the width is still at least twice
// its target; that is read and averaged to 200 by 100.
std::optional<Image> X11ScreenCapture::scaledInServer(xcb_pixmap_t pixmap, xcb_visualid_t visual, int x, int y,
                                                      int partWidth, int partHeight, int width, int height) {
    if (!scalesInServer()) return std::nullopt;
    const auto format = server_->formats.find(visual);
    if (format == server_->formats.end()) return std::nullopt;
    xcb_connection_t* c = own_->connection();
    ServerSide& s = *server_;

    // Halved in the server while at least twice the size asked: a bilinear sample midway between two
    // pixels on each halved axis is exactly their average, which the server computes fast. What is
    // left, less than twice the size asked, is read and averaged here.
    std::vector<xcb_pixmap_t> pixmaps;
    // Holds one more entry than pixmaps: the first picture is over the caller's pixmap, which the
    // caller frees.
    std::vector<xcb_render_picture_t> pictures;
    xcb_render_picture_t current = xcb_generate_id(c);
    quietly(c, xcb_render_create_picture_checked(c, current, pixmap, format->second, 0, nullptr));
    pictures.push_back(current);
    int currentWidth = partWidth, currentHeight = partHeight;
    std::int16_t fromX = std::int16_t(x), fromY = std::int16_t(y);
    bool copied = false;
    while (!copied) {
        // Each axis is judged by itself, so a wide, low part can go on halving its width after its
        // height is settled.
        const int fx = currentWidth >= 2 * width ? 2 : 1, fy = currentHeight >= 2 * height ? 2 : 1;
        const int nextWidth = currentWidth / fx, nextHeight = currentHeight / fy;
        // The window's part goes into a pixmap of its own in any case: read from there, a window of
        // depth 24 comes out opaque.
        copied = fx == 1 && fy == 1;
        const xcb_pixmap_t next = xcb_generate_id(c);
        quietly(c, xcb_create_pixmap_checked(c, 32, next, own_->root(), std::uint16_t(nextWidth), std::uint16_t(nextHeight)));
        const xcb_render_picture_t nextPicture = xcb_generate_id(c);
        quietly(c, xcb_render_create_picture_checked(c, nextPicture, next, s.argb, 0, nullptr));
        pixmaps.push_back(next);
        pictures.push_back(nextPicture);
        if (!copied) {
            // The matrix maps target to source. With fx = 2 the first target pixel's centre, 0.5,
            // falls on 1.0, midway between the source centres 0.5 and 1.5; with a factor of 1
            // centres meet centres and nothing is blended.
            const xcb_render_transform_t transform{fixed(fx), 0, fixed(fromX), 0, fixed(fy), fixed(fromY), 0, 0, fixed(1)};
            quietly(c, xcb_render_set_picture_transform_checked(c, current, transform));
            quietly(c, xcb_render_set_picture_filter_checked(c, current, 8, "bilinear", 0, nullptr));
            // The offset is in the transform now. Handed to the composite as well, it would be
            // applied a second time, multiplied by the factor.
            fromX = fromY = 0;
        }
        // SRC replaces the target, alpha included. A new pixmap's contents are undefined, so
        // blending over them would let them show.
        quietly(c, xcb_render_composite_checked(c, XCB_RENDER_PICT_OP_SRC, current, XCB_NONE, nextPicture, fromX, fromY,
                                                0, 0, 0, 0, std::uint16_t(nextWidth), std::uint16_t(nextHeight)));
        current = nextPicture;
        currentWidth = nextWidth;
        currentHeight = nextHeight;
        fromX = fromY = 0;
        // Once less than twice the size asked, it is read as it is.
        if (currentWidth < 2 * width && currentHeight < 2 * height) break;
    }
    const auto pixels = readPixels(pixmaps.back(), currentWidth, currentHeight);
    // Freed before the result is looked at, so a failed read leaves nothing behind in the server.
    for (xcb_render_picture_t picture : pictures) quietly(c, xcb_render_free_picture_checked(c, picture));
    for (xcb_pixmap_t p : pixmaps) quietly(c, xcb_free_pixmap_checked(c, p));
    if (!pixels) return std::nullopt;
    return scalePremultiplied(pixels->data(), currentWidth, currentHeight, currentWidth, width, height);
}

// Reads through the shared connection, not the pictures' own. Nothing means the desktop could not
// be read, while an empty list means it holds no such windows.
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
    // Taken before the first request and held to the end, as the shared memory and the lazily
    // filled atoms have no lock of their own.
    std::lock_guard one(captureMutex_);
    xcb_connection_t* c = own_->connection();
    if (!supported_ || width <= 0 || height <= 0 || xcb_connection_has_error(c)) return std::nullopt;
    const xcb_window_t root = own_->root();
    // Left to the first capture, so an object that only lists windows redirects nothing.
    std::call_once(redirected_, [&] {
        // Harmless when a compositor redirects already; kept while this connection lives.
        xcb_discard_reply(c, xcb_composite_redirect_subwindows_checked(c, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC).sequence);
        int screen = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem && it.data->root != root; xcb_screen_next(&it))
            ++screen;
        // A compositing manager owns a selection named after its screen: on screen 0 it is
        // _NET_WM_CM_S0.
        const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
        // The two arrays are matched by index, so an atom and its name must be added at the same
        // place in both.
        xcb_atom_t* atoms[] = {&netFrameExtents_, &gtkFrameExtents_, &wmCheck_, &wmName_, &compositorSelection_,
                               &netWmState_, &netWmStateHidden_, &netWmDesktop_, &netCurrentDesktop_};
        const char* names[] = {"_NET_FRAME_EXTENTS", "_GTK_FRAME_EXTENTS", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
                               selection.c_str(), "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_DESKTOP",
                               "_NET_CURRENT_DESKTOP"};
        constexpr int count = int(std::extent_v<decltype(atoms)>);
        xcb_intern_atom_cookie_t cookies[count];
        // All the requests go out before the first reply is awaited, which costs about one round
        // trip instead of nine. An atom whose reply fails stays 0.
        for (int i = 0; i < count; ++i)
            cookies[i] = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(names[i])), names[i]);
        for (int i = 0; i < count; ++i)
            if (auto reply = own(xcb_intern_atom_reply(c, cookies[i], nullptr))) *atoms[i] = reply->atom;
    });

    // The frame is the window's ancestor that is a child of the root.
    const auto client = static_cast<xcb_window_t>(window.windowID);
    xcb_window_t frame = client;
    // An undecorated window stops at once with frame equal to client; one inside a frame climbs a
    // level first. The bound keeps the number of round trips small.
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
    // The client's corner in the frame's coordinates, which places it within the frame's pixmap.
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
    // The replies are collected before any of them is judged, so an early return leaves none
    // waiting in the connection.
    auto a = own(xcb_get_window_attributes_reply(c, clientAttributes, nullptr));
    auto f = own(xcb_get_window_attributes_reply(c, frameAttributes, nullptr));
    auto geometry = own(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    auto clientGeometry = own(xcb_get_geometry_reply(c, clientGeometryCookie, nullptr));
    auto position = own(xcb_translate_coordinates_reply(c, clientAt, nullptr));
    // A missing or malformed property counts as no extents at all.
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
    // Only these depths are understood further on: 24 is made opaque and 32 is taken as
    // premultiplied.
    if ((depth != 24 && depth != 32) || !wordPixels(c, depth) || geometry->width == 0 || geometry->height == 0)
        return std::nullopt;
    const xcb_window_t checkWindow = check.words().empty() ? XCB_NONE : check.words().front();
    // An undecorated window skips decorationsInFrame and its round trips, as the || stops at its
    // first half.
    const PixelRect part =
        visiblePart(geometry->width, geometry->height,
                    PixelRect{position->dst_x, position->dst_y, clientGeometry->width, clientGeometry->height}, extents,
                    shadow, frame == client || decorationsInFrame(checkWindow));
    if (part.empty()) return std::nullopt;

    // The size asked for is the window's frame at the card's scale; a part that is not the whole frame
    // keeps that scale, and the picture is never larger than asked.
    const double scale = window.frame.size.width >= 1 ? double(width) / window.frame.size.width : 1.0;
    auto scaled = [scale](int pixels, int most) {
        return std::clamp(static_cast<int>(std::lround(pixels * scale)), 1, most);
    };
    const int toWidth = scaled(part.width, width), toHeight = scaled(part.height, height);

    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // Whether the pixmap could be named is asked once its pixels are read: no round trip of its own.
    const xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(c, frame, pixmap);
    // The pixmap holds the border too.
    const int border = geometry->border_width;
    // Coordinates in the pixmap start at the border's outer corner: with a border of 2, a part at
    // x = 10 is read from 12.
    std::optional<Image> picture = scaledInServer(pixmap, f->visual, border + part.x, border + part.y, part.width,
                                                  part.height, toWidth, toHeight);
    if (!picture) {
        auto image = own(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, static_cast<std::int16_t>(border + part.x),
                          static_cast<std::int16_t>(border + part.y), static_cast<std::uint16_t>(part.width),
                          static_cast<std::uint16_t>(part.height), ~0u),
            nullptr));
        const std::size_t expected = std::size_t(part.width) * std::size_t(part.height) * 4;
        if (image && std::size_t(xcb_get_image_data_length(image.get())) >= expected) {
            auto* pixels = reinterpret_cast<std::uint32_t*>(xcb_get_image_data(image.get()));
            // Depth 24 leaves the top byte undefined: the window is opaque. Depth 32 is premultiplied already.
            if (depth == 24)
                for (std::size_t i = 0, n = expected / 4; i < n; ++i) pixels[i] |= 0xFF000000u;
            picture = scalePremultiplied(pixels, part.width, part.height, part.width, toWidth, toHeight);
        }
    }
    // If naming failed there is no pixmap to free, hence the return before the free below.
    if (xcb_generic_error_t* error = xcb_request_check(c, named)) {
        std::free(error);
        return std::nullopt;
    }
    // Also reached when no picture came out, so the name is given back either way. The window's
    // contents do not depend on it.
    xcb_discard_reply(c, xcb_free_pixmap_checked(c, pixmap).sequence);
    return picture;
}

bool X11ScreenCapture::decorationsInFrame(xcb_window_t check) {
    xcb_connection_t* c = own_->connection();
    auto owner = own(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, compositorSelection_), nullptr));
    const xcb_window_t compositor = owner ? owner->owner : XCB_NONE;
    // Without a compositing manager nothing else could paint the decorations; without a check
    // window the window manager cannot be identified, and the frame is taken to hold them.
    if (compositor == XCB_NONE || check == XCB_NONE) return true;
    std::lock_guard lock(wmMutex_);
    // The name and the owners are asked again only when one of the two windows has changed;
    // otherwise the last answer stands.
    if (check != knownCheck_ || compositor != knownCompositor_) {
        knownCheck_ = check;
        knownCompositor_ = compositor;
        // KWin paints its decorations in its scene only while it composites itself; beside another
        // compositing manager it paints them into the frames.
        const auto nameCookie = ask(c, check, wmName_, 16);
        const auto checkClient = askClientBase(c, check), compositorClient = askClientBase(c, compositor);
        const Property name = await(c, nameCookie);
        const auto wm = clientBase(c, checkClient), cm = clientBase(c, compositorClient);
        // Equal bases mean that one client made both windows. The test of wm keeps two failed
        // lookups from passing as a match.
        kwinComposites_ = utf8Text(name.bytes()) == "KWin" && wm && wm == cm;
    }
    return !kwinComposites_;
}

}  // namespace platform::x11
