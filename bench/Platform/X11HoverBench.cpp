// The pointer resting on and moving over the application's settings window on an X11 desktop, against a
// plain Qt Widgets window of the same size and kinds of widgets (bench/peers/PlainSettingsWindow.cpp) under
// the same motion in the same session: each window by itself on the desktop, the pointer moved through
// XTEST at about 200 motion events a second for 10 s, row by row over the whole window (its scroll bar
// included), twice in turn. Prints the CPU each process used (all threads, as a share of one core; as
// milliseconds of CPU per second of motion for the comparison table), how often its threads woke, the
// threads that woke most, and the ratios; and, for scale, the plain window with its column cut instead
// of scrolling, whose missing scroll bar is all that differs.
// Runs inside scripts/x11-session; elsewhere it says so and measures nothing.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "X11AppBench.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace x11bench;

#ifndef VELKO_DOCK_APP
#define VELKO_DOCK_APP ""
#endif
#ifndef VELKO_PLAIN_SETTINGS_WINDOW
#define VELKO_PLAIN_SETTINGS_WINDOW ""
#endif

constexpr double kSeconds = 10, kSettleSeconds = 5, kMovesPerSecond = 200;
constexpr int kRounds = 2;
constexpr int kRowSpacing = 24;

struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    std::vector<std::uint32_t> values;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 4096), nullptr);
    if (reply && reply->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

// The content of the first managed window of `pid` on the root's coordinates, once the window manager
// lists it (at most 20 s).
std::optional<Frame> windowOf(xcb_connection_t* c, pid_t pid) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t clients = atom(c, "_NET_CLIENT_LIST"), wmPid = atom(c, "_NET_WM_PID");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        for (std::uint32_t w : cardinals(c, root, clients, XCB_ATOM_WINDOW)) {
            const auto owner = cardinals(c, w, wmPid, XCB_ATOM_CARDINAL);
            if (owner.empty() || pid_t(owner.front()) != pid) continue;
            xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
            xcb_translate_coordinates_reply_t* t =
                xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
            std::optional<Frame> frame;
            if (g && t && g->width > 1 && g->height > 1) frame = Frame{t->dst_x, t->dst_y, g->width, g->height};
            std::free(g);
            std::free(t);
            if (frame) return frame;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// Moves the pointer row by row over the frame, to and fro, `kRowSpacing` apart, until the time is up.
void sweep(xcb_connection_t* c, const Frame& f, double seconds) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const int rows = std::max(1, f.height / kRowSpacing);
    const int perRow = std::max(2, int(seconds * kMovesPerSecond) / rows);
    const auto start = Clock::now();
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kMovesPerSecond));
    long moves = 0;
    for (auto next = start; next - start < std::chrono::duration<double>(seconds); next += step, ++moves) {
        std::this_thread::sleep_until(next);
        const long row = (moves / perRow) % rows, col = moves % perRow;
        const double along = double(row % 2 ? perRow - 1 - col : col) / (perRow - 1);
        const auto x = static_cast<std::int16_t>(f.x + 1 + along * (f.width - 3));
        const auto y = static_cast<std::int16_t>(f.y + kRowSpacing / 2 + row * kRowSpacing);
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
        xcb_flush(c);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

struct Measured {
    double cpuPercent = 0, wakeups = 0;
    Use last;
    bool ok = true;
};

// Starts `args` in `home`, waits for its window, settles, sweeps over it and adds what its threads used.
void measureOnce(xcb_connection_t* input, std::vector<std::string> args, Measured& into) {
    const pid_t pid = spawn(std::move(args));
    const auto frame = windowOf(input, pid);
    if (!frame) {
        stop(pid);
        into.ok = false;
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
    // The pointer enters the window before the measure.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(input)).data->root;
    xcb_test_fake_input(input, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, std::int16_t(frame->x + 10),
                        std::int16_t(frame->y + 10), 0);
    xcb_flush(input);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto before = threadsOf(pid);
    const auto start = Clock::now();
    sweep(input, *frame, kSeconds);
    const auto after = threadsOf(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Use use = useBetween(before, after, seconds);
    into.cpuPercent += use.cpuPercent / kRounds;
    into.wakeups += use.wakeups / kRounds;
    into.last = use;
    if (after.empty()) into.ok = false;
    stop(pid);
    // The pointer leaves for the desktop, where neither window is.
    xcb_test_fake_input(input, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_flush(input);
}

void SettingsWindowHover(benchmark::State& state) {
    const char* title = "X11Hover, settings window";
    support::ManualScheduler scheduler;
    auto x11 = std::getenv("VELKO_X11_SESSION") && VELKO_DOCK_APP[0] && VELKO_PLAIN_SETTINGS_WINDOW[0]
                   ? platform::X11Desktop::connect(scheduler)
                   : nullptr;
    if (!x11) {
        std::printf("%s: skipped, no X11 test session (run it through scripts/x11-session) or no application\n", title);
        for (auto _ : state) {
        }
        return;
    }
    AppHome home("velko-x11-hover");
    // The tools that work on X11 on, as a user has them; started without the host's argument, the
    // application opens its settings window.
    home.switchTools(x11->screens(), true);
    x11.reset();
    xcb_connection_t* input = xcb_connect(nullptr, nullptr);
    Measured ours, peer, unscrolled;
    for (auto _ : state)
        for (int round = 0; round < kRounds; ++round) {
            measureOnce(input, {VELKO_DOCK_APP}, ours);
            measureOnce(input, {VELKO_PLAIN_SETTINGS_WINDOW}, peer);
            measureOnce(input, {VELKO_PLAIN_SETTINGS_WINDOW, "--without-scroll-bar"}, unscrolled);
        }
    xcb_disconnect(input);
    if (!ours.ok || !peer.ok || !unscrolled.ok) {
        state.SkipWithError("a window did not show or its process ended");
        return;
    }
    std::printf("%s: CPU %.3f %% of a core, %.1f wake-ups/s; plain Qt window: CPU %.3f %%, %.1f wake-ups/s "
                "(%.0f moves/s over %.0f s, %d rounds)\n",
                title, ours.cpuPercent, ours.wakeups, peer.cpuPercent, peer.wakeups, kMovesPerSecond, kSeconds, kRounds);
    std::printf("%s: the plain Qt window without its scroll bar: CPU %.3f %%, %.1f wake-ups/s\n", title,
                unscrolled.cpuPercent, unscrolled.wakeups);
    std::printf(" ours, last round:\n");
    printBusiest(ours.last, kSeconds);
    std::printf(" plain Qt window, last round:\n");
    printBusiest(peer.last, kSeconds);
    std::printf(" plain Qt window without its scroll bar, last round:\n");
    printBusiest(unscrolled.last, kSeconds);
    // CPU per second of motion, in the comparison table's form (ratio = peer / ours).
    std::printf("%s CPU per second of motion: ours %.3f ms, plain Qt window %.3f ms, ratio %.2f\n", title,
                ours.cpuPercent * 10, peer.cpuPercent * 10, ours.cpuPercent > 0 ? peer.cpuPercent / ours.cpuPercent : 0);
    std::printf("%s wake-ups: ours %.1f/s, plain Qt window %.1f/s, ratio %.2f\n", title, ours.wakeups, peer.wakeups,
                ours.wakeups > 0 ? peer.wakeups / ours.wakeups : 0);
    state.counters["cpu_percent"] = ours.cpuPercent;
    state.counters["wakeups_per_s"] = ours.wakeups;
    state.counters["peer_cpu_percent"] = peer.cpuPercent;
    state.counters["peer_wakeups_per_s"] = peer.wakeups;
}

BENCHMARK(SettingsWindowHover)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
