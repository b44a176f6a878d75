#pragma once
// What the benchmarks of the running application share: its children started and ended quietly, a
// home of its own with the window tools switched on, and the CPU time and wake-ups of its threads.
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Support/Clock.hpp"
#include "linux/DesktopLinux.hpp"
#include "platform/Screens.hpp"
#include "x11/X11Desktop.hpp"

extern char** environ;

namespace x11bench {

inline pid_t spawn(std::vector<std::string> args) {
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

inline void stop(pid_t pid) {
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

inline std::string readText(const std::string& path) {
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
inline std::map<int, ThreadUse> threadsOf(pid_t pid) {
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

// What the threads of a process used between two readings.
struct Use {
    double cpuPercent = 0;  // of one core
    double wakeups = 0;     // context switches a second, all threads
    std::size_t threads = 0;
    std::vector<std::pair<long, std::string>> busiest;  // switches and "name (tid)", most first
};
inline Use useBetween(const std::map<int, ThreadUse>& before, const std::map<int, ThreadUse>& after, double seconds) {
    Use use;
    double cpu = 0;
    long switches = 0;
    for (const auto& [tid, thread] : after) {
        const auto it = before.find(tid);
        const double c = thread.cpuSeconds - (it != before.end() ? it->second.cpuSeconds : 0);
        const long s = thread.switches - (it != before.end() ? it->second.switches : 0);
        cpu += c;
        switches += s;
        char cpuText[32];
        std::snprintf(cpuText, sizeof cpuText, "%.2f %%", c / seconds * 100);
        use.busiest.emplace_back(s, thread.name + " (" + std::to_string(tid) + ", CPU " + cpuText + ")");
    }
    use.cpuPercent = cpu / seconds * 100;
    use.wakeups = double(switches) / seconds;
    use.threads = after.size();
    std::sort(use.busiest.rbegin(), use.busiest.rend());
    return use;
}

// A home of the application's own under /tmp (HOME, XDG_* and the store), removed with the object,
// and the application on the session's display.
class AppHome {
public:
    explicit AppHome(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        folder_ = pattern;
        for (const char* sub : {"/config", "/data", "/cache", "/store"}) std::filesystem::create_directories(folder_ + sub);
        ::setenv("HOME", folder_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder_ + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_ + "/cache").c_str(), 1);
        ::setenv("VELMIRAT_STORE_DIR", (folder_ + "/store").c_str(), 1);
        // scripts/bench draws off screen; the application must draw on the session's display, where
        // its window tools run.
        ::unsetenv("QT_QPA_PLATFORM");
    }
    ~AppHome() {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }
    AppHome(const AppHome&) = delete;
    AppHome& operator=(const AppHome&) = delete;
    bool ok() const { return !folder_.empty(); }

    // The tools that work on X11 switched on, snapping as asked; launched before, so that a start by
    // the host opens no window of its own.
    void switchTools(platform::Screens& screens, bool snapping) {
        const mirat::ModuleApp& module = mirat::ModuleApp::dock();
        platform::LinuxDesktop linux(screens, module.bundleID(), module.name());
        auto& defaults = linux.desktop().preferences.standard();
        for (const char* key : {velko::WindowTools::switcherKey, velko::WindowTools::placementPanelKey,
                                velko::WindowTools::arrowKeysKey})
            defaults.setBool(key, true);
        defaults.setBool(velko::WindowTools::snappingKey, snapping);
        defaults.setBool(velko::ModuleRuntime::importedKey, true);
        defaults.setBool(velko::ModuleRuntime::launchedBeforeKey, true);
        defaults.synchronize();
    }

private:
    std::string folder_;
};

// The application (`appPath`, empty when it was not built) on the session's display with its window
// tools on, snapping as asked, in a home of its own, beside ten quiet windows (xlogo), given
// `settleSeconds` to settle; everything ended with the object. `why` says what kept it from running.
class AppScene {
public:
    AppScene(const char* prefix, const char* appPath, bool snapping, double settleSeconds) {
        support::ManualScheduler scheduler;
        auto x11 = std::getenv("VELKO_X11_SESSION") && appPath[0] ? platform::X11Desktop::connect(scheduler) : nullptr;
        if (!x11) {
            why = "no X11 test session (run it through scripts/x11-session) or no application";
            return;
        }
        home_ = std::make_unique<AppHome>(prefix);
        if (!home_->ok()) {
            why = "no temporary folder";
            return;
        }
        home_->switchTools(x11->screens(), snapping);
        for (int i = 0; i < windowCount; ++i)
            windows_.push_back(spawn({"/usr/bin/xlogo", "-geometry",
                                      "160x160+" + std::to_string(40 + 90 * i) + "+" + std::to_string(60 + 30 * i)}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}).size() <
                   std::size_t(windowCount) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& d : x11->windowServer().windowList({}).value_or(std::vector<platform::WindowDescription>{}))
            if (d.bounds)
                frames.emplace_back(d.bounds->x.value_or(0), d.bounds->y.value_or(0), d.bounds->width.value_or(0),
                                    d.bounds->height.value_or(0));
        x11.reset();  // this program's own connection stays out of the measure
        app = spawn({appPath, "--from-mirat"});
        std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    }
    ~AppScene() {
        stop(app);
        for (pid_t w : windows_) stop(w);
    }
    AppScene(const AppScene&) = delete;
    AppScene& operator=(const AppScene&) = delete;

    static constexpr int windowCount = 10;
    std::string why;  // empty while it runs
    pid_t app = -1;
    std::vector<support::Rect> frames;  // of the windows with their frames, front to back

private:
    std::unique_ptr<AppHome> home_;
    std::vector<pid_t> windows_;
};

// The threads that woke most, up to five.
inline void printBusiest(const Use& use, double seconds) {
    for (std::size_t i = 0; i < use.busiest.size() && i < 5 && use.busiest[i].first > 0; ++i)
        std::printf("  %s: %.2f wake-ups/s\n", use.busiest[i].second.c_str(), double(use.busiest[i].first) / seconds);
}

}  // namespace x11bench
