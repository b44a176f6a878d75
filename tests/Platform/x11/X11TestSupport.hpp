#pragma once
// Shared by the X11 test programs: whether the X11 test session is there, bounded waits, other
// programs and test windows started and ended, input through XTEST, listed windows' frames, the screen's
// pixels, and the built application on the session (`AppSession`).
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Clock.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/Tools/HotKeyHandler.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "linux/DesktopLinux.hpp"
#include "x11/X11Desktop.hpp"
#include "x11/X11EventPump.hpp"
#include "x11/X11Replies.hpp"

extern char** environ;

namespace x11test {

// True only inside scripts/x11-session, so the tests never touch a developer's own display.
inline bool inSession() {
    const char* session = std::getenv("VELKO_X11_SESSION");
    return session && std::string(session) == "1" && std::getenv("DISPLAY");
}

// The window manager the session runs (scripts/x11-session --wm), and whether its compositor is on.
inline std::string windowManager() {
    const char* wm = std::getenv("VELKO_X11_WM");
    return wm ? wm : "openbox";
}
// Whether the window manager runs with its settings as shipped (scripts/x11-session --stock-settings).
inline bool stockSettings() {
    const char* stock = std::getenv("VELKO_X11_STOCK_SETTINGS");
    return stock && std::string(stock) == "yes";
}
inline bool composited() {
    const char* on = std::getenv("VELKO_X11_COMPOSITOR");
    return on && std::string(on) == "on";
}

// Polls until the condition holds, at most `seconds`: the window manager works asynchronously, and on a
// busy machine it may take far longer than usual.
inline bool eventually(const std::function<bool()>& condition, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Starts a program with its output thrown away (its errors too into `errorLog` when given); -1 when it
// cannot start.
inline pid_t spawnQuiet(std::vector<std::string> args, const std::string& errorLog = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    if (!errorLog.empty())
        ::posix_spawn_file_actions_addopen(&files, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&files);
    return pid;
}

inline void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// A client started for one case, ended with it.
struct Ended {
    pid_t pid = -1;
    ~Ended() { end(pid); }
};

constexpr const char* gtkDemo = "/usr/bin/gtk3-demo";
inline bool hasGtkDemo() { return ::access(gtkDemo, X_OK) == 0; }
// gtk3-demo on this display (a GTK window that draws its own title bar and shadow), or -1.
inline pid_t spawnGtkDemo() {
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const pid_t pid = spawnQuiet({gtkDemo});
    ::unsetenv("GDK_BACKEND");
    ::unsetenv("NO_AT_BRIDGE");
    return pid;
}

// One test-window client, ended with the object.
class TestClient {
public:
    explicit TestClient(std::vector<std::string> args) {
        args.insert(args.begin(), VELKO_X11_TEST_WINDOW);
        pid_ = spawnQuiet(std::move(args));
    }
    ~TestClient() {
        if (!reaped_) end(pid_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    platform::Pid pid() const { return pid_; }
    // Whether it has ended (reaped here).
    bool ended() {
        if (!reaped_) reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        return reaped_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Runs what reached the main queue until the condition holds, at most `seconds`.
inline bool eventuallyOn(support::ManualScheduler& queue, const std::function<bool()>& condition, int seconds = 20) {
    return eventually([&] {
        queue.runPending();
        return condition();
    }, seconds);
}

// Gives late events time to arrive and runs what they posted: before a check that nothing came.
inline void settle(support::ManualScheduler& queue) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    queue.runPending();
}

// The frame of the first listed window on screen that `matches`.
using Listed = std::function<bool(const platform::WindowDescription&)>;
inline std::optional<support::Rect> listedFrame(platform::X11Desktop& x11, const Listed& matches) {
    for (const auto& d : x11.windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
        if (matches(d) && d.bounds && d.onScreen == true)
            return support::Rect(d.bounds->x.value_or(0), d.bounds->y.value_or(0), d.bounds->width.value_or(0),
                                 d.bounds->height.value_or(0));
    return std::nullopt;
}

// The key code the server maps to the key symbol (the first of them); 0 when none does.
inline xcb_keycode_t keycodeOf(xcb_connection_t* c, xcb_keysym_t symbol) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    xcb_keycode_t code = 0;
    if (map) {
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(map);
        const int perKey = map->keysyms_per_keycode;
        for (int i = 0; i < count * perKey && !code; ++i)
            if (symbols[i] == symbol) code = static_cast<xcb_keycode_t>(setup->min_keycode + i / perKey);
        std::free(map);
    }
    return code;
}

// Points, presses and types as a device does, through XTEST.
inline void fake(xcb_connection_t* c, xcb_window_t root, std::uint8_t type, std::uint8_t detail, std::int16_t x = 0,
                 std::int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, root, x, y, 0);
    xcb_flush(c);
}

// A plain connection of the test's own, as another program on the desktop, that types and points.
struct Input {
    Input() : c(xcb_connect(nullptr, nullptr)) { root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    ~Input() { xcb_disconnect(c); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        x11test::fake(c, root, type, detail, x, y);
    }
    void moveTo(std::int16_t x, std::int16_t y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
    xcb_keycode_t keycodeOf(xcb_keysym_t symbol) { return x11test::keycodeOf(c, symbol); }
    xcb_connection_t* c;
    xcb_window_t root = 0;
};

// A window id as wmctrl (padded) and xprop write it.
inline std::string hex(xcb_window_t window, bool padded) {
    char text[16];
    std::snprintf(text, sizeof text, padded ? "0x%08x" : "0x%x", window);
    return text;
}

// A tool's output; a tool that fails fails the test.
inline std::string run(const std::string& tool, std::vector<std::string> args) {
    auto result = support::spawn::run(tool, args, std::chrono::seconds(10));
    EXPECT_TRUE(result.ok()) << tool << ": " << result.stderrText;
    return result.stdoutText;
}

// The pixel the screen shows at (x, y) of the root, as 0xRRGGBB.
inline std::uint32_t screenPixel(xcb_connection_t* c, xcb_window_t root, std::int16_t x, std::int16_t y) {
    auto* image = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, 1, 1, ~0u), nullptr);
    if (!image) return 0xDEADBEEF;
    std::uint32_t pixel = 0;
    if (xcb_get_image_data_length(image) >= 4) pixel = *reinterpret_cast<std::uint32_t*>(xcb_get_image_data(image));
    std::free(image);
    return pixel & 0xFFFFFF;
}

// `a` covered by `b` at the given opacity, per channel.
inline std::uint32_t mix(std::uint32_t a, std::uint32_t b, double opacity) {
    std::uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const double channel = ((a >> shift) & 0xFF) * (1 - opacity) + ((b >> shift) & 0xFF) * opacity;
        out |= static_cast<std::uint32_t>(std::lround(channel)) << shift;
    }
    return out;
}

// Each channel within a few steps: blending rounds.
inline bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift = 0; shift <= 16; shift += 8)
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 3) return false;
    return true;
}

inline xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// The window the root names as the window manager's check window; 0 when it names none.
inline xcb_window_t supportingWindow(xcb_connection_t* c) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, internAtom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t window = 0;
    if (reply && xcb_get_property_value_length(reply) == 4) window = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return window;
}

// The session's window manager killed and started again as scripts/x11-session started it, in the client
// slot it had; false outside a session that can.
inline bool restartSessionWindowManager() {
    const char* session = std::getenv("VELKO_X11_SESSION_PID");
    return session && ::kill(static_cast<pid_t>(std::atoi(session)), SIGUSR1) == 0;
}

// What the screen shows of a managed window: its frame (the ancestor below the root, the window itself
// without one) with its X border, in root coordinates.
inline std::optional<support::Rect> outerFrame(xcb_connection_t* c, xcb_window_t window) {
    for (int depth = 0; depth < 16; ++depth) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree) return std::nullopt;
        const bool top = tree->parent == tree->root || tree->parent == XCB_NONE;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (top) break;
        window = parent;
    }
    auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!g) return std::nullopt;
    const support::Rect frame(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
    std::free(g);
    return frame;
}

// How often this process's threads of that name have been woken so far: each wake-up ends in a wait again
// (a voluntary switch). A busy machine preempts a running thread besides (the involuntary ones), which is
// no wake-up; a thread that spins without waiting shows in its CPU time instead.
inline long wakeUps(const std::string& thread) {
    long count = 0;
    const std::string tasks = "/proc/self/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        if (testsupport::readText(task.path().string() + "/comm") != thread + "\n") continue;
        std::istringstream status(testsupport::readText(task.path().string() + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                count += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    return count;
}

// The CPU time this process's threads of that name have used so far, in seconds.
inline double cpuSeconds(const std::string& thread) {
    double seconds = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (testsupport::readText(task.path().string() + "/comm") != thread + "\n") continue;
        const std::string stat = testsupport::readText(task.path().string() + "/stat");
        // The fields after the name, which may hold spaces, from its closing parenthesis: utime is the 14th.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() > 12) seconds += double(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) / double(::sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

// A display of the test's own, with or without a window manager, that the test can take away.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&server_, argv[0], &actions, nullptr, argv.data(), environ) != 0) server_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char buffer[16] = {};
        std::size_t used = 0;
        while (used < sizeof buffer - 1) {
            const ssize_t n = ::read(fds[0], buffer + used, sizeof buffer - 1 - used);
            if (n <= 0 || std::memchr(buffer, '\n', used + std::size_t(n))) {
                if (n > 0) used += std::size_t(n);
                break;
            }
            used += std::size_t(n);
        }
        ::close(fds[0]);
        if (used > 0) name_ = ":" + std::to_string(std::atoi(buffer));
    }
    ~PrivateDisplay() {
        stopWindowManager();
        stopServer();
    }

    const std::string& name() const { return name_; }

    // The session's openbox, or the window manager `args` name, its files in `home`.
    bool startWindowManager(const std::string& home, std::vector<std::string> args = {}) {
        const std::string display = "DISPLAY=" + name_, xdg = "XDG_CONFIG_HOME=" + home, cache = "XDG_CACHE_HOME=" + home,
                          homeEntry = "HOME=" + home;
        std::vector<std::string> env{display, xdg, cache, homeEntry, "PATH=/usr/bin:/bin"};
        if (args.empty()) args = {"/usr/bin/openbox", "--sm-disable", "--config-file", VELKO_X11_OPENBOX_RC};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const bool started = posix_spawn(&manager_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!started) manager_ = -1;
        return started;
    }
    // Starts the window manager unless it runs.
    void keepWindowManager(const std::string& home) {
        if (manager_ > 0 && ::waitpid(manager_, nullptr, WNOHANG) == manager_) manager_ = -1;
        if (manager_ <= 0) startWindowManager(home);
    }
    void stopServer() { stop(server_); }
    void stopWindowManager() { stop(manager_); }
    pid_t windowManagerPid() const { return manager_; }

private:
    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    pid_t server_ = -1, manager_ = -1;
    std::string name_;
};

// A window manager of the test's own on a display of its own, known only by owning the screen's WM_S0
// selection, as gnome-shell is after replacing another shell (the root keeps no _NET_SUPPORTING_WM_CHECK).
// It redirects the root's children, maps what asks to be mapped and lists it in the order it came, passes
// configure requests on, and makes a window active when told or asked. It never restacks, as i3 does not
// on focus or on a request: its stacking list stays the order the windows came in.
// With `bindAfter`, it binds ⌥Tab that long after it first passed a configure request on, as a window manager
// that binds its keys from a script it starts does.
class SelectionOnlyWindowManager {
public:
    explicit SelectionOnlyWindowManager(const std::string& display,
                                        std::optional<std::chrono::milliseconds> bindAfter = std::nullopt)
        : c_(xcb_connect(display.c_str(), nullptr)), bindAfter_(bindAfter) {
        if (xcb_connection_has_error(c_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const std::uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &redirect);
        const xcb_atom_t supported[] = {internAtom(c_, "_NET_CLIENT_LIST"), internAtom(c_, "_NET_CLIENT_LIST_STACKING"),
                                        internAtom(c_, "_NET_ACTIVE_WINDOW")};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, internAtom(c_, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 3,
                            supported);
        list(XCB_NONE);
        owner_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, owner_, root_, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t selection = internAtom(c_, "WM_S0");
        xcb_set_selection_owner(c_, owner_, selection, XCB_CURRENT_TIME);
        // ICCCM: the new manager tells the root's structure.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = root_;
        message.type = internAtom(c_, "MANAGER");
        message.data.data32[0] = XCB_CURRENT_TIME;
        message.data.data32[1] = selection;
        message.data.data32[2] = owner_;
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&message));
        xcb_flush(c_);
        thread_ = std::thread([this] { run(); });
    }
    ~SelectionOnlyWindowManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(c_);
    }
    // As on a click: the window is named active, its place in the stacking list unchanged.
    void activate(xcb_window_t window) {
        active_ = window;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, internAtom(c_, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32,
                            1, &window);
        xcb_flush(c_);
    }
    xcb_window_t active() const { return active_; }
    // Whether it has bound ⌥Tab, and whether that grab was its.
    bool bound() const { return bound_; }
    bool boundTaken() const { return taken_; }

private:
    void run() {
        pollfd socket{xcb_get_file_descriptor(c_), POLLIN, 0};
        while (!stop_ && !xcb_connection_has_error(c_)) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                handle(event);
                std::free(event);
            }
            if (bindAfter_ && passedOn_ && !bound_ && std::chrono::steady_clock::now() >= *passedOn_ + *bindAfter_) {
                const xcb_keycode_t tab = keycodeOf(c_, 0xff09);
                xcb_generic_error_t* error = xcb_request_check(
                    c_, xcb_grab_key_checked(c_, 1, root_, XCB_MOD_MASK_1, tab, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
                taken_ = error == nullptr;
                std::free(error);
                bound_ = true;
            }
            ::poll(&socket, 1, 20);
        }
    }
    void handle(xcb_generic_event_t* event) {
        switch (event->response_type & 0x7F) {
            case XCB_MAP_REQUEST: {
                const xcb_window_t window = reinterpret_cast<xcb_map_request_event_t*>(event)->window;
                xcb_map_window(c_, window);
                list(window);
                break;
            }
            case XCB_CONFIGURE_REQUEST: {
                const auto* request = reinterpret_cast<xcb_configure_request_event_t*>(event);
                std::vector<std::uint32_t> values;
                const std::uint16_t mask = request->value_mask & (XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                                                  XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT);
                if (mask & XCB_CONFIG_WINDOW_X) values.push_back(static_cast<std::uint32_t>(request->x));
                if (mask & XCB_CONFIG_WINDOW_Y) values.push_back(static_cast<std::uint32_t>(request->y));
                if (mask & XCB_CONFIG_WINDOW_WIDTH) values.push_back(request->width);
                if (mask & XCB_CONFIG_WINDOW_HEIGHT) values.push_back(request->height);
                xcb_configure_window(c_, request->window, mask, values.data());
                if (!passedOn_) passedOn_ = std::chrono::steady_clock::now();
                break;
            }
            case XCB_DESTROY_NOTIFY:
                std::erase(clients_, reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
                list(XCB_NONE);
                break;
            case XCB_CLIENT_MESSAGE: {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == internAtom(c_, "_NET_ACTIVE_WINDOW")) activate(message->window);
                break;
            }
        }
        xcb_flush(c_);
    }
    void list(xcb_window_t added) {
        if (added) clients_.push_back(added);
        for (const char* name : {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"})
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, internAtom(c_, name), XCB_ATOM_WINDOW, 32,
                                static_cast<std::uint32_t>(clients_.size()), clients_.data());
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0, owner_ = 0;
    std::vector<xcb_window_t> clients_;  // the thread's alone
    std::atomic<xcb_window_t> active_{0};
    std::atomic<bool> stop_{false};
    std::optional<std::chrono::milliseconds> bindAfter_;
    std::optional<std::chrono::steady_clock::time_point> passedOn_;  // the thread's alone
    std::atomic<bool> bound_{false}, taken_{false};
    std::thread thread_;
};

// This process's own connection to the session's desktop, and the test windows it starts. Outside the
// session the cases skip.
class DesktopSession : public testsupport::TempHome {
protected:
    void SetUp() override {
        if (!inSession()) GTEST_SKIP() << "needs scripts/x11-session";
        TempHome::SetUp();
        x11 = platform::X11Desktop::connect(scheduler);
        ASSERT_NE(x11, nullptr);
        // A busy window manager may answer only after the opening's short wait: the cases begin once it has,
        // and the hot keys are held.
        if (!std::getenv("VELKO_X11_START_WM")) ASSERT_TRUE(eventually([&] { return x11->holdsKeys(); }));
    }
    void TearDown() override {
        if (!inSession()) return;
        clients.clear();
        x11.reset();
        TempHome::TearDown();
    }
    TestClient& start(std::vector<std::string> args) {
        clients.push_back(std::make_unique<TestClient>(std::move(args)));
        return *clients.back();
    }

    support::ManualScheduler scheduler;
    std::unique_ptr<platform::X11Desktop> x11;
    std::vector<std::unique_ptr<TestClient>> clients;
};

// The window tools' services on this process's desktop, their main queue the given scheduler.
struct DesktopTools {
    DesktopTools(platform::X11Desktop& x11, support::ManualScheduler& scheduler)
        : linux(x11.screens(), "com.example.velko.tests", "Velko Tests"),
          desktop(x11.desktop(linux.desktop())),
          hotKeys(desktop.hotKeys, scheduler),
          services{desktop, scheduler, background, hotKeys} {}
    platform::LinuxDesktop linux;
    const platform::Desktop desktop;
    velko::InlineBackground background;
    velko::HotKeyHandler hotKeys;
    velko::ToolServices services;
};

// The built application on the test session, beside one window of another program ("Target"), and
// what the screen shows of them. Outside the session the cases skip.
class AppSession : public testsupport::TempHome {
protected:
    void SetUp() override {
        if (!inSession()) GTEST_SKIP() << "needs scripts/x11-session";
        TempHome::SetUp();
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            if (const char* v = std::getenv(name)) saved[name] = v;
            const std::string folder = root + "/" + name;
            ::mkdir(folder.c_str(), 0700);
            ::setenv(name, folder.c_str(), 1);
        }
        // This program draws off screen; the application it starts draws on the session's display.
        if (const char* v = std::getenv("QT_QPA_PLATFORM")) saved["QT_QPA_PLATFORM"] = v;
        ::unsetenv("QT_QPA_PLATFORM");
        c = xcb_connect(nullptr, nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        x11 = platform::X11Desktop::connect(scheduler);
        ASSERT_NE(x11, nullptr);
        // The window manager's compositor may start a moment after the window manager answers.
        ASSERT_TRUE(eventually([&] { return x11->compositing() == x11test::composited(); }));
    }
    void TearDown() override {
        if (!inSession()) return;
        end(app);
        end(target);
        x11.reset();
        xcb_disconnect(c);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM"}) {
            if (auto it = saved.find(name); it != saved.end())
                ::setenv(name, it->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
        TempHome::TearDown();
    }

    // The application with the switcher and the placement panel on (and snapping when asked), started
    // as the host starts it (no settings window), beside one window of another program (its frame's
    // top-left at `targetAt`).
    void startApplication(bool snapping = false, const std::string& targetAt = "200,200") {
        storeSettings(snapping);
        target = spawnQuiet({VELKO_X11_TEST_WINDOW, "--title", "Target", "--at", targetAt, "--size", "400x300"});
        ASSERT_TRUE(eventually([&] { return windowOf(target).has_value(); }, 10));
        app = spawnQuiet({VELKO_DOCK_APP, "--from-mirat"});
        ASSERT_GT(app, 0);
    }

    // The settings startApplication starts the application with (and the ⌃⌥ placement keys when asked).
    void storeSettings(bool snapping, bool arrowKeys = false) {
        const mirat::ModuleApp& module = mirat::ModuleApp::dock();
        platform::LinuxDesktop linux(x11->screens(), module.bundleID(), module.name());
        auto& defaults = linux.desktop().preferences.standard();
        for (const char* key : {velko::WindowTools::switcherKey, velko::WindowTools::placementPanelKey,
                                velko::ModuleRuntime::importedKey, velko::ModuleRuntime::launchedBeforeKey})
            defaults.setBool(key, true);
        defaults.setBool(velko::WindowTools::snappingKey, snapping);
        defaults.setBool(velko::WindowTools::arrowKeysKey, arrowKeys);
        defaults.setString(velko::WindowTools::switcherStyleKey, "list");
        defaults.synchronize();
    }

    // The application with snapping on, its tools running, and the target's frame once managed.
    support::Rect startSnapping(const std::string& targetAt = "200,200") {
        startApplication(/*snapping=*/true, targetAt);
        // The tools are running once the placement panel's key answers: snapping starts before the keys.
        const auto panel = popUp({"key", "super+alt+f"});
        EXPECT_TRUE(panel);
        if (panel) closeWithEscape(*panel);
        std::optional<support::Rect> frame;
        EXPECT_TRUE(eventually([&] { return (frame = frameOf(target)).has_value(); }));
        return frame.value_or(support::Rect());
    }

    // The managed window of the pid, if it has one.
    std::optional<xcb_window_t> windowOf(pid_t pid) {
        for (const auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            if (d.ownerPid == pid && d.number) return static_cast<xcb_window_t>(*d.number);
        return std::nullopt;
    }

    // Types the keys once, when the application holds them, and waits for the window it shows. Its keys
    // are grabbed a moment after it starts: a press that no grab takes reaches the focused target
    // instead, and is typed again. A press the application took is never typed twice, however late its
    // window shows (a second press of the placement panel's key would close it again).
    std::optional<xcb_window_t> popUp(const std::vector<std::string>& keys) {
        std::optional<xcb_window_t> popup;
        typedToTheApplication(keys, [&] { return (popup = windowOf(app)).has_value(); });
        return popup;
    }

    // Types the keys as popUp does, until `done` holds (what the application does with them); false, with a
    // failure, when it never does.
    bool typedToTheApplication(const std::vector<std::string>& keys, const std::function<bool()>& done) {
        // The keys act on the active window: typed once the window manager has made the target active, as it
        // does with a new window (a busy one does so late).
        if (const auto ownWindow = windowOf(target)) eventually([&] { return activeWindow() == *ownWindow; });
        const auto modifierKeys = platform::x11::readModifierMasks(c).modifierKeys;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            // The press goes to whichever window has the keyboard as it is typed: the target, another test
            // window, or the window manager's own while it focuses none of them. While no window has it
            // (as a window manager starts, or a busy one takes on the target) a press goes nowhere.
            std::optional<xcb_window_t> focus;
            eventually([&] { return (focus = focusedWindow()).has_value(); });
            std::vector<xcb_window_t> heard;
            if (const auto ownWindow = windowOf(target)) heard.push_back(*ownWindow);
            if (focus) heard.push_back(*focus);
            for (const xcb_window_t window : heard) {
                const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
                xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
            }
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            while (xcb_generic_event_t* stale = xcb_poll_for_event(c)) std::free(stale);
            run("/usr/bin/xdotool", keys);
            bool reachedTarget = false, didIt = false;
            eventually([&] {
                while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                    if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
                        const auto key = reinterpret_cast<xcb_key_press_event_t*>(event)->detail;
                        if (std::find(modifierKeys.begin(), modifierKeys.end(), key) == modifierKeys.end())
                            reachedTarget = true;
                    }
                    std::free(event);
                }
                return reachedTarget || (didIt = done());
            }, 30);
            // Taken by the application's grab: what it did, however late it came.
            if (didIt) return true;
            if (!reachedTarget) {
                ADD_FAILURE() << "nothing came of the keys, which the target did not hear either: " << popUpState(focus);
                return false;
            }
            // Typed before the application held the keys: again, a moment later.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "the keys kept reaching the target, never the application: " << popUpState(std::nullopt);
        return false;
    }

    // What decides where typed keys go, for a failure's message.
    std::string popUpState(std::optional<xcb_window_t> focusWhenTyped) {
        auto grab = platform::x11::own(xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr));
        if (grab && grab->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        const auto id = [](std::optional<xcb_window_t> w) { return w ? hex(*w, false) : std::string("none"); };
        return "focus when typed " + id(focusWhenTyped) + ", focus now " + id(focusedWindow()) + ", active " +
               id(activeWindow()) + ", target " + id(windowOf(target)) + ", application " +
               (::kill(app, 0) == 0 ? "running" : "gone") + ", keyboard " +
               (grab && grab->status == XCB_GRAB_STATUS_ALREADY_GRABBED ? "grabbed by another client" : "free");
    }

    // The window that has the keyboard, if one has.
    std::optional<xcb_window_t> focusedWindow() {
        auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        std::optional<xcb_window_t> window;
        if (focus && focus->focus != XCB_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT) window = focus->focus;
        std::free(focus);
        return window;
    }

    // Whether the window has the keyboard.
    bool focused(xcb_window_t window) { return focusedWindow() == window; }

    // The window the window manager names active, if it names one.
    std::optional<xcb_window_t> activeWindow() {
        auto atom = platform::x11::own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr));
        if (!atom) return std::nullopt;
        auto active = platform::x11::own(xcb_get_property_reply(
            c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
        if (!active || xcb_get_property_value_length(active.get()) != 4) return std::nullopt;
        const xcb_window_t window = *static_cast<xcb_window_t*>(xcb_get_property_value(active.get()));
        if (window == XCB_NONE) return std::nullopt;
        return window;
    }

    // Escape, typed once the panel has the keyboard, closes it.
    void closeWithEscape(xcb_window_t panel) {
        EXPECT_TRUE(eventually([&] { return focused(panel); })) << "the panel never had the keyboard";
        run("/usr/bin/xdotool", {"key", "Escape"});
        EXPECT_TRUE(eventually([&] { return !windowOf(app).has_value(); }));
    }

    // The pixel the screen shows one point inside the window's top-left corner.
    std::uint32_t cornerPixel(xcb_window_t window) {
        auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, screen->root, 1, 1), nullptr);
        if (!at) return 0xDEADBEEF;
        const std::uint32_t pixel = screenPixel(at->dst_x, at->dst_y);
        std::free(at);
        return pixel;
    }

    // The pixel the screen shows at (x, y) of the root.
    std::uint32_t screenPixel(std::int16_t x, std::int16_t y) { return x11test::screenPixel(c, screen->root, x, y); }

    // The application's windows on screen that the window manager does not manage: the overlays.
    std::vector<xcb_window_t> overlaysOf(pid_t pid) {
        std::vector<xcb_window_t> found;
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
        if (!tree) return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            const bool shown = attributes && attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (shown && pidProperty(children[i]) == pid) found.push_back(children[i]);
        }
        std::free(tree);
        return found;
    }

    // The zone the one overlay of the pid shows, in root coordinates: the overlay covers its screen and is
    // shaped to the zone, inside it by the shape's inset of 4 points.
    std::optional<support::Rect> overlayZone(pid_t pid) {
        const auto overlays = overlaysOf(pid);
        if (overlays.size() != 1) return std::nullopt;
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, overlays.front()), nullptr);
        auto* extents = xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, overlays.front()), nullptr);
        std::optional<support::Rect> zone;
        if (geometry && extents && extents->bounding_shaped) {
            constexpr double inset = 4;
            zone = support::Rect(geometry->x + extents->bounding_shape_extents_x - inset,
                                 geometry->y + extents->bounding_shape_extents_y - inset,
                                 extents->bounding_shape_extents_width + 2 * inset,
                                 extents->bounding_shape_extents_height + 2 * inset);
        }
        std::free(geometry);
        std::free(extents);
        return zone;
    }

    std::optional<pid_t> pidProperty(xcb_window_t window) {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
        if (!atom) return std::nullopt;
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::free(atom);
        std::optional<pid_t> pid;
        if (reply && xcb_get_property_value_length(reply) == 4) pid = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return pid;
    }

    // The outer frame of the managed window of the pid, in root coordinates, once the window manager has
    // shown it: while it takes a new window on, the window may stand where it asked to be, unseen.
    std::optional<support::Rect> frameOf(pid_t pid) {
        return listedFrame(*x11, [&](const platform::WindowDescription& d) {
            return d.ownerPid == pid && d.number && viewable(static_cast<xcb_window_t>(*d.number));
        });
    }

    bool viewable(xcb_window_t window) {
        auto attributes = platform::x11::own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        x11test::fake(c, screen->root, type, detail, x, y);
    }

    xcb_keycode_t keycodeOf(xcb_keysym_t symbol) { return x11test::keycodeOf(c, symbol); }

    // Whether a client selects the structure events of the window's frame (the ancestor below the root):
    // the session's window managers select none there, and the application does while it follows a drag
    // of the window.
    bool followed(xcb_window_t window) {
        for (int depth = 0; depth < 16; ++depth) {
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
            if (!tree) return false;
            const xcb_window_t parent = tree->parent;
            const bool top = parent == tree->root || parent == XCB_NONE;
            std::free(tree);
            if (top) break;
            window = parent;
        }
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        const bool watched = attributes && (attributes->all_event_masks & XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        std::free(attributes);
        return watched;
    }

    // The pointer rests on (x, y) over the managed window of the pid (or comes there with the press), then
    // the left button goes down there; done once the application follows the window. The application looks
    // a press up before it follows a drag: one that moves on sooner may be looked up only once the window
    // manager has moved or resized the window, faster than a user could on a busy machine.
    ::testing::AssertionResult press(pid_t owner, std::int16_t x, std::int16_t y, bool rest = true) {
        const auto window = windowOf(owner);
        if (!window) return ::testing::AssertionFailure() << "no window to press on";
        // mutter and KWin watch their frames themselves: there a pause stands in for the application's watch.
        const std::string wm = x11test::windowManager();
        const bool watchSeen = wm == "openbox" || wm == "xfwm4";
        // The application has let go of the window's last drag.
        if (watchSeen && !eventually([&] { return !followed(*window); }))
            return ::testing::AssertionFailure() << "the application still follows the window's last drag";
        fake(XCB_MOTION_NOTIFY, 0, x, y);
        if (rest) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fake(XCB_BUTTON_PRESS, 1);
        if (!watchSeen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return ::testing::AssertionSuccess();
        }
        if (!eventually([&] { return followed(*window); }))
            return ::testing::AssertionFailure() << "the application never followed the pressed window";
        return ::testing::AssertionSuccess();
    }

    // From (x0, y0) to (x1, y1) in `steps` motions `pause` apart.
    void glide(int x0, int y0, int x1, int y1, int steps, std::chrono::milliseconds pause) {
        for (int step = 1; step <= steps; ++step) {
            std::this_thread::sleep_for(pause);
            fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x0 + ((x1 - x0) * step) / steps),
                 static_cast<std::int16_t>(y0 + ((y1 - y0) * step) / steps));
        }
    }
    // Along the row y.
    void slide(int x0, int x1, std::int16_t y, int steps, std::chrono::milliseconds pause) {
        glide(x0, y, x1, y, steps, pause);
    }

    support::ManualScheduler scheduler;
    std::unique_ptr<platform::X11Desktop> x11;
    xcb_connection_t* c = nullptr;
    const xcb_screen_t* screen = nullptr;
    pid_t app = -1, target = -1;
    std::map<std::string, std::string> saved;
};

}  // namespace x11test
