// One sample of the whole machine against `top -b -n1` over the same processes, with 500 extra sleeping
// children: the CPU time (user + system) of each sample after the first (ours from this process, top's
// from its reaped process), medians of alternating rounds, and this process's peak resident size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "bench/BenchSupport.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sampler/Sampler.hpp"
#include "Support/Spawn.hpp"
#include "linux/HostStatisticsLinux.hpp"
#include "linux/ProcessInfoLinux.hpp"

extern char** environ;

namespace {

using namespace mirat;
using namespace benchsupport;

void SampleVsTop(benchmark::State& state) {
    constexpr int kRounds = 9;
    TempStore store;
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
    ReadingSources::setHostStatistics(std::make_shared<platform::LinuxHostStatistics>());
    std::vector<double> ours, theirs;
    std::size_t processes = 0;
    {
        SleepingChildren children(static_cast<int>(state.range(0)));
        Sampler sampler(MiratConfig::defaults(), 0);
        benchmark::DoNotOptimize(sampler.sample());  // the first call fills the caches and has no rates
        support::spawn::Options options;
        options.environment["HOME"] = store.path;
        auto sample = [&] {
            const double cpu = cpuMilliseconds(RUSAGE_SELF);
            auto snapshot = sampler.sample();
            ours.push_back(cpuMilliseconds(RUSAGE_SELF) - cpu);
            processes = sampler.lastReadings().size();
            benchmark::DoNotOptimize(snapshot);
        };
        auto top = [&] {
            const double cpu = cpuMilliseconds(RUSAGE_CHILDREN);
            auto result = support::spawn::run("/usr/bin/top", {"-b", "-n1"}, std::chrono::seconds(60), options);
            theirs.push_back(cpuMilliseconds(RUSAGE_CHILDREN) - cpu);
            benchmark::DoNotOptimize(result);
        };
        for (auto _ : state) {
            for (int round = 0; round < kRounds; ++round) {
                if (round % 2) {
                    top();
                    sample();
                } else {
                    sample();
                    top();
                }
            }
        }
    }
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double peakMB = static_cast<double>(u.ru_maxrss) / 1024;
    const double oursMs = median(ours), topMs = median(theirs);
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["peak_rss_MB"] = peakMB;
    std::printf("Sampler CPU time per sample (%zu processes): ours %.1f ms, top %.1f ms, ratio %.2f\n", processes,
                oursMs, topMs, oursMs > 0 ? topMs / oursMs : 0.0);
    std::printf("Sampler peak resident size: %.1f MB\n", peakMB);
    std::fflush(stdout);
    ReadingSources::setProcessInfo(nullptr);
    ReadingSources::setHostStatistics(nullptr);
    ProcessTable::resetForTesting();
}
BENCHMARK(SampleVsTop)->Arg(500)->ArgNames({"extra"})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
