// Plain mouse motion on an X11 desktop: Velko Dock runs with every window tool that works there
// switched on, beside ten quiet windows (xlogo), while the pointer sweeps over them and the desktop at
// about 200 motion events a second through XTEST, no button held, for 10 s; once with snapping on and
// once with it off. Prints the CPU the application used (all threads, as a share of one core) and how
// often its threads woke (context switches per second), against the goal of under 0.5 % and under 50
// wake-ups a second, and the threads that woke most.
// Runs inside scripts/x11-session; elsewhere it says so and measures nothing.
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

// Built without the application, there is nothing to measure.
#ifndef VELKO_DOCK_APP
#define VELKO_DOCK_APP ""
#endif

// Moves the pointer along a closed curve over most of the screen at the given rate until the time is
// up; the moves made.
long sweep(xcb_connection_t* c, double seconds, double perSecond) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const double cx = screen->width_in_pixels / 2.0, cy = screen->height_in_pixels / 2.0;
    const auto start = Clock::now();
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / perSecond));
    long moves = 0;
    for (auto next = start; next - start < std::chrono::duration<double>(seconds); next += step) {
        std::this_thread::sleep_until(next);
        const double t = double(moves) / perSecond;  // one turn every 4 s
        const double a = t * 2 * M_PI / 4;
        const auto x = static_cast<std::int16_t>(cx + cx * 0.8 * std::cos(a));
        const auto y = static_cast<std::int16_t>(cy + cy * 0.8 * std::sin(2 * a));
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, x, y, 0);
        xcb_flush(c);
        ++moves;
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return moves;
}

void PlainMotion(benchmark::State& state) {
    const bool snapping = state.range(0) != 0;
    AppScene scene("velko-x11-motion", VELKO_DOCK_APP, snapping, kSettleSeconds);
    if (!scene.why.empty()) {
        std::printf("X11Motion: skipped, %s\n", scene.why.c_str());
        for (auto _ : state) {
        }
        return;
    }
    const pid_t app = scene.app;
    xcb_connection_t* input = xcb_connect(nullptr, nullptr);

    Use use;
    double rate = 0;
    for (auto _ : state) {
        const auto before = threadsOf(app);
        const auto start = Clock::now();
        const long moves = sweep(input, kSeconds, kMovesPerSecond);
        const auto after = threadsOf(app);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        use = useBetween(before, after, seconds);
        rate = double(moves) / seconds;
        if (after.empty()) state.SkipWithError("the application ended");
    }
    xcb_disconnect(input);

    std::printf("X11Motion, snapping %s: CPU %.3f %% of a core, %.1f wake-ups/s of %zu threads at %.0f moves/s over "
                "%.0f s, no button held (goal: under %.1f %% and under %.0f/s): %s\n",
                snapping ? "on" : "off", use.cpuPercent, use.wakeups, use.threads, rate, kSeconds, kGoalCpuPercent,
                kGoalWakeups, use.cpuPercent < kGoalCpuPercent && use.wakeups < kGoalWakeups ? "met" : "NOT met");
    printBusiest(use, kSeconds);
    state.counters["cpu_percent"] = use.cpuPercent;
    state.counters["wakeups_per_s"] = use.wakeups;
    state.counters["moves_per_s"] = rate;
}

BENCHMARK(PlainMotion)->ArgName("snapping")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
