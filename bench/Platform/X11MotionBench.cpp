// Mouse motion on an X11 desktop: Velko Dock runs with every window tool that works there switched on,
// beside ten quiet windows (xlogo), while the pointer moves at about 200 motion events a second through
// XTEST for 10 s:
//   plain motion over the windows and the desktop, no button held, with snapping on and off (goal:
//   under 0.5 % of a core and under 50 wake-ups a second);
//   a title-bar drag: the front window's title bar pressed and the window manager moving it about the
//   middle of the screen, snapping on (goal: under 2 % and under 500 wake-ups a second);
//   the same drag wandering up and down the left edge, through the left half and both its quarters,
//   four zone changes a second (goal as for any drag);
//   the left button held after a press in a window's content, which moves nothing (goal as for plain
//   motion);
//   the scroll wheel turned 200 notches a second over the desktop, snapping on (no goal: every notch is
//   a button event the monitors see).
// Prints the CPU the application used (all threads, as a share of one core) and how often its threads
// woke (context switches per second), against the goal, and the threads that woke most.
// Runs inside scripts/x11-session; elsewhere it says so and measures nothing. VELKO_BENCH_APP names
// another build of the application to measure instead (an older one, to compare).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "X11AppBench.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace x11bench;

constexpr double kSeconds = 10, kSettleSeconds = 5, kMovesPerSecond = 200;
constexpr double kGoalCpuPercent = 0.5, kGoalWakeups = 50;
constexpr double kGoalDragCpuPercent = 2, kGoalDragWakeups = 500;

// Built without the application, there is nothing to measure.
#ifndef VELKO_DOCK_APP
#define VELKO_DOCK_APP ""
#endif

// The share of the screen a sweep covers, about its middle.
constexpr double kWholeScreen = 0.8, kMiddle = 0.3;

// Moves the pointer along a closed curve over the given share of the screen at the given rate until
// the time is up (or, with `notch`, leaves it still and turns the scroll wheel one notch each time);
// the moves made.
long sweep(xcb_connection_t* c, double seconds, double perSecond, double share = kWholeScreen, bool notch = false,
           bool alongEdge = false) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const double cx = screen->width_in_pixels / 2.0, cy = screen->height_in_pixels / 2.0;
    const auto start = Clock::now();
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / perSecond));
    long moves = 0;
    for (auto next = start; next - start < std::chrono::duration<double>(seconds); next += step) {
        std::this_thread::sleep_until(next);
        const double t = double(moves) / perSecond;  // one turn every 4 s
        const double a = t * 2 * M_PI / 4;
        auto x = static_cast<std::int16_t>(cx + cx * share * std::cos(a));
        auto y = static_cast<std::int16_t>(cy + cy * share * std::sin(2 * a));
        if (alongEdge) {
            // Up and down the left edge once a second: top-left, left half, bottom-left, left half.
            x = static_cast<std::int16_t>(moves % 2);
            y = static_cast<std::int16_t>(cy + (cy - 2) * std::sin(t * 2 * M_PI));
        }
        if (notch) {
            xcb_test_fake_input(c, XCB_BUTTON_PRESS, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        } else {
            xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, x, y, 0);
        }
        xcb_flush(c);
        ++moves;
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return moves;
}

// What a scene of the application costs while `drive` moves the pointer; `title` names the case in
// the printed line.
enum class Drive { plain, titleBarDrag, edgeWander, heldInContent, scroll };

void measure(benchmark::State& state, Drive drive, bool snapping, const std::string& title, double goalCpu,
             double goalWakeups) {
    const char* other = std::getenv("VELKO_BENCH_APP");
    AppScene scene("velko-x11-motion", other && *other ? other : VELKO_DOCK_APP, snapping, kSettleSeconds);
    if (!scene.why.empty() || (drive != Drive::plain && scene.frames.empty())) {
        std::printf("%s: skipped, %s\n", title.c_str(), scene.why.empty() ? "no window" : scene.why.c_str());
        for (auto _ : state) {
        }
        return;
    }
    const pid_t app = scene.app;
    xcb_connection_t* input = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(input)).data->root;
    auto fake = [&](std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        xcb_test_fake_input(input, type, detail, XCB_CURRENT_TIME, root, x, y, 0);
        xcb_flush(input);
    };
    // The front window: pressed 8 points below its frame's top (its title bar) or in its middle.
    const support::Rect& front = scene.frames.empty() ? support::Rect() : scene.frames.front();
    const auto px = static_cast<std::int16_t>(front.origin.x + front.size.width / 2);
    const bool titleBar = drive == Drive::titleBarDrag || drive == Drive::edgeWander;
    const auto py = static_cast<std::int16_t>(titleBar ? front.origin.y + 8 : front.origin.y + front.size.height / 2);
    if (titleBar || drive == Drive::heldInContent) {
        fake(XCB_MOTION_NOTIFY, 0, px, py);
        // Pressed again until the application's input thread wakes for it: its tools may still be
        // starting, and a press before their monitors is never followed.
        auto inputWakeups = [&] {
            long switches = 0;
            for (const auto& [tid, thread] : threadsOf(app))
                if (thread.name == "x11-input") switches += thread.switches;
            return switches;
        };
        for (int attempt = 0; attempt < 40; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const long before = inputWakeups();
            fake(XCB_BUTTON_PRESS, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (inputWakeups() != before) break;
            fake(XCB_BUTTON_RELEASE, 1);
        }
        // The press is looked up and the first moves start the window manager's move before the measure.
        sweep(input, 1, kMovesPerSecond, kMiddle);
    }

    Use use;
    double rate = 0;
    for (auto _ : state) {
        const auto before = threadsOf(app);
        const auto start = Clock::now();
        const long moves = sweep(input, kSeconds, kMovesPerSecond, drive == Drive::plain ? kWholeScreen : kMiddle,
                                 drive == Drive::scroll, drive == Drive::edgeWander);
        const auto after = threadsOf(app);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        use = useBetween(before, after, seconds);
        rate = double(moves) / seconds;
        if (after.empty()) state.SkipWithError("the application ended");
    }
    if (titleBar || drive == Drive::heldInContent) fake(XCB_BUTTON_RELEASE, 1);
    xcb_disconnect(input);

    const char* unit = drive == Drive::scroll ? "notches" : "moves";
    std::printf("%s: CPU %.3f %% of a core, %.1f wake-ups/s of %zu threads at %.0f %s/s over %.0f s", title.c_str(),
                use.cpuPercent, use.wakeups, use.threads, rate, unit, kSeconds);
    if (goalCpu > 0)
        std::printf(" (goal: under %.1f %% and under %.0f/s): %s", goalCpu, goalWakeups,
                    use.cpuPercent < goalCpu && use.wakeups < goalWakeups ? "met" : "NOT met");
    std::printf("\n");
    printBusiest(use, kSeconds);
    state.counters["cpu_percent"] = use.cpuPercent;
    state.counters["wakeups_per_s"] = use.wakeups;
    state.counters["moves_per_s"] = rate;
}

void PlainMotion(benchmark::State& state) {
    const bool snapping = state.range(0) != 0;
    measure(state, Drive::plain, snapping,
            std::string("X11Motion, snapping ") + (snapping ? "on" : "off") + ", no button held", kGoalCpuPercent,
            kGoalWakeups);
}

void TitleBarDrag(benchmark::State& state) {
    measure(state, Drive::titleBarDrag, true, "X11Motion, title-bar drag, snapping on", kGoalDragCpuPercent,
            kGoalDragWakeups);
}

void EdgeWander(benchmark::State& state) {
    measure(state, Drive::edgeWander, true, "X11Motion, title-bar drag wandering along the left edge, snapping on",
            kGoalDragCpuPercent, kGoalDragWakeups);
}

void HeldInContent(benchmark::State& state) {
    measure(state, Drive::heldInContent, true, "X11Motion, left button held after a press in a window's content",
            kGoalCpuPercent, kGoalWakeups);
}

void ScrollWheel(benchmark::State& state) {
    measure(state, Drive::scroll, true, "X11Motion, scroll wheel, snapping on", 0, 0);
}

BENCHMARK(PlainMotion)->ArgName("snapping")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(TitleBarDrag)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(EdgeWander)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(HeldInContent)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(ScrollWheel)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
