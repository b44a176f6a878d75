// The application at rest on an X11 desktop: Velko Dock runs with every window tool that works there
// switched on, beside ten quiet windows (xlogo), and nothing happens for 20 s. Prints the CPU it used
// (all threads, as a share of one core) and how often its threads woke (context switches per second),
// against the goal of under 0.1 % and under 1 wake-up a second, and the threads that woke most.
// Runs inside scripts/x11-session; elsewhere it says so and measures nothing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Clock.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "linux/DesktopLinux.hpp"
#include "x11/X11Desktop.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kXlogo = "/usr/bin/xlogo";
constexpr int kWindows = 10;
constexpr double kSeconds = 20, kSettleSeconds = 5;
constexpr double kGoalCpuPercent = 0.1, kGoalWakeups = 1.0;

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&files);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ThreadUse {
    std::string name;
    double cpuSeconds = 0;
    long switches = 0;
};

// Every thread of the process by id: its CPU time (the scheduler's nanoseconds when the kernel keeps
// them, else clock ticks) and its voluntary and involuntary context switches.
std::map<int, ThreadUse> threadsOf(pid_t pid) {
    std::map<int, ThreadUse> threads;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return threads;
    const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string base = folder + "/" + entry->d_name;
        ThreadUse use;
        std::istringstream status(readText(base + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) use.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                use.switches += std::atol(line.substr(line.find(':') + 1).c_str());
        }
        std::istringstream schedstat(readText(base + "/schedstat"));
        double nanoseconds = -1;
        if (schedstat >> nanoseconds) {
            use.cpuSeconds = nanoseconds / 1e9;
        } else {
            // Fields 14 and 15 of stat, after the name in parentheses.
            const std::string stat = readText(base + "/stat");
            std::istringstream rest(stat.substr(stat.rfind(')') + 2));
            std::string field;
            double utime = 0, stime = 0;
            for (int i = 3; i <= 15 && rest >> field; ++i) {
                if (i == 14) utime = std::atof(field.c_str());
                if (i == 15) stime = std::atof(field.c_str());
            }
            use.cpuSeconds = (utime + stime) * tick;
        }
        threads[std::atoi(entry->d_name)] = use;
    }
    ::closedir(dir);
    return threads;
}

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
    char folder[] = "/tmp/velko-x11-idle-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string home = folder;
    for (const char* sub : {"/config", "/data", "/cache", "/store"}) std::filesystem::create_directories(home + sub);
    ::setenv("HOME", folder, 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("VELMIRAT_STORE_DIR", (home + "/store").c_str(), 1);

    // The tools that work on X11 switched on; launched before, so that a start by the host opens no
    // window of its own.
    {
        const mirat::ModuleApp& module = mirat::ModuleApp::dock();
        platform::LinuxDesktop linux(x11->screens(), module.bundleID(), module.name());
        auto& defaults = linux.desktop().preferences.standard();
        for (const char* key : {velko::WindowTools::switcherKey, velko::WindowTools::placementPanelKey,
                                velko::WindowTools::arrowKeysKey, velko::WindowTools::snappingKey})
            defaults.setBool(key, true);
        defaults.setBool(velko::ModuleRuntime::importedKey, true);
        defaults.setBool(velko::ModuleRuntime::launchedBeforeKey, true);
        defaults.synchronize();
    }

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

    double cpuPercent = 0, wakeups = 0;
    std::size_t threads = 0;
    std::vector<std::pair<long, std::string>> busiest;
    for (auto _ : state) {
        const auto before = threadsOf(app);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const auto after = threadsOf(app);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = 0;
        long switches = 0;
        busiest.clear();
        for (const auto& [tid, use] : after) {
            const auto it = before.find(tid);
            const double c = use.cpuSeconds - (it != before.end() ? it->second.cpuSeconds : 0);
            const long s = use.switches - (it != before.end() ? it->second.switches : 0);
            cpu += c;
            switches += s;
            busiest.emplace_back(s, use.name + " (" + std::to_string(tid) + ")");
        }
        cpuPercent = cpu / seconds * 100;
        wakeups = double(switches) / seconds;
        threads = after.size();
        if (after.empty()) state.SkipWithError("the application ended");
    }
    stop(app);
    for (pid_t w : windows) stop(w);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);

    std::sort(busiest.rbegin(), busiest.rend());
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
