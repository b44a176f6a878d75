// Reading the whole process table.
//  - FullReadVsPs: the full read with details (empty command cache, as in a program's first read)
//    against `ps -eo pid,ppid,uid,lstart,time,rss,args` over the same processes, on the machine as it is
//    and with 2000 extra sleeping children; medians of alternating rounds, wall time and CPU time
//    (user + system: ours from this process, ps's from its reaped process).
//  - SimulatedTable5000: a simulated table of 5000 processes.
//  - DeadlineWithBlockingReads: 5000 simulated processes of which some never answer; the read must
//    come back at its 2.0 s budget.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "linux/ProcessInfoLinux.hpp"
#include "sim/ProcessInfoSim.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

extern char** environ;

namespace {

using namespace mirat;
using namespace benchsupport;

void printComparison(const std::string& name, double ours, const std::string& peer, double theirs) {
    std::printf("%s: ours %.1f ms, %s %.1f ms, ratio %.2f\n", name.c_str(), ours, peer.c_str(), theirs,
                ours > 0 ? theirs / ours : 0.0);
    std::fflush(stdout);
}

// Alternating rounds of the table read and ps, so neither always finds the kernel's caches warmed by the
// other; prints the medians of wall and CPU time.
void compareWithPs(benchmark::State& state, const std::string& label) {
    constexpr int kRounds = 7;
    std::vector<double> oursWall, oursCpu, psWall, psCpu;
    std::size_t processes = 0, psLines = 0;
    auto readTable = [&] {
        ProcessTable::resetForTesting();  // empty command cache: the first read of this program
        const double cpu = cpuMilliseconds(RUSAGE_SELF);
        const auto start = Clock::now();
        auto table = ProcessTable::read(2.0);
        oursWall.push_back(millisecondsSince(start));
        oursCpu.push_back(cpuMilliseconds(RUSAGE_SELF) - cpu);
        processes = table.size();
        benchmark::DoNotOptimize(table);
    };
    auto runPs = [&] {
        const double cpu = cpuMilliseconds(RUSAGE_CHILDREN);
        const auto start = Clock::now();
        auto ps = support::spawn::run(support::tools::path("ps"), {"-eo", "pid,ppid,uid,lstart,time,rss,args"},
                                      std::chrono::seconds(60));
        psWall.push_back(millisecondsSince(start));
        psCpu.push_back(cpuMilliseconds(RUSAGE_CHILDREN) - cpu);
        psLines = static_cast<std::size_t>(std::count(ps.stdoutText.begin(), ps.stdoutText.end(), '\n'));
    };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2) {
                runPs();
                readTable();
            } else {
                readTable();
                runPs();
            }
        }
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["ps_lines"] = static_cast<double>(psLines);
    printComparison("ProcessTable full read " + label, median(oursWall), "ps", median(psWall));
    printComparison("ProcessTable CPU time " + label, median(oursCpu), "ps", median(psCpu));
}

void FullReadVsPs(benchmark::State& state) {
    TempStore store;
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
    const int extra = static_cast<int>(state.range(0));
    {
        SleepingChildren children(extra);
        compareWithPs(state, extra ? std::to_string(children.pids.size()) + " extra" : "idle");
    }
    ReadingSources::setProcessInfo(nullptr);
    ProcessTable::resetForTesting();
}
BENCHMARK(FullReadVsPs)->Arg(0)->Arg(2000)->ArgNames({"extra"})->Iterations(1)->Unit(benchmark::kMillisecond);

std::shared_ptr<platform::SimProcessInfo> simulatedTable(int count) {
    auto sim = std::make_shared<platform::SimProcessInfo>();
    const auto me = ::getuid();
    for (int pid = 2; pid < count + 2; ++pid) {
        platform::SimProcess p;
        p.basics.pid = pid;
        p.basics.ppid = 1;
        p.basics.uid = pid % 3 ? me : me + 1;
        p.basics.name = "proc" + std::to_string(pid);
        p.basics.startTime = 1700000000u + static_cast<unsigned>(pid);
        p.basics.execStamp = 0x5000u + static_cast<unsigned>(pid);  // as this machine's reader sees its own
        p.command = platform::ProcessCommand{"/usr/bin/proc", {"proc", "--id", std::to_string(pid), std::string(120, 'x')}};
        p.usage = platform::ProcessUsage{std::uint64_t{1}, std::nullopt, std::uint64_t{2}, std::uint64_t{3},
                                         std::uint64_t{4}, std::uint64_t{5}, std::int64_t{0}};
        sim->put(p);
    }
    return sim;
}

void SimulatedTable5000(benchmark::State& state) {
    TempStore store;
    ReadingSources::setProcessInfo(simulatedTable(5000));
    for (auto _ : state) {
        if (state.range(0) == 0) ProcessTable::resetForTesting();  // cold: every command line read anew
        auto table = ProcessTable::read(2.0);
        benchmark::DoNotOptimize(table);
    }
    ReadingSources::setProcessInfo(nullptr);
    ProcessTable::resetForTesting();
}
BENCHMARK(SimulatedTable5000)->Arg(0)->Arg(1)->ArgNames({"warm"})->Unit(benchmark::kMillisecond);

void DeadlineWithBlockingReads(benchmark::State& state) {
    constexpr double kBudget = 2.0;
    constexpr double kSlackMs = 20;
    TempStore store;
    auto sim = simulatedTable(5000);
    for (int pid = 100; pid < 5000; pid += 500) sim->block(pid);
    ReadingSources::setProcessInfo(sim);
    double worst = 0;
    for (auto _ : state) {
        ProcessTable::resetForTesting();
        auto start = Clock::now();
        auto table = ProcessTable::read(kBudget);
        worst = std::max(worst, millisecondsSince(start));
        benchmark::DoNotOptimize(table);
    }
    state.counters["worst_ms"] = worst;
    std::printf("ProcessTable deadline with blocking reads: back after %.1f ms at worst (budget %.0f ms + %.0f ms): %s\n",
                worst, kBudget * 1000, kSlackMs, worst <= kBudget * 1000 + kSlackMs ? "held" : "MISSED");
    std::fflush(stdout);
    sim->releaseAll();
    ReadingSources::setProcessInfo(nullptr);
    ProcessTable::resetForTesting();
}
BENCHMARK(DeadlineWithBlockingReads)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
