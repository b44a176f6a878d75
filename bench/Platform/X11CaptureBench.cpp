// Window pictures on an X11 desktop: the backend's captureWindow for 12 windows whose frame is 800 × 500,
// each scaled to 640 × 400 (the widest picture the thumbnails ask for), against `xwd -silent -id` for
// the same windows (the whole image written out, unscaled); prints both times per round of 12 and
// their ratio (target: faster, aiming for 5x). Runs inside scripts/x11-session; elsewhere it says so
// and measures nothing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Support/Clock.hpp"
#include "Support/Spawn.hpp"
#include "x11/X11Desktop.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kXwd = "/usr/bin/xwd";
constexpr int kWindows = 12, kRounds = 10;
// Client size of an 800 × 500 frame under the session's openbox theme (1 px sides, 20 px title bar,
// 5 px bottom handle).
constexpr int kClientWidth = 798, kClientHeight = 475;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void CaptureVsXwd(benchmark::State& state) {
    const char* session = std::getenv("VELKO_X11_SESSION");
    support::ManualScheduler scheduler;
    auto x11 = session ? platform::X11Desktop::connect(scheduler) : nullptr;
    if (!x11) {
        std::printf("X11Capture: skipped, no X11 test session (run it through scripts/x11-session)\n");
        for (auto _ : state) {
        }
        return;
    }
    std::vector<std::string> args{VELKO_X11_TEST_WINDOW, "--title", "Pictured", "--count", std::to_string(kWindows),
                                  "--size", std::to_string(kClientWidth) + "x" + std::to_string(kClientHeight),
                                  "--colour", "3070C0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t client = -1;
    if (posix_spawn(&client, argv[0], nullptr, nullptr, argv.data(), environ) != 0) client = -1;

    platform::ScreenCapture& capture = x11->screenCapture();
    std::vector<platform::ShareableWindow> windows;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        windows = capture.shareableWindows().value_or(std::vector<platform::ShareableWindow>{});
        if (windows.size() >= std::size_t(kWindows)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the window manager settle

    double oursMs = 0, xwdMs = 0;
    int pictures = 0, dumps = 0;
    for (auto _ : state) {
        for (const auto& w : windows) (void)capture.captureWindow(w, 640, 400);  // warm-up
        auto start = Clock::now();
        for (int round = 0; round < kRounds; ++round) {
            pictures = 0;
            for (const auto& w : windows) {
                auto picture = capture.captureWindow(w, 640, 400);
                pictures += picture && picture->width == 640 && picture->height == 400;
                benchmark::DoNotOptimize(picture);
            }
        }
        oursMs = millisecondsSince(start) / kRounds;

        start = Clock::now();
        for (int round = 0; round < kRounds; ++round) {
            dumps = 0;
            for (const auto& w : windows) {
                auto result = support::spawn::run(kXwd, {"-silent", "-id", std::to_string(w.windowID), "-out", "/dev/null"},
                                                  std::chrono::seconds(10));
                dumps += result.ok();
            }
        }
        xwdMs = millisecondsSince(start) / kRounds;
    }
    if (client > 0) {
        ::kill(client, SIGTERM);
        ::waitpid(client, nullptr, 0);
    }

    const double ratio = oursMs > 0 ? xwdMs / oursMs : 0.0;
    state.counters["ours_ms"] = oursMs;
    state.counters["xwd_ms"] = xwdMs;
    state.counters["ratio"] = ratio;
    const support::Size frame = windows.empty() ? support::Size{} : windows.front().frame.size;
    std::printf("(%zu windows, frame %.0f x %.0f; %d pictures and %d xwd dumps per round)\n", windows.size(),
                frame.width, frame.height, pictures, dumps);
    std::printf("X11Capture: ours %.3f ms, xwd %.3f ms, ratio %.1f\n", oursMs, xwdMs, ratio);
}
BENCHMARK(CaptureVsXwd)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
