// A small X11 client for the X11 tests and benchmark: opens windows with a given title, class, size,
// position and colour, optionally without _NET_WM_PID, as a dialog, on every desktop, or as a dock along the top edge
// that reserves a strut, or decorating itself as GTK does (no frame of the window manager's, a shadow
// of the given widths around what it shows, published as _GTK_FRAME_EXTENTS). A window closes when the window manager asks (WM_DELETE_WINDOW); the program
// ends when its last window has closed.
//   velko_x11_test_window [--title T] [--class C] [--size WxH] [--at X,Y] [--colour RRGGBB]
//                         [--count N] [--no-pid] [--dialog] [--dock-top HEIGHT] [--icon]
//                         [--all-desktops] [--min-size WxH] [--shadow LEFT,RIGHT,TOP,BOTTOM]
//                         [--dock-span FIRST,LAST]   (the top dock over the columns FIRST to LAST only)
//                         [--border N]   (an X border of N pixels around the window, as xterm has one)
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string title = "Test window";
    std::string className = "VelkoTestWindow";
    int width = 400, height = 300;
    bool positioned = false;
    int x = 0, y = 0;
    std::uint32_t colour = 0x3070C0;
    int count = 1;
    bool pid = true;
    bool dialog = false;
    int dockTop = 0;
    int dockFirst = 0, dockLast = -1;  // -1: to the X screen's right edge
    bool icon = false;
    bool allDesktops = false;
    int minWidth = 0, minHeight = 0;  // 0: no minimum size
    int border = 0;                   // the window's X border
    bool shadow = false;              // the window draws its own frame inside a shadow of these widths
    int shadowLeft = 0, shadowRight = 0, shadowTop = 0, shadowBottom = 0;
};

// The colour of a self-decorated window's shadow band.
constexpr std::uint32_t shadowColour = 0x202020;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

void setText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, text.size(), text.data());
}

void setWords(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
              const std::vector<std::uint32_t>& words) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 32, words.size(), words.data());
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--title" && (v = next())) o.title = v;
        else if (a == "--class" && (v = next())) o.className = v;
        else if (a == "--size" && (v = next())) { if (std::sscanf(v, "%dx%d", &o.width, &o.height) != 2) return false; }
        else if (a == "--at" && (v = next())) { if (std::sscanf(v, "%d,%d", &o.x, &o.y) != 2) return false; o.positioned = true; }
        else if (a == "--colour" && (v = next())) o.colour = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 16));
        else if (a == "--count" && (v = next())) o.count = std::atoi(v);
        else if (a == "--no-pid") o.pid = false;
        else if (a == "--dialog") o.dialog = true;
        else if (a == "--dock-top" && (v = next())) o.dockTop = std::atoi(v);
        else if (a == "--dock-span" && (v = next())) { if (std::sscanf(v, "%d,%d", &o.dockFirst, &o.dockLast) != 2) return false; }
        else if (a == "--icon") o.icon = true;
        else if (a == "--border" && (v = next())) o.border = std::atoi(v);
        else if (a == "--all-desktops") o.allDesktops = true;
        else if (a == "--min-size" && (v = next())) { if (std::sscanf(v, "%dx%d", &o.minWidth, &o.minHeight) != 2) return false; }
        else if (a == "--shadow" && (v = next())) {
            if (std::sscanf(v, "%d,%d,%d,%d", &o.shadowLeft, &o.shadowRight, &o.shadowTop, &o.shadowBottom) != 4) return false;
            o.shadow = true;
        }
        else return false;
    }
    return o.count > 0 && o.width > 0 && o.height > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "velko_x11_test_window: bad arguments\n");
        return 2;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;

    const xcb_atom_t utf8 = atom(c, "UTF8_STRING"), netName = atom(c, "_NET_WM_NAME"), netPid = atom(c, "_NET_WM_PID"),
                     protocols = atom(c, "WM_PROTOCOLS"), deleteWindow = atom(c, "WM_DELETE_WINDOW"),
                     type = atom(c, "_NET_WM_WINDOW_TYPE"), dialog = atom(c, "_NET_WM_WINDOW_TYPE_DIALOG"),
                     dock = atom(c, "_NET_WM_WINDOW_TYPE_DOCK"), strut = atom(c, "_NET_WM_STRUT"),
                     strutPartial = atom(c, "_NET_WM_STRUT_PARTIAL"), icon = atom(c, "_NET_WM_ICON"),
                     desktop = atom(c, "_NET_WM_DESKTOP"), gtkExtents = atom(c, "_GTK_FRAME_EXTENTS"),
                     motifHints = atom(c, "_MOTIF_WM_HINTS");

    std::set<xcb_window_t> open;
    std::map<xcb_window_t, xcb_window_t> shown;  // a self-decorated window's frame, a child inside its shadow
    for (int k = 0; k < o.count; ++k) {
        const xcb_window_t w = xcb_generate_id(c);
        const std::uint32_t values[] = {o.shadow ? shadowColour : o.colour, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        int width = o.width, height = o.height, x = o.x, y = o.y;
        const int dockLast = o.dockLast >= 0 ? o.dockLast : screen->width_in_pixels - 1;
        if (o.dockTop > 0) {
            width = dockLast - o.dockFirst + 1;
            height = o.dockTop;
            x = o.dockFirst;
            y = 0;
        }
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height,
                          static_cast<std::uint16_t>(o.border), XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        const std::string title = o.count > 1 ? o.title + " " + std::to_string(k + 1) : o.title;
        setText(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
        setText(c, w, netName, utf8, title);
        const std::string wmClass = o.className + '\0' + o.className + '\0';
        setText(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
        if (o.pid) setWords(c, w, netPid, XCB_ATOM_CARDINAL, {static_cast<std::uint32_t>(::getpid())});
        setWords(c, w, protocols, XCB_ATOM_ATOM, {deleteWindow});
        if (o.dialog) setWords(c, w, type, XCB_ATOM_ATOM, {dialog});
        if (o.allDesktops) setWords(c, w, desktop, XCB_ATOM_CARDINAL, {0xFFFFFFFFu});
        if (o.dockTop > 0) {
            setWords(c, w, type, XCB_ATOM_ATOM, {dock});
            const std::uint32_t top = static_cast<std::uint32_t>(o.dockTop), first = std::uint32_t(o.dockFirst),
                                last = std::uint32_t(dockLast);
            // The older whole-edge strut only for a dock across the whole edge: it would say otherwise.
            if (o.dockFirst == 0 && o.dockLast < 0) setWords(c, w, strut, XCB_ATOM_CARDINAL, {0, 0, top, 0});
            setWords(c, w, strutPartial, XCB_ATOM_CARDINAL, {0, 0, top, 0, 0, 0, 0, 0, first, last, 0, 0});
        }
        if (o.shadow) {
            // No decorations of the window manager's (flags: decorations; decorations: none).
            setWords(c, w, motifHints, motifHints, {2, 0, 0, 0, 0});
            setWords(c, w, gtkExtents, XCB_ATOM_CARDINAL,
                     {std::uint32_t(o.shadowLeft), std::uint32_t(o.shadowRight), std::uint32_t(o.shadowTop),
                      std::uint32_t(o.shadowBottom)});
            const xcb_window_t inside = xcb_generate_id(c);
            const std::uint32_t colour[] = {o.colour};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, inside, w, o.shadowLeft, o.shadowTop,
                              std::max(1, width - o.shadowLeft - o.shadowRight),
                              std::max(1, height - o.shadowTop - o.shadowBottom), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_BACK_PIXEL, colour);
            xcb_map_window(c, inside);
            shown[w] = inside;
        }
        if (o.icon) {
            // A 16 × 16 and a 32 × 32 icon, each of one colour.
            std::vector<std::uint32_t> words{16, 16};
            words.insert(words.end(), 16 * 16, 0xFF000000u | o.colour);
            words.push_back(32);
            words.push_back(32);
            words.insert(words.end(), 32 * 32, 0x80FFFFFFu);
            setWords(c, w, icon, XCB_ATOM_CARDINAL, words);
        }
        if (o.positioned || o.dockTop > 0 || o.minWidth > 0) {
            xcb_size_hints_t hints{};
            if (o.positioned || o.dockTop > 0) {
                xcb_icccm_size_hints_set_position(&hints, 1, x, y);
                xcb_icccm_size_hints_set_size(&hints, 1, width, height);
            }
            if (o.minWidth > 0) xcb_icccm_size_hints_set_min_size(&hints, o.minWidth, o.minHeight);
            xcb_icccm_set_wm_normal_hints(c, w, &hints);
        }
        xcb_map_window(c, w);
        if (o.allDesktops) {
            // Asked once more of the window manager now that it is mapped: xfwm4 takes the property
            // only as a request.
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = w;
            message.type = desktop;
            message.data.data32[0] = 0xFFFFFFFFu;
            message.data.data32[1] = 2;  // from a pager-like source, as a user's choice
            xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char*>(&message));
        }
        open.insert(w);
    }
    xcb_flush(c);

    while (!open.empty()) {
        xcb_generic_event_t* event = xcb_wait_for_event(c);
        if (!event) break;
        const std::uint8_t kind = event->response_type & 0x7F;
        if (kind == XCB_CLIENT_MESSAGE) {
            auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (message->type == protocols && message->data.data32[0] == deleteWindow) {
                xcb_destroy_window(c, message->window);
                xcb_flush(c);
            }
        } else if (kind == XCB_CONFIGURE_NOTIFY) {
            // The frame it draws follows its size.
            auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (auto it = shown.find(configure->window); it != shown.end()) {
                const std::uint32_t size[] = {
                    std::uint32_t(std::max(1, configure->width - o.shadowLeft - o.shadowRight)),
                    std::uint32_t(std::max(1, configure->height - o.shadowTop - o.shadowBottom))};
                xcb_configure_window(c, it->second, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                xcb_flush(c);
            }
        } else if (kind == XCB_DESTROY_NOTIFY) {
            open.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
        }
        std::free(event);
    }
    xcb_disconnect(c);
    return 0;
}
