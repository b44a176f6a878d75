// The switcher as a user meets it, on an X11 desktop: beside four windows of 300 × 300, ⌥Tab is pressed
// (and ⌥ held a moment, then let go, which switches), then the window switched to is placed with ⌃⌥ and
// an arrow; 150 times. Measured from outside the application, the same way for this tree's application
// and for the peer, the application as it was built from an earlier tree (today's, before the switcher
// kept its memory and time in bounds: bench/peers/build-baseline builds it; VELKO_BASELINE_DOCK names
// another build):
//   - the time from the key to the panel mapped on the screen, and to its first pixels drawn there
//     (median and 90th percentile);
//   - the CPU the application used for each opening, its pictures included (mean), and beside it the
//     X server's (which scales the pictures where it can);
//   - its anonymous memory at rest before the first opening and after the last.
// Goals: on screen within 50 ms, at most 20 ms of CPU per opening, and the memory after use within
// 10 MB of the memory at rest. Runs inside scripts/x11-session; elsewhere it says so and measures nothing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "X11AppBench.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace x11bench;

#ifndef VELKO_DOCK_APP
#define VELKO_DOCK_APP ""
#endif
#ifndef VELKO_BASELINE_DOCK_APP
#define VELKO_BASELINE_DOCK_APP ""
#endif

constexpr int kOpenings = 150, kWindows = 4;
constexpr double kGoalShowMs = 50, kGoalCpuMs = 20, kGoalMemoryMB = 10;

struct Result {
    std::string why;  // empty when measured
    double idleMB = 0, afterMB = 0;
    double showMedianMs = 0, showP90Ms = 0, drawnMedianMs = 0, drawnP90Ms = 0, cpuMs = 0, serverCpuMs = 0;
    int openings = 0;
};

// RssAnon of the process, in MB.
double anonymousMB(pid_t pid) {
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.substr(8).c_str()) / 1024;
    return 0;
}

// The process's CPU time in milliseconds, ended threads included.
double cpuMs(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// The X server of the session: the Xvfb or Xorg that scripts/x11-session started beside this program.
pid_t serverPid() {
    const pid_t session = ::getppid();
    pid_t found = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const std::string stat = readText(std::string("/proc/") + entry->d_name + "/stat");
            const auto close = stat.rfind(')');
            const auto open = stat.find('(');
            if (close == std::string::npos || open == std::string::npos) continue;
            const std::string name = stat.substr(open + 1, close - open - 1);
            if (name != "Xvfb" && name != "Xorg") continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            if (rest >> state >> parent && parent == session) found = std::atoi(entry->d_name);
        }
        ::closedir(proc);
    }
    return found;
}

// The keyboard as the user types, through XTEST, and the root's map and unmap events as the window
// manager shows and hides windows.
class Desk {
public:
    Desk() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }
    ~Desk() { xcb_disconnect(c_); }
    bool ok() const { return screen_ != nullptr; }

    xcb_keycode_t keycode(xcb_keysym_t symbol) {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
        xcb_keycode_t found = 0;
        if (map) {
            const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(map);
            for (int k = 0; k < count && !found; ++k)
                for (int s = 0; s < map->keysyms_per_keycode; ++s)
                    if (symbols[k * map->keysyms_per_keycode + s] == symbol) found = xcb_keycode_t(setup->min_keycode + k);
            std::free(map);
        }
        return found;
    }
    void key(xcb_keycode_t code, bool down) {
        xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    // Sends what was typed and waits until the server has it.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    // Forgets the events so far.
    void drain() {
        sync();
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) std::free(e);
    }
    // The pixel the screen shows at its middle, where the switcher opens.
    std::uint32_t middlePixel() {
        auto* image = xcb_get_image_reply(
            c_,
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, std::int16_t(screen_->width_in_pixels / 2),
                          std::int16_t(screen_->height_in_pixels / 2), 1, 1, ~0u),
            nullptr);
        std::uint32_t pixel = 0;
        if (image && xcb_get_image_data_length(image) >= 4) std::memcpy(&pixel, xcb_get_image_data(image), 4);
        std::free(image);
        return pixel & 0xFFFFFF;
    }
    // Waits at most `seconds` for a map (or an unmap) of a window on the root; when it came.
    std::optional<Clock::time_point> await(std::uint8_t type, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                const bool hit = (e->response_type & 0x7F) == type;
                std::free(e);
                if (hit) return Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return std::nullopt;
    }

private:
    xcb_connection_t* c_;
    const xcb_screen_t* screen_ = nullptr;
};

Result measure(const char* appPath, const char* prefix) {
    Result result;
    support::ManualScheduler scheduler;
    auto x11 = appPath[0] ? platform::X11Desktop::connect(scheduler) : nullptr;
    Desk desk;
    if (!x11 || !desk.ok()) {
        result.why = appPath[0] ? "no X11 display" : "not built";
        return result;
    }
    if (::access(appPath, X_OK) != 0) {
        result.why = std::string("no program at ") + appPath;
        return result;
    }
    AppHome home(prefix);
    home.switchTools(x11->screens(), /*snapping=*/false);
    std::vector<pid_t> windows;
    const char* colours[] = {"3070C0", "C04020", "20A040", "A0A020"};
    for (int i = 0; i < kWindows; ++i)
        windows.push_back(spawn({VELKO_X11_TEST_WINDOW, "--title", "Window " + std::to_string(i + 1), "--size", "300x300",
                                 "--at", std::to_string(60 + 320 * i) + ",120", "--colour", colours[i]}));
    const auto listed = Clock::now() + std::chrono::seconds(20);
    while (x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}).size() <
               std::size_t(kWindows) &&
           Clock::now() < listed)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    x11.reset();  // this program's own connection stays out of the measure

    const pid_t app = spawn({appPath, "--from-mirat"});
    const xcb_keycode_t alt = desk.keycode(0xffe9), tab = desk.keycode(0xff09), control = desk.keycode(0xffe3),
                        left = desk.keycode(0xff51), right = desk.keycode(0xff53);

    // One opening: ⌥Tab, ⌥ held 150 ms, let go; the times to the map and to the first pixels drawn,
    // or nothing when no panel came.
    auto open = [&]() -> std::optional<std::pair<double, double>> {
        desk.drain();
        const std::uint32_t before = desk.middlePixel();
        desk.key(alt, true);
        desk.key(tab, true);
        desk.key(tab, false);
        desk.sync();
        const auto pressed = Clock::now();
        const auto mapped = desk.await(XCB_MAP_NOTIFY, 5);
        std::optional<Clock::time_point> drawn;
        while (mapped && !drawn && Clock::now() - pressed < std::chrono::seconds(5)) {
            if (desk.middlePixel() != before) drawn = Clock::now();
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        desk.key(alt, false);
        desk.sync();
        if (!mapped || !drawn) return std::nullopt;
        desk.await(XCB_UNMAP_NOTIFY, 5);
        auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - pressed).count(); };
        return std::pair{ms(*mapped), ms(*drawn)};
    };
    auto place = [&](bool toLeft) {
        desk.key(control, true);
        desk.key(alt, true);
        desk.key(toLeft ? left : right, true);
        desk.key(toLeft ? left : right, false);
        desk.key(alt, false);
        desk.key(control, false);
        desk.sync();
    };

    // Up once its keys answer: the first panel that shows.
    const auto up = Clock::now() + std::chrono::seconds(30);
    bool answered = false;
    while (!answered && Clock::now() < up) {
        answered = open().has_value();
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (!answered) {
        result.why = "no switcher came";
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        result.idleMB = anonymousMB(app);
        std::vector<double> shows, draws;
        double cpu = 0, serverCpu = 0;
        const pid_t server = serverPid();
        for (int i = 0; i < kOpenings; ++i) {
            const double before = cpuMs(app), serverBefore = server ? cpuMs(server) : 0;
            const auto shown = open();
            // The pictures and the switch finish after the panel has gone.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            cpu += cpuMs(app) - before;
            if (server) serverCpu += cpuMs(server) - serverBefore;
            if (shown) {
                shows.push_back(shown->first);
                draws.push_back(shown->second);
            }
            place(i % 2 == 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        result.afterMB = anonymousMB(app);
        result.openings = int(shows.size());
        result.cpuMs = cpu / kOpenings;
        result.serverCpuMs = serverCpu / kOpenings;
        auto percentile90 = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * 9 / 10)];
        };
        result.showMedianMs = benchsupport::median(shows);
        result.showP90Ms = percentile90(shows);
        result.drawnMedianMs = benchsupport::median(draws);
        result.drawnP90Ms = percentile90(draws);
    }
    stop(app);
    for (pid_t w : windows) stop(w);
    return result;
}

void SwitcherOpenings(benchmark::State& state) {
    if (!std::getenv("VELKO_X11_SESSION")) {
        std::printf("X11Switcher: skipped, no X11 test session (run it through scripts/x11-session)\n");
        for (auto _ : state) {
        }
        return;
    }
    const char* baseline = std::getenv("VELKO_BASELINE_DOCK") ? std::getenv("VELKO_BASELINE_DOCK") : VELKO_BASELINE_DOCK_APP;
    Result ours, peer;
    for (auto _ : state) {
        ours = measure(VELKO_DOCK_APP, "velko-x11-switcher");
        peer = measure(baseline, "velko-x11-switcher-peer");
    }
    if (!ours.why.empty()) {
        std::printf("X11Switcher: skipped, %s\n", ours.why.c_str());
        return;
    }
    std::printf("(%d windows of 300 x 300; %d of %d openings showed a panel, %d for the peer%s)\n", kWindows,
                ours.openings, kOpenings, peer.openings, peer.why.empty() ? "" : (", " + peer.why).c_str());
    auto line = [&](const char* name, double o, double p, const char* unit, double goal) {
        if (peer.why.empty())
            std::printf("%s: ours %.1f %s, today's tree %.1f %s, ratio %.1f (goal: at most %.0f %s, %s)\n", name, o, unit,
                        p, unit, o > 0 ? p / o : 0.0, goal, unit, o <= goal ? "met" : "NOT met");
        else
            std::printf("%s: ours %.1f %s (goal: at most %.0f %s, %s)\n", name, o, unit, goal, unit,
                        o <= goal ? "met" : "NOT met");
    };
    line("X11SwitcherShown", ours.showMedianMs, peer.showMedianMs, "ms", kGoalShowMs);
    std::printf("  90th percentile: ours %.1f ms, today's tree %.1f ms\n", ours.showP90Ms, peer.showP90Ms);
    line("X11SwitcherDrawn", ours.drawnMedianMs, peer.drawnMedianMs, "ms", kGoalShowMs);
    std::printf("  90th percentile: ours %.1f ms, today's tree %.1f ms\n", ours.drawnP90Ms, peer.drawnP90Ms);
    line("X11SwitcherCpuPerOpening", ours.cpuMs, peer.cpuMs, "ms", kGoalCpuMs);
    std::printf("  the X server's meanwhile: ours %.1f ms, today's tree %.1f ms\n", ours.serverCpuMs, peer.serverCpuMs);
    line("X11SwitcherMemoryAfterUse", ours.afterMB - ours.idleMB, peer.afterMB - peer.idleMB, "MB", kGoalMemoryMB);
    std::printf("  anonymous memory at rest %.1f MB, after %d openings %.1f MB; today's tree %.1f MB, then %.1f MB\n",
                ours.idleMB, kOpenings, ours.afterMB, peer.idleMB, peer.afterMB);
    state.counters["shown_ms"] = ours.showMedianMs;
    state.counters["cpu_ms"] = ours.cpuMs;
    state.counters["memory_mb"] = ours.afterMB - ours.idleMB;
}

BENCHMARK(SwitcherOpenings)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
