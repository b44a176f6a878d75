// Reading the network: the interface counters plus the connection list (as every sample takes them)
// against `ip -s -j addr` (addresses, flags and counters of every interface) on the same machine in
// the same run; prints both times and their ratio (target: faster than ip, aiming for 3x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "MiratCore/Sensors/Network.hpp"
#include "MiratCore/Sensors/NetworkSources.hpp"
#include "Support/Spawn.hpp"
#include "linux/NetworkInterfacesLinux.hpp"
#include "linux/WifiLinux.hpp"

namespace {

using namespace mirat;
using Clock = std::chrono::steady_clock;

constexpr const char* kIp = "/usr/sbin/ip";

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void CountersAndConnectionsVsIp(benchmark::State& state) {
    NetworkSources::setInterfaces(std::make_shared<platform::LinuxNetworkInterfaces>());
    NetworkSources::setWifi(std::make_shared<platform::LinuxWifi>());
    constexpr int kRounds = 50;
    double oursMs = 0, ipMs = 0;
    std::size_t connections = 0, ipBytes = 0;
    for (auto _ : state) {
        auto previous = Network::interfaceCounters();
        (void)Network::connections(std::nullopt, previous, 1.0);  // the interface table's first build
        auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            auto current = Network::interfaceCounters();
            auto list = Network::connections(previous, current, 1.0);
            connections = list.size();
            benchmark::DoNotOptimize(list);
            previous = std::move(current);
        }
        oursMs = millisecondsSince(start) / kRounds;

        start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            auto ip = support::spawn::run(kIp, {"-s", "-j", "addr"}, std::chrono::seconds(10));
            ipBytes = ip.stdoutText.size();
            benchmark::DoNotOptimize(ip);
        }
        ipMs = millisecondsSince(start) / kRounds;
    }
    state.counters["ours_ms"] = oursMs;
    state.counters["ip_ms"] = ipMs;
    const double ratio = oursMs > 0 ? ipMs / oursMs : 0.0;
    state.counters["ratio"] = ratio;
    std::printf("(%zu connections; ip wrote %zu bytes)\n", connections, ipBytes);
    std::printf("NetworkCountersAndConnections: ours %.3f ms, ip %.3f ms, ratio %.1f\n", oursMs, ipMs, ratio);
    NetworkSources::setInterfaces(nullptr);
    NetworkSources::setWifi(nullptr);
}
BENCHMARK(CountersAndConnectionsVsIp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
