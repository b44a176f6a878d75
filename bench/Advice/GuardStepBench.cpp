// The overload guard's step over every process of the machine against `ps -e -o pid=,ppid=`, which only
// lists the processes. The machine gets 2000 extra sleeping children; every process of the sample counts
// as an AI task, and all of them are slowed and under a ceiling, so the step checks each one; start times
// are looked up in the table the sample came from, as a host does. Medians of alternating rounds.
// Target: the step costs at most a tenth of the ps call (ratio at least 10).
// Prints `GuardStep: ours X ms, ps Y ms, ratio R` with R = ps time / ours.
#include <benchmark/benchmark.h>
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
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "bench/BenchSupport.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "linux/ProcessInfoLinux.hpp"

extern char** environ;

namespace {

using namespace mirat;
using namespace benchsupport;

// ps started the plain way, its listing thrown away.
double timePs() {
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    std::string ps = "/bin/ps", e = "-e", o = "-o", format = "pid=,ppid=";
    char* argv[] = {ps.data(), e.data(), o.data(), format.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, ps.c_str(), &files, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    const double ms = millisecondsSince(start);
    ::posix_spawn_file_actions_destroy(&files);
    return ms;
}

void GuardStepVsPs(benchmark::State& state) {
    TempStore store;
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
    SleepingChildren children(2000);
    const auto table = ProcessTable::read(2.0);

    std::vector<ProcessSample> samples;
    samples.reserve(table.size());
    for (const auto& [pid, r] : table) {
        ProcessSample s;
        s.pid = r.pid;
        s.ppid = r.ppid;
        s.name = r.name;
        s.path = r.path;
        s.arguments = r.arguments;
        s.memoryBytes = r.footprintBytes.value_or(0);
        s.readyThreads = r.readyThreads;
        s.category = ProcessCategory::aiTask;
        samples.push_back(std::move(s));
    }
    std::unordered_map<std::int32_t, std::uint64_t> starts;
    for (const auto& [pid, r] : table) starts.emplace(pid, r.startTime);
    auto startOf = [&](std::int32_t pid) -> std::optional<std::uint64_t> {
        auto it = starts.find(pid);
        if (it == starts.end()) return std::nullopt;
        return it->second;
    };

    OverloadGuard guard;
    support::Date now{1'800'000'000};
    auto step = [&] {
        now = now + 1;
        return guard.step(LoadLevel::overloaded, "normal", samples, true, 12288, 0, 0, false, {}, {}, PidSet{}, now, {},
                          startOf);
    };
    step();
    step();
    for (int i = 0; i < 6; ++i) step();  // now slowing everything
    const std::size_t slowed = guard.demoted.size();

    constexpr int kRounds = 15;
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const auto start = Clock::now();
            auto result = step();
            ours.push_back(millisecondsSince(start));
            benchmark::DoNotOptimize(result);
            theirs.push_back(timePs());
        }
    }
    ReadingSources::setProcessInfo(nullptr);
    if (slowed + 1 < samples.size() / 2)
        std::printf("GuardStep: only %zu of %zu processes slowed\n", slowed, samples.size());
    state.counters["processes"] = static_cast<double>(samples.size());
    state.counters["ours_ms"] = median(ours);
    state.counters["ps_ms"] = median(theirs);
    std::printf("GuardStep: ours %.2f ms, ps %.1f ms, ratio %.1f\n", median(ours), median(theirs),
                median(ours) > 0 ? median(theirs) / median(ours) : 0.0);
    std::fflush(stdout);
}
BENCHMARK(GuardStepVsPs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
