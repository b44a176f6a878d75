// The window tools' window list on an X11 desktop (the application's WindowTools::windowList over the
// X11 backend: every application's Accessibility windows merged with the window server's two lists)
// against `wmctrl -lpG` (every managed window with its desktop, pid, geometry and title) on the same
// 40 windows of 8 test clients in the same session; prints both times and their ratio (target: faster
// than wmctrl, aiming for 5x). Runs inside scripts/x11-session; elsewhere it says so and measures
// nothing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Support/Clock.hpp"
#include "Support/Spawn.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "linux/DesktopLinux.hpp"
#include "x11/X11Desktop.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWmctrl = "/usr/bin/wmctrl";
constexpr int kClients = 8, kWindowsEach = 5, kRounds = 30;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

pid_t startClient(int index) {
    std::vector<std::string> args{VELKO_X11_TEST_WINDOW, "--title", "Bench " + std::to_string(index), "--class",
                                  "BenchApp" + std::to_string(index), "--count", std::to_string(kWindowsEach),
                                  "--size", "320x240"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

void WindowListVsWmctrl(benchmark::State& state) {
    const char* session = std::getenv("VELKO_X11_SESSION");
    support::ManualScheduler scheduler;
    auto x11 = session ? platform::X11Desktop::connect(scheduler) : nullptr;
    if (!x11) {
        std::printf("X11WindowList: skipped, no X11 test session (run it through scripts/x11-session)\n");
        for (auto _ : state) {
        }
        return;
    }
    // The Linux services below read the home folder's preferences: keep them out of the real one.
    char folder[] = "/tmp/velko-x11-bench-XXXXXX";
    if (::mkdtemp(folder)) ::setenv("HOME", folder, 1);

    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(startClient(i));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}).size() <
               std::size_t(kClients * kWindowsEach) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    platform::LinuxDesktop linux(x11->screens(), "com.example.velko.bench", "Velko Bench");
    const platform::Desktop desktop = x11->desktop(linux.desktop());
    const auto entries = velko::WindowTools::applicationEntries(desktop.workspace, std::nullopt);

    velko::ThreadBackground helpers;
    double oursMs = 0, wmctrlMs = 0;
    std::size_t ours = 0, lines = 0;
    for (auto _ : state) {
        (void)velko::WindowTools::windowList(desktop, entries, helpers);  // warm-up
        auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            auto list = velko::WindowTools::windowList(desktop, entries, helpers);
            ours = list.size();
            benchmark::DoNotOptimize(list);
        }
        oursMs = millisecondsSince(start) / kRounds;

        start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            auto result = support::spawn::run(kWmctrl, {"-lpG"}, std::chrono::seconds(10));
            lines = std::size_t(std::count(result.stdoutText.begin(), result.stdoutText.end(), '\n'));
            benchmark::DoNotOptimize(result);
        }
        wmctrlMs = millisecondsSince(start) / kRounds;
    }
    for (pid_t pid : clients)
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    const double ratio = oursMs > 0 ? wmctrlMs / oursMs : 0.0;
    state.counters["ours_ms"] = oursMs;
    state.counters["wmctrl_ms"] = wmctrlMs;
    state.counters["ratio"] = ratio;
    std::printf("(%zu windows listed; wmctrl wrote %zu lines)\n", ours, lines);
    std::printf("X11WindowList: ours %.3f ms, wmctrl %.3f ms, ratio %.1f\n", oursMs, wmctrlMs, ratio);
}
BENCHMARK(WindowListVsWmctrl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
