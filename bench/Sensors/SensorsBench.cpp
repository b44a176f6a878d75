// One sensor sample: the counters plus the report (temperatures, fans, power, battery, UPS, rates and
// connections) on the Linux backends, against `sensors -u` (every hwmon chip with its raw values) on the
// same machine in the same run; prints both times and their ratio (target: faster than sensors, aiming
// for 3x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/NetworkSources.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "MiratCore/Sensors/Sensors.hpp"
#include "Support/Spawn.hpp"
#include "linux/HostStatisticsLinux.hpp"
#include "linux/NetworkInterfacesLinux.hpp"
#include "linux/SensorsLinux.hpp"
#include "linux/WifiLinux.hpp"

namespace {

using namespace mirat;
using Clock = std::chrono::steady_clock;

constexpr const char* kSensors = "/usr/bin/sensors";

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void CountersAndReportVsSensors(benchmark::State& state) {
    ReadingSources::setHostStatistics(std::make_shared<platform::LinuxHostStatistics>());
    NetworkSources::setInterfaces(std::make_shared<platform::LinuxNetworkInterfaces>());
    NetworkSources::setWifi(std::make_shared<platform::LinuxWifi>());
    SensorSources::setSmc(std::make_shared<platform::LinuxSmc>());
    SensorSources::setHid(std::make_shared<platform::LinuxHid>());
    SensorSources::setPowerSources(std::make_shared<platform::LinuxPowerSources>());
    SensorSources::setIoRegistry(std::make_shared<platform::LinuxIoRegistry>());
    constexpr int kRounds = 50;
    double oursMs = 0, peerMs = 0;
    std::size_t temperatures = 0, peerBytes = 0;
    for (auto _ : state) {
        // The first sample opens the controller and builds the interface table, once per process.
        auto previous = Sensors::counters();
        (void)Sensors::report(std::nullopt, previous);
        auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            auto current = Sensors::counters();
            auto report = Sensors::report(previous, current);
            temperatures = report.temperatures.size();
            benchmark::DoNotOptimize(report);
            previous = std::move(current);
        }
        oursMs = millisecondsSince(start) / kRounds;

        start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            auto peer = support::spawn::run(kSensors, {"-u"}, std::chrono::seconds(10));
            peerBytes = peer.stdoutText.size();
            benchmark::DoNotOptimize(peer);
        }
        peerMs = millisecondsSince(start) / kRounds;
    }
    state.counters["ours_ms"] = oursMs;
    state.counters["sensors_ms"] = peerMs;
    const double ratio = oursMs > 0 ? peerMs / oursMs : 0.0;
    state.counters["ratio"] = ratio;
    std::printf("(%zu temperatures; sensors wrote %zu bytes)\n", temperatures, peerBytes);
    std::printf("SensorsCountersAndReport: ours %.3f ms, sensors %.3f ms, ratio %.1f\n", oursMs, peerMs, ratio);
    SensorSources::setSmc(nullptr);
    SensorSources::setHid(nullptr);
    SensorSources::setPowerSources(nullptr);
    SensorSources::setIoRegistry(nullptr);
    NetworkSources::setInterfaces(nullptr);
    NetworkSources::setWifi(nullptr);
    ReadingSources::setHostStatistics(nullptr);
}
BENCHMARK(CountersAndReportVsSensors)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
