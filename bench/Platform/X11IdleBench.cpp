// The application at rest on an X11 desktop: Velko Dock runs with every window tool that works there
// switched on, beside ten quiet windows (xlogo), and nothing happens for 20 s. Prints the CPU it used
// (all threads, as a share of one core) and how often its threads woke (context switches per second),
// against the goal of under 0.1 % and under 1 wake-up a second, and the threads that woke most.
// Runs inside scripts/x11-session; elsewhere it says so and measures nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "X11AppBench.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace x11bench;

constexpr double kSeconds = 20, kSettleSeconds = 5;
constexpr double kGoalCpuPercent = 0.1, kGoalWakeups = 1.0;

// Built without the application, there is nothing to measure.
#ifndef VELKO_DOCK_APP
#define VELKO_DOCK_APP ""
#endif

void IdleWakeups(benchmark::State& state) {
    // Everything the application keeps goes to a folder of its own.
    AppScene scene("velko-x11-idle", VELKO_DOCK_APP, /*snapping=*/true, kSettleSeconds);
    if (!scene.why.empty()) {
        std::printf("X11Idle: skipped, %s\n", scene.why.c_str());
        for (auto _ : state) {
        }
        return;
    }
    const pid_t app = scene.app;

    Use use;
    for (auto _ : state) {
        const auto before = threadsOf(app);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const auto after = threadsOf(app);
        use = useBetween(before, after, std::chrono::duration<double>(Clock::now() - start).count());
        if (after.empty()) state.SkipWithError("the application ended");
    }

    const double cpuPercent = use.cpuPercent, wakeups = use.wakeups;
    const std::size_t threads = use.threads;
    std::printf("X11Idle: CPU %.3f %% of a core, %.2f wake-ups/s of %zu threads over %.0f s with %d quiet "
                "windows (goal: under %.1f %% and under %.0f/s): %s\n",
                cpuPercent, wakeups, threads, kSeconds, AppScene::windowCount, kGoalCpuPercent, kGoalWakeups,
                cpuPercent < kGoalCpuPercent && wakeups < kGoalWakeups ? "met" : "NOT met");
    printBusiest(use, kSeconds);
    state.counters["cpu_percent"] = cpuPercent;
    state.counters["wakeups_per_s"] = wakeups;
}

BENCHMARK(IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
