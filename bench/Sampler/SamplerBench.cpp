// One sample of the whole machine against `top -b -n1` over the same processes, with 500 extra sleeping
// children: the CPU time (user + system) of each sample after the first (ours from this process, top's
// from its reaped process), medians of alternating rounds, and this process's peak resident size. A
// second sampler reads everything but private memory, whose cost is the kernel's walk of the largest
// processes' memory and so depends on what else the machine runs.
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

// Swaps the process reader behind two samplers to price a full sample and a lean one in the same
// rounds as top. The reader is installed process-wide through ReadingSources, so each sample must
// be preceded by setting the reader it belongs to. Both samplers take one unrecorded sample first.
// After that, every round adds one CPU time difference to each of three lists, whose medians are
// printed. The installed sources are taken out again at the end.
extern char** environ;

namespace {

using namespace mirat;
using namespace benchsupport;

// This machine's processes, with no private memory: the sample without its largest cost.
class WithoutPrivateMemory : public platform::ProcessInfo {
public:
    // Ownership of the inner reader is shared, so the full and the lean sample go through the same
    // object and differ in the private memory call alone.
    explicit WithoutPrivateMemory(std::shared_ptr<platform::ProcessInfo> inner) : inner_(std::move(inner)) {}
    std::vector<std::int32_t> listPids() override { return inner_->listPids(); }
    std::optional<platform::ProcessBasics> basics(std::int32_t pid) override { return inner_->basics(pid); }
    std::optional<platform::ProcessCommand> command(std::int32_t pid) override { return inner_->command(pid); }
    std::optional<std::int32_t> responsiblePid(std::int32_t pid) override { return inner_->responsiblePid(pid); }
    std::optional<platform::ProcessUsage> usage(std::int32_t pid) override { return inner_->usage(pid); }
    // Answers without asking the inner reader, so the kernel's walk never starts. The other calls
    // are passed on unchanged.
    std::optional<std::uint64_t> privateBytes(std::int32_t) override { return std::nullopt; }
    std::optional<std::string> controlGroup(std::int32_t pid) override { return inner_->controlGroup(pid); }
    std::optional<std::vector<platform::ProcessBasics>> listStates() override { return inner_->listStates(); }
    std::optional<std::unordered_map<std::int32_t, std::string>> controlGroups(std::size_t most) override {
        return inner_->controlGroups(most);
    }

private:
    std::shared_ptr<platform::ProcessInfo> inner_;
};

void SampleVsTop(benchmark::State& state) {
    constexpr int kRounds = 9;
    TempStore store;
    auto machine = std::make_shared<platform::LinuxProcessInfo>();
    auto withoutPrivate = std::make_shared<WithoutPrivateMemory>(machine);
    // The sources have to be in place before the first sample below.
    ReadingSources::setProcessInfo(machine);
    ReadingSources::setHostStatistics(std::make_shared<platform::LinuxHostStatistics>());
    std::vector<double> ours, oursWithoutPrivate, theirs;
    std::size_t processes = 0;
    {
        SleepingChildren children(static_cast<int>(state.range(0)));
        Sampler sampler(MiratConfig::defaults(), 0);
        Sampler lean(MiratConfig::defaults(), 0);
        benchmark::DoNotOptimize(sampler.sample());  // the first call fills the caches and has no rates
        // Set between the two first calls, so the lean sampler fills its caches through the reader
        // it is later measured with.
        ReadingSources::setProcessInfo(withoutPrivate);
        benchmark::DoNotOptimize(lean.sample());
        // top looks for its settings under HOME. Pointing it at the temporary store keeps the
        // user's own top configuration from changing what is measured.
        support::spawn::Options options;
        options.environment["HOME"] = store.path;
        auto sample = [&] {
            ReadingSources::setProcessInfo(machine);
            // The clock is read after the reader is swapped and again before the results are
            // stored, so neither step counts as sampling. CPU time is used rather than wall time,
            // so waiting for a processor does not count.
            double cpu = cpuMilliseconds(RUSAGE_SELF);
            auto snapshot = sampler.sample();
            ours.push_back(cpuMilliseconds(RUSAGE_SELF) - cpu);
            processes = sampler.lastReadings().size();
            benchmark::DoNotOptimize(snapshot);
            ReadingSources::setProcessInfo(withoutPrivate);
            cpu = cpuMilliseconds(RUSAGE_SELF);
            snapshot = lean.sample();
            oursWithoutPrivate.push_back(cpuMilliseconds(RUSAGE_SELF) - cpu);
            benchmark::DoNotOptimize(snapshot);
        };
        auto top = [&] {
            // The kernel adds a child's time to RUSAGE_CHILDREN when the child is waited for. The
            // difference across the call is therefore the cost of the top that ran in it.
            const double cpu = cpuMilliseconds(RUSAGE_CHILDREN);
            auto result = support::spawn::run("/usr/bin/top", {"-b", "-n1"}, std::chrono::seconds(60), options);
            theirs.push_back(cpuMilliseconds(RUSAGE_CHILDREN) - cpu);
            benchmark::DoNotOptimize(result);
        };
        for (auto _ : state) {
            for (int round = 0; round < kRounds; ++round) {
                // Even rounds sample first and odd rounds run top first, so neither side always
                // gets the machine as the other left it. With 9 rounds that is five of one order
                // and four of the other.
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
    // Linux gives ru_maxrss in KiB, so 51200 becomes 50. It is the highest size the process has
    // ever had and never falls, so it covers both samplers and the benchmark's own data.
    const double peakMB = static_cast<double>(u.ru_maxrss) / 1024;
    const double oursMs = median(ours), leanMs = median(oursWithoutPrivate), topMs = median(theirs);
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["peak_rss_MB"] = peakMB;
    // The ratio is top's time over ours, so above 1 means ours is cheaper: 40 ms against 10 ms
    // gives 4.00. A median of zero prints 0.0 instead of dividing by it.
    std::printf("Sampler CPU time per sample (%zu processes): ours %.1f ms, top %.1f ms, ratio %.2f\n", processes,
                oursMs, topMs, oursMs > 0 ? topMs / oursMs : 0.0);
    std::printf("Sampler without private memory (%zu processes): ours %.1f ms, top %.1f ms, ratio %.2f\n",
                processes, leanMs, topMs, leanMs > 0 ? topMs / leanMs : 0.0);
    std::printf("Sampler peak resident size: %.1f MB\n", peakMB);
    std::fflush(stdout);
    // Both samplers have gone out of scope by now. The sources are process-wide, so leaving them
    // set would carry them into whatever benchmark runs next in this process.
    ReadingSources::setProcessInfo(nullptr);
    ReadingSources::setHostStatistics(nullptr);
    ProcessTable::resetForTesting();
}
// The argument arrives as state.range(0), the number of extra children. One iteration is enough
// because the rounds inside the loop do the repeating.
BENCHMARK(SampleVsTop)->Arg(500)->ArgNames({"extra"})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
