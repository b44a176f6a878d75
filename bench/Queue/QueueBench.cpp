// The job queue's costs against their floors.
//  - QueueOperations/1 and /8: rounds of enqueue, start, renew and finish from 1 or 8 processes at
//    once, against the same number of bare cycles (flock on queue.lock, read, atomic write of the same
//    bytes; the finishing cycle also reads and rewrites both history files, as finish does). Target:
//    ours within 1.5x of the floor (ratio >= 0.67).
//  - ProcessParents: processParents with 2000 extra sleeping children against `ps -axo pid=,ppid=` run
//    alone. Target: ratio >= 0.77.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "bench/BenchSupport.hpp"
#include "MiratCore/Queue/JobQueue.hpp"
#include "Support/Files.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

extern char** environ;

namespace {

using namespace mirat;
using namespace benchsupport;

// Runs `work` in `count` forked processes started together; the wall time until all have ended.
double inProcesses(int count, const std::function<void(int)>& work) {
    int gate[2];
    if (::pipe(gate) != 0) return 0;
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            if (::read(gate[0], &c, 1) != 0) ::_exit(2);
            work(i);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    ::close(gate[0]);
    auto start = Clock::now();
    ::close(gate[1]);  // end of file releases them all
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    return millisecondsSince(start);
}

void bareCycle(const std::string& dir, bool withHistory) {
    support::files::FileLock lock(dir + "/queue.lock", support::files::FileLock::Mode::exclusiveWaiting);
    auto bytes = support::files::readFile(dir + "/queue.json").value_or("[]");
    if (withHistory) {
        for (const char* name : {"/queue-history-week.json", "/queue-history.json"}) {
            auto history = support::files::readFile(dir + name).value_or("[]");
            support::files::writeAtomically(dir + name, history);
        }
    }
    support::files::writeAtomically(dir + "/queue.json", bytes);
}

void QueueOperations(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    // The disk's flush time drifts with whatever else the machine writes: ours and the floor take turns
    // in short slices so that both see the same drift.
    constexpr int kSlices = 5;
    const int rounds = 200 / processes / kSlices;
    const std::int32_t holder = ::getpid();
    double oursMs = 0, floorMs = 0;
    for (auto _ : state) {
        TempStore store;
        // A few waiting tickets, as a busy machine has.
        for (int i = 0; i < 4; ++i)
            JobQueue::enqueue(holder, std::nullopt, "waiting", "/src", false, false, std::nullopt, false, {}, false,
                              Date::now());
        for (int slice = 0; slice < kSlices; ++slice) {
            oursMs += inProcesses(processes, [&](int) {
                for (int r = 0; r < rounds; ++r) {
                    Date now = Date::now();
                    auto id = JobQueue::enqueue(holder, std::nullopt, "bench", "/src/app", false, false, std::nullopt,
                                                false, {}, false, now);
                    JobQueue::start(id, now, 600);
                    JobQueue::renew(id, now, 600);
                    JobQueue::finish(id, 0, false, std::nullopt, now, std::nullopt);
                }
            });
            // The floor works on the files as ours left them: the same bytes.
            floorMs += inProcesses(processes, [&](int) {
                for (int r = 0; r < rounds; ++r) {
                    bareCycle(store.path, false);
                    bareCycle(store.path, false);
                    bareCycle(store.path, false);
                    bareCycle(store.path, true);
                }
            });
        }
    }
    const int ops = processes * rounds * kSlices * 4;
    state.counters["ops_per_s"] = ops / (oursMs / 1000);
    std::printf("queue operations, %d process%s (%d ops, %.0f/s): ours %.1f ms, bare flock+read+write %.1f ms, ratio %.2f\n",
                processes, processes == 1 ? "" : "es", ops, ops / (oursMs / 1000), oursMs, floorMs, floorMs / oursMs);
}
BENCHMARK(QueueOperations)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

void ProcessParents(benchmark::State& state) {
    SleepingChildren children(2000);
    std::vector<double> ours, peer;
    std::size_t entries = 0;
    for (auto _ : state) {
        for (int i = 0; i < 7; ++i) {
            auto start = Clock::now();
            auto parents = processParents();
            ours.push_back(millisecondsSince(start));
            entries = parents.size();
            benchmark::DoNotOptimize(parents);

            start = Clock::now();
            auto ps = support::spawn::run(support::tools::path("ps"), {"-axo", "pid=,ppid="}, std::chrono::seconds(10));
            peer.push_back(millisecondsSince(start));
            benchmark::DoNotOptimize(ps);
        }
    }
    double o = median(ours), p = median(peer);
    std::printf("processParents (%zu processes): ours %.1f ms, ps -axo pid=,ppid= %.1f ms, ratio %.2f\n", entries, o, p,
                p / o);
}
BENCHMARK(ProcessParents)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
