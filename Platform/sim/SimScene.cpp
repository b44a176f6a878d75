// Scene files of the simulated desktop: JSON that names screens, applications, windows and the Dock,
// so the application can be run and rendered without a desktop backend.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "Support/Error.hpp"
#include "sim/DesktopSim.hpp"
#include "sim/PreferencesSim.hpp"

namespace platform {

namespace {

using nlohmann::json;

// Turns a JSON scene into calls on a SimDesktop. fromSceneFile reads a file of bounded size,
// parses it and hands the result to loadScene, which walks the sections in a fixed order and
// passes their values through the small typed readers. A reader returns a checked value or ends in
// fail, which throws support::Error naming the place in the scene. Sections take effect as they
// are read and are not undone on an error, so a failed loadScene leaves the earlier ones applied,
// while fromSceneFile drops its new desktop.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw support::Error("Scene: " + where + " " + what);
}

// A missing key and an explicit null both give nullptr, so callers treat them alike and keep their
// default. The pointer leads into the given object and is good only as long as that object lives
// unchanged.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

double number(const json& j, const std::string& where) {
    if (!j.is_number()) fail(where, "must be a number");
    const double d = j.get<double>();
    // JSON text has no way to write NaN or infinity, but a json value built in code can hold them.
    if (!std::isfinite(d)) fail(where, "must be finite");
    return d;
}

// Reads a whole number into Int and fails rather than cutting it short: for a 32-bit signed Int,
// 2147483648 is out of range. A number written as 3.0 is refused too, since the parser stores it
// as floating point.
template <class Int>
Int integer(const json& j, const std::string& where) {
    if (!j.is_number_integer()) fail(where, "must be an integer");
    // The parser stores non-negative integers as unsigned, so this branch takes them. Reading them
    // as int64 first would turn values above its maximum negative.
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) fail(where, "is out of range");
        return static_cast<Int>(u);
    }
    const auto i = j.get<std::int64_t>();
    // For an unsigned Int the minimum is 0, so -1 stops at the first test. The i > 0 guard keeps
    // negative values out of the unsigned comparison, where -5 would become a huge number and be
    // refused even for a signed Int.
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
        fail(where, "is out of range");
    return static_cast<Int>(i);
}

bool boolean(const json& j, const std::string& where) {
    if (!j.is_boolean()) fail(where, "must be true or false");
    return j.get<bool>();
}

std::string text(const json& j, const std::string& where) {
    if (!j.is_string()) fail(where, "must be a text");
    return j.get<std::string>();
}

const json& array(const json& j, const std::string& where) {
    if (!j.is_array()) fail(where, "must be a list");
    return j;
}

const json& object(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where, "must be an object");
    return j;
}

support::Rect rect(const json& j, const std::string& where) {
    if (!j.is_array() || j.size() != 4) fail(where, "must be [x, y, width, height]");
    const double w = number(j[2], where), h = number(j[3], where);
    // Zero sizes pass, and x and y may be negative; only width and height are limited.
    if (w < 0 || h < 0) fail(where, "must not have a negative size");
    return support::Rect(number(j[0], where), number(j[1], where), w, h);
}

support::Point point(const json& j, const std::string& where) {
    if (!j.is_array() || j.size() != 2) fail(where, "must be [x, y]");
    return support::Point{number(j[0], where), number(j[1], where)};
}

// "#rrggbb" or "#aarrggbb".
std::uint32_t color(const json& j, const std::string& where) {
    const std::string s = text(j, where);
    // Sizes count the # as well: 7 is six digits, 9 is eight.
    if ((s.size() != 7 && s.size() != 9) || s[0] != '#') fail(where, "must be #rrggbb or #aarrggbb");
    std::uint32_t v = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        std::uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            fail(where, "must be #rrggbb or #aarrggbb");
        // Each digit moves the earlier ones up four bits, so the first one written ends up
        // highest. Eight digits fill the 32 bits exactly.
        v = (v << 4) | d;
    }
    // Six digits carry no alpha, so the colour is made opaque: "#ff8000" gives 0x00FF8000 and
    // becomes 0xFFFF8000. With eight digits the first two are already the alpha, as in
    // "#80ff0000", which gives 0x80FF0000.
    return s.size() == 7 ? (0xFF000000u | v) : v;
}

PlistValue plistValue(const json& j, const std::string& where, int depth = 0) {
    // The outermost value has depth 0, so values down to depth 32 pass. The limit bounds the
    // recursion on deeply nested input.
    if (depth > 32) fail(where, "is nested too deeply");
    if (j.is_boolean()) return PlistValue(j.get<bool>());
    // Must come before the is_number test, which is also true for integers and would store 3 as a
    // double. Unsigned values beyond the int64 range fail here.
    if (j.is_number_integer()) return PlistValue(integer<std::int64_t>(j, where));
    if (j.is_number()) return PlistValue(number(j, where));
    if (j.is_string()) return PlistValue(j.get<std::string>());
    if (j.is_array()) {
        PlistValue::Array a;
        for (const auto& e : j) a.push_back(plistValue(e, where, depth + 1));
        return PlistValue(std::move(a));
    }
    if (j.is_object()) {
        PlistValue::Dictionary d;
        for (const auto& [k, e] : j.items()) d.emplace(k, plistValue(e, where + "." + k, depth + 1));
        return PlistValue(std::move(d));
    }
    // Null ends up here, also inside a list or dictionary. Unlike the optional keys read with
    // member, it does not count as absent.
    fail(where, "cannot be stored in preferences");
}

ActivationPolicy policy(const json& j, const std::string& where) {
    const std::string s = text(j, where);
    if (s == "regular") return ActivationPolicy::regular;
    if (s == "accessory") return ActivationPolicy::accessory;
    if (s == "prohibited") return ActivationPolicy::prohibited;
    fail(where, "must be regular, accessory or prohibited");
}

// The owner comes from the enclosing application, not from the window's own JSON. Keys that are
// absent leave the SimWindow defaults in place.
SimWindow windowFrom(const json& j, Pid pid, const std::string& where) {
    object(j, where);
    SimWindow w;
    w.pid = pid;
    if (auto v = member(j, "number")) w.number = integer<WindowNumber>(*v, where + ".number");
    if (auto v = member(j, "title")) w.title = text(*v, where + ".title");
    if (auto v = member(j, "frame")) w.frame = rect(*v, where + ".frame");
    if (auto v = member(j, "layer")) w.layer = integer<std::int64_t>(*v, where + ".layer");
    if (auto v = member(j, "minimized")) w.minimized = boolean(*v, where + ".minimized");
    if (auto v = member(j, "spaces"))
        for (const auto& s : array(*v, where + ".spaces")) w.spaces.push_back(integer<SpaceId>(s, where + ".spaces"));
    if (auto v = member(j, "subrole")) w.subrole = text(*v, where + ".subrole");
    if (auto v = member(j, "accessible")) w.accessible = boolean(*v, where + ".accessible");
    if (auto v = member(j, "movable")) w.movable = boolean(*v, where + ".movable");
    if (auto v = member(j, "resizable")) w.resizable = boolean(*v, where + ".resizable");
    if (auto v = member(j, "closable")) w.closable = boolean(*v, where + ".closable");
    if (auto v = member(j, "color")) w.color = color(*v, where + ".color");
    return w;
}

}  // namespace

void SimDesktop::loadScene(const json& scene) {
    object(scene, "scene");
    if (auto v = member(scene, "screens")) {
        for (const auto& s : array(*v, "screens")) {
            object(s, "screen");
            SimScreen screen;
            if (auto id = member(s, "id")) screen.id = text(*id, "screen.id");
            if (auto f = member(s, "frame")) screen.frame = rect(*f, "screen.frame");
            // Set before the optional key is read, so a screen without a visibleFrame of its own
            // is visible in full.
            screen.visibleFrame = screen.frame;
            if (auto f = member(s, "visibleFrame")) screen.visibleFrame = rect(*f, "screen.visibleFrame");
            if (auto f = member(s, "scale")) screen.scale = number(*f, "screen.scale");
            // Counts the screens already on the desktop, including those from before this load:
            // with two present, an unnamed one becomes "screen3". An empty id in the scene is
            // treated the same way.
            if (screen.id.empty()) screen.id = "screen" + std::to_string(screens().screens().size() + 1);
            addScreen(screen);
        }
    }
    // Read after the screens, so that the number can refer to one the scene has just added.
    if (auto v = member(scene, "mainScreen")) setMainScreen(integer<std::size_t>(*v, "mainScreen"));
    if (auto v = member(scene, "activeSpace")) setActiveSpace(integer<SpaceId>(*v, "activeSpace"));
    if (auto v = member(scene, "trusted")) setTrusted(boolean(*v, "trusted"));
    if (auto v = member(scene, "screenCaptureAllowed")) setScreenCaptureAllowed(boolean(*v, "screenCaptureAllowed"));

    if (auto v = member(scene, "applications")) {
        for (const auto& a : array(*v, "applications")) {
            object(a, "application");
            SimApplication app;
            auto pid = member(a, "pid");
            // The pid is the one key an application must have. It also labels the later messages,
            // such as "Scene: application 42.name must be a text".
            if (!pid) fail("application", "needs a pid");
            app.pid = integer<Pid>(*pid, "application.pid");
            const std::string where = "application " + std::to_string(app.pid);
            if (auto m = member(a, "name")) app.name = text(*m, where + ".name");
            if (auto m = member(a, "bundleIdentifier")) app.bundleIdentifier = text(*m, where + ".bundleIdentifier");
            if (auto m = member(a, "bundlePath")) app.bundlePath = text(*m, where + ".bundlePath");
            if (auto m = member(a, "activationPolicy")) app.activationPolicy = policy(*m, where + ".activationPolicy");
            if (auto m = member(a, "hidden")) app.hidden = boolean(*m, where + ".hidden");
            if (auto m = member(a, "answerDelay")) app.answerDelay = number(*m, where + ".answerDelay");
            if (auto m = member(a, "accessible")) app.accessible = boolean(*m, where + ".accessible");
            if (auto m = member(a, "iconColor")) app.iconColor = color(*m, where + ".iconColor");
            // Added before its windows are read, so the application is already on the desktop when
            // addWindow gets a window with its pid.
            addApplication(app);
            if (auto ws = member(a, "windows")) {
                for (const auto& w : array(*ws, where + ".windows")) {
                    SimWindow window = windowFrom(w, app.pid, where + ".window");
                    // The lookup is by number alone, so a repeat under another application fails
                    // as well. Number 0, which a window may leave unset, skips the test. The
                    // this-> is needed because the local variable hides the method of the same
                    // name.
                    if (window.number != 0 && this->window(window.number))
                        fail(where, "repeats window number " + std::to_string(window.number));
                    addWindow(window);
                }
            }
        }
    }
    // Comes after the applications, whose windows it orders. The whole list is read first, so a
    // bad entry throws before the order is touched.
    if (auto v = member(scene, "windowOrder")) {
        std::vector<WindowNumber> order;
        for (const auto& n : array(*v, "windowOrder")) order.push_back(integer<WindowNumber>(n, "windowOrder"));
        orderWindows(order);
    }
    if (auto v = member(scene, "frontmost")) setFrontmost(integer<Pid>(*v, "frontmost"));
    if (auto v = member(scene, "dock")) {
        object(*v, "dock");
        Pid pid = 90;
        if (auto p = member(*v, "pid")) pid = integer<Pid>(*p, "dock.pid");
        std::vector<SimDockItem> items;
        if (auto is = member(*v, "items")) {
            for (const auto& i : array(*is, "dock.items")) {
                object(i, "dock item");
                SimDockItem item;
                if (auto m = member(i, "title")) item.title = text(*m, "dock item.title");
                if (auto m = member(i, "subrole")) item.subrole = text(*m, "dock item.subrole");
                if (auto m = member(i, "url")) item.url = text(*m, "dock item.url");
                if (auto m = member(i, "frame")) item.frame = rect(*m, "dock item.frame");
                items.push_back(item);
            }
        }
        // Called whenever the scene has a dock object: an empty one sets no items with pid 90,
        // while a missing or null dock leaves the Dock alone.
        setDockItems(items, pid);
    }
    if (auto v = member(scene, "pointer")) movePointer(point(*v, "pointer"));
    if (auto v = member(scene, "preferences")) {
        // Two levels: domain, then key. object returns a reference into the scene rather than a
        // copy, which keeps what items() walks over alive for the whole loop.
        for (const auto& [domain, values] : object(*v, "preferences").items()) {
            for (const auto& [key, value] : object(values, "preferences." + domain).items())
                preferences().writeFromOtherProgram(domain, key, plistValue(value, "preferences." + domain + "." + key));
        }
    }
}

std::unique_ptr<SimDesktop> SimDesktop::fromSceneFile(const std::string& path) {
    // The user named the file: say what is wrong with it in the system's words.
    // Opened without waiting (a FIFO would wait for a writer) and read from what was opened, at most
    // the bound: a device or a huge file named by mistake would otherwise take the machine's memory.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw support::Error("Scene: cannot read " + path + ": " + std::strerror(errno));
    // Closes the descriptor on every way out, the throws below included. It is set up only after
    // open has succeeded, so it does not get a negative descriptor.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw support::Error("Scene: cannot read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw support::Error("Scene: " + path + " is a folder");
    // A FIFO or device that could be opened is turned away here, before the first read.
    if (!S_ISREG(st.st_mode)) throw support::Error("Scene: " + path + " is not a regular file");
    const std::string tooLarge = "Scene: " + path + " is larger than " +
                                 std::to_string(maxSceneFileBytes >> 20) + " MB, more than any desktop needs";
    // A file of exactly maxSceneFileBytes is still accepted, here and in the loop.
    if (st.st_size > maxSceneFileBytes) throw support::Error(tooLarge);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal arrived before any data was read; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw support::Error("Scene: cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        // A file that grows as it is read (or says it is smaller than it is) meets the same bound.
        if (static_cast<long long>(bytes.size()) + n > maxSceneFileBytes) throw support::Error(tooLarge);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // With false as the last argument a syntax error gives a discarded value instead of the
    // library's own exception, so the message can name the path. An empty file ends that way too,
    // while valid JSON that is not an object, such as [1], is refused by loadScene.
    json scene = json::parse(bytes, nullptr, false);
    if (scene.is_discarded()) throw support::Error("Scene: " + path + " is not JSON");
    auto desktop = std::make_unique<SimDesktop>();
    desktop->loadScene(scene);
    return desktop;
}

}  // namespace platform
