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

#include "Support/Clock.hpp"
#include "X11AppBench.hpp"
#include "x11/X11Desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace x11bench;

constexpr const char* kXlogo = "/usr/bin/xlogo";
constexpr int kWindows = 10;
constexpr double kSeconds = 20, kSettleSeconds = 5;
constexpr double kGoalCpuPercent = 0.1, kGoalWakeups = 1.0;

// Built without the application, there is nothing to measure.
#ifndef VELKO_DOCK_APP
#define VELKO_DOCK_APP ""
#endif

void IdleWakeups(benchmark::State& state) {
    const char* session = std::getenv("VELKO_X11_SESSION");
    support::ManualScheduler scheduler;
    auto x11 = session && VELKO_DOCK_APP[0] ? platform::X11Desktop::connect(scheduler) : nullptr;
    if (!x11) {
        std::printf("X11Idle: skipped, no X11 test session (run it through scripts/x11-session) or no application\n");
        for (auto _ : state) {
        }
        return;
    }
    // Everything the application keeps goes to a folder of its own.
    AppHome home("velko-x11-idle");
    if (!home.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    home.switchTools(x11->screens(), /*snapping=*/true);

    std::vector<pid_t> windows;
    for (int i = 0; i < kWindows; ++i)
        windows.push_back(spawn({kXlogo, "-geometry", "160x160+" + std::to_string(40 + 90 * i) + "+" +
                                                          std::to_string(60 + 30 * i)}));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}).size() <
               std::size_t(kWindows) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    x11.reset();  // this program's own connection stays out of the quiet

    const pid_t app = spawn({VELKO_DOCK_APP, "--from-mirat"});
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));

    Use use;
    for (auto _ : state) {
        const auto before = threadsOf(app);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const auto after = threadsOf(app);
        use = useBetween(before, after, std::chrono::duration<double>(Clock::now() - start).count());
        if (after.empty()) state.SkipWithError("the application ended");
    }
    stop(app);
    for (pid_t w : windows) stop(w);

    const double cpuPercent = use.cpuPercent, wakeups = use.wakeups;
    const auto& busiest = use.busiest;
    const std::size_t threads = use.threads;
    std::printf("X11Idle: CPU %.3f %% of a core, %.2f wake-ups/s of %zu threads over %.0f s with %d quiet "
                "windows (goal: under %.1f %% and under %.0f/s): %s\n",
                cpuPercent, wakeups, threads, kSeconds, kWindows, kGoalCpuPercent, kGoalWakeups,
                cpuPercent < kGoalCpuPercent && wakeups < kGoalWakeups ? "met" : "NOT met");
    for (std::size_t i = 0; i < busiest.size() && i < 5 && busiest[i].first > 0; ++i)
        std::printf("  %s: %.2f wake-ups/s\n", busiest[i].second.c_str(), double(busiest[i].first) / kSeconds);
    state.counters["cpu_percent"] = cpuPercent;
    state.counters["wakeups_per_s"] = wakeups;
}

BENCHMARK(IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
