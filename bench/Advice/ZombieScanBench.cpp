// The zombie scan against ps over the same processes.
//  - ZombieScanVsPs: with 2000 extra children of this program, 200 of them ended and left unreaped,
//    ZombieReport::scan on the /proc reader against `ps -e -o stat=,ppid=,comm=` (its output thrown
//    away), alternating, median of eleven runs each (target: no slower than ps, aiming for 2x).
// Prints `ZombieReport: ours X ms, ps Y ms, ratio R` with R = ps time / ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MiratCore/Advice/ZombieReport.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Tools.hpp"
#include "linux/ProcessInfoLinux.hpp"

extern char** environ;

namespace {

using namespace mirat;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 11;

pid_t start(const char* path, const char* arg) {
    std::string p = path, a = arg ? arg : "";
    char* argv[] = {p.data(), arg ? a.data() : nullptr, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

// 1800 sleeping children and 200 ended ones that nobody reaps until the end.
struct Children {
    Children() {
        for (int i = 0; i < 1800; ++i)
            if (pid_t p = start("/bin/sleep", "600"); p > 0) sleeping.push_back(p);
        for (int i = 0; i < 200; ++i)
            if (pid_t p = start("/bin/true", nullptr); p > 0) ended.push_back(p);
        for (pid_t p : ended) {
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT);
        }
    }
    ~Children() {
        for (pid_t p : sleeping) ::kill(p, SIGKILL);
        for (pid_t p : sleeping) ::waitpid(p, nullptr, 0);
        for (pid_t p : ended) ::waitpid(p, nullptr, 0);
    }
    std::vector<pid_t> sleeping, ended;
};

double millisecondsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double timePs() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string ps = support::tools::path("ps"), e = "-e", o = "-o", format = "stat=,ppid=,comm=";
    char* argv[] = {ps.data(), e.data(), o.data(), format.data(), nullptr};
    auto t = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, ps.c_str(), &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    const double ms = millisecondsSince(t);
    posix_spawn_file_actions_destroy(&actions);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void ZombieScanVsPs(benchmark::State& state) {
    Children children;
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
    ZombieReport last;
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            auto t = Clock::now();
            last = ZombieReport::scan();
            ours.push_back(millisecondsSince(t));
            theirs.push_back(timePs());
        }
    }
    ReadingSources::setProcessInfo(nullptr);
    if (last.count < static_cast<std::int64_t>(children.ended.size()) || last.parents.empty() ||
        last.parents[0].pid != ::getpid())
        std::printf("ZombieReport: expected %zu zombies under %d, got %lld\n", children.ended.size(), ::getpid(),
                    static_cast<long long>(last.count));
    state.counters["ours_ms"] = median(ours);
    state.counters["ps_ms"] = median(theirs);
    std::printf("ZombieReport: ours %.1f ms, ps %.1f ms, ratio %.2f\n", median(ours), median(theirs),
                median(ours) > 0 ? median(theirs) / median(ours) : 0.0);
}
BENCHMARK(ZombieScanVsPs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
