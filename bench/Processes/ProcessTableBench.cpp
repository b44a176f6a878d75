// Reading the whole process table.
//  - FirstFullReadVsPs: with 2000 extra sleeping children, the first full read with details (empty
//    command cache) against `ps -eo pid,ppid,uid,lstart,time,rss,args` over the same processes; prints
//    both times and their ratio (target: the table at least as fast, aiming for 3x).
//  - SimulatedTable5000: a simulated table of 5000 processes.
//  - DeadlineWithBlockingReads: 5000 simulated processes of which some never answer; the read must
//    come back at its 2.0 s budget.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "linux/ProcessInfoLinux.hpp"
#include "sim/ProcessInfoSim.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

extern char** environ;

namespace {

using namespace mirat;
using Clock = std::chrono::steady_clock;

// The table writes its hung marks into the store: keep it away from the real one.
struct TempStore {
    TempStore() {
        char tmpl[] = "/tmp/velko-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
        ::setenv("VELMIRAT_STORE_DIR", path.c_str(), 1);
        MiratStore::resetFolderForTesting();
    }
    ~TempStore() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

struct SleepingChildren {
    explicit SleepingChildren(int count) {
        char sleepPath[] = "/bin/sleep";
        char arg[] = "600";
        char* argv[] = {sleepPath, arg, nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
        }
    }
    ~SleepingChildren() {
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
    std::vector<pid_t> pids;
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void FirstFullReadVsPs(benchmark::State& state) {
    TempStore store;
    SleepingChildren children(2000);
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
    double tableMs = 0, psMs = 0;
    std::size_t processes = 0, psLines = 0;
    for (auto _ : state) {
        ProcessTable::resetForTesting();  // empty command cache: the first read of this program
        auto start = Clock::now();
        auto table = ProcessTable::read(2.0);
        tableMs = millisecondsSince(start);
        processes = table.size();

        start = Clock::now();
        auto ps = support::spawn::run(support::tools::path("ps"), {"-eo", "pid,ppid,uid,lstart,time,rss,args"},
                                      std::chrono::seconds(60));
        psMs = millisecondsSince(start);
        for (char c : ps.stdoutText) psLines += c == '\n';
        benchmark::DoNotOptimize(table);
    }
    state.counters["table_ms"] = tableMs;
    state.counters["ps_ms"] = psMs;
    state.counters["ps_over_table"] = tableMs > 0 ? psMs / tableMs : 0;
    std::printf("process table: %zu processes in %.1f ms; ps: %zu lines in %.1f ms; ps/table = %.2fx\n", processes,
                tableMs, psLines, psMs, tableMs > 0 ? psMs / tableMs : 0.0);
    ReadingSources::setProcessInfo(nullptr);
}
BENCHMARK(FirstFullReadVsPs)->Iterations(1)->Unit(benchmark::kMillisecond);

std::shared_ptr<platform::SimProcessInfo> simulatedTable(int count) {
    auto sim = std::make_shared<platform::SimProcessInfo>();
    const auto me = ::getuid();
    for (int pid = 2; pid < count + 2; ++pid) {
        platform::SimProcess p;
        p.basics = {pid, 1, pid % 3 ? me : me + 1, "proc" + std::to_string(pid), 1700000000u + static_cast<unsigned>(pid)};
        p.command = platform::ProcessCommand{"/usr/bin/proc", {"proc", "--id", std::to_string(pid), std::string(120, 'x')}};
        p.usage = platform::ProcessUsage{std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{4},
                                         std::uint64_t{5}, std::int64_t{0}};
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
    TempStore store;
    auto sim = simulatedTable(5000);
    for (int pid = 100; pid < 5000; pid += 500) sim->block(pid);
    ReadingSources::setProcessInfo(sim);
    double worst = 0;
    for (auto _ : state) {
        ProcessTable::resetForTesting();
        auto start = Clock::now();
        auto table = ProcessTable::read(2.0);
        worst = std::max(worst, millisecondsSince(start));
        benchmark::DoNotOptimize(table);
    }
    state.counters["worst_ms"] = worst;
    sim->releaseAll();
    ReadingSources::setProcessInfo(nullptr);
    ProcessTable::resetForTesting();
}
BENCHMARK(DeadlineWithBlockingReads)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
