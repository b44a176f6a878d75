// The bounded runner against coreutils `timeout 15` running the same command through the spawn
// primitive: /bin/true (start and exit noticed) and `head -c 16M /dev/zero` (output collected).
// Target: ours at most 1.2x the peer's time (ratio >= 0.83): the exit is noticed at once, not at the
// next poll.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "MiratCore/Simulators/Bounded.hpp"
#include "Support/Spawn.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void compare(benchmark::State& state, const char* name, const std::string& path, const std::vector<std::string>& args,
             int rounds) {
    std::vector<std::string> peerArgs{"15", path};
    peerArgs.insert(peerArgs.end(), args.begin(), args.end());
    double oursMs = 0, peerMs = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Interleaved, so both see the same load of the machine.
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            auto ours = mirat::Bounded::run(path, args, 15);
            oursMs += millisecondsSince(start);
            bytes += ours.output.size();
            start = Clock::now();
            auto peer = support::spawn::run("/usr/bin/timeout", peerArgs, std::chrono::seconds(20));
            peerMs += millisecondsSince(start);
            bytes += peer.stdoutText.size();
        }
    }
    benchmark::DoNotOptimize(bytes);
    std::printf("%s (%d runs): ours %.1f ms, timeout 15 %.1f ms, ratio %.2f\n", name, rounds, oursMs, peerMs,
                peerMs / oursMs);
}

void BoundedTrue(benchmark::State& state) { compare(state, "Bounded.run /bin/true", "/bin/true", {}, 200); }
void BoundedOutput(benchmark::State& state) {
    compare(state, "Bounded.run head -c 16M /dev/zero", "/usr/bin/head", {"-c", "16M", "/dev/zero"}, 20);
}

}  // namespace

BENCHMARK(BoundedTrue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BoundedOutput)->Iterations(1)->Unit(benchmark::kMillisecond);
