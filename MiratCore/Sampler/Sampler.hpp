#pragma once
// Joins the readings of the machine, its processes, the sensors, the advisor and the job queue into one
// snapshot per call. Each instance keeps the readings of its previous call, so rates exist from the
// second call on. Not for concurrent use: one caller at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "MiratCore/Advice/LongCPUWatch.hpp"
#include "MiratCore/Advice/SlotSmoother.hpp"
#include "MiratCore/Processes/MiratConfig.hpp"
#include "MiratCore/Processes/ProcessSample.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/SystemReading.hpp"
#include "MiratCore/Simulators/QueueRecords.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"
#include "MiratCore/Sensors/SensorReport.hpp"
#include "Support/Date.hpp"

namespace platform {
class Preferences;
}

namespace mirat {

class Sampler final {
public:
    struct PrivateEntry {
        std::optional<std::uint64_t> bytes;  // absent when the measurement failed
        double at = 0;                       // the sampler's uptime when measured
        bool operator==(const PrivateEntry&) const = default;
    };
    using PrivateMemory = std::map<std::int32_t, std::optional<std::uint64_t>>;
    // Nanoseconds on a clock that never jumps; it times the private-memory budget.
    using MonotonicClock = std::function<std::uint64_t()>;

    static constexpr std::size_t memoryRankingSize = 15;
    static constexpr std::size_t cpuRankingSize = 15;
    static constexpr std::size_t diskRankingSize = 10;
    static constexpr std::size_t alwaysMeasured = 10;
    static constexpr std::size_t aiTaskLimit = 40;
    static constexpr double privateCacheSeconds = 30;

    // preferences: where the suite's domain with the queue settings is opened on every call; without
    // one the queue settings keep their defaults.
    Sampler(MiratConfig config, double privateBudget, platform::Preferences* preferences = nullptr);

    // One sample; never fails. Blocks for the process table's detail deadline plus the budget.
    MiratSnapshot sample();
    // Two samples the larger of `interval` and 0.1 s apart, with a budget of 0; the second is returned.
    static MiratSnapshot snapshotOnce(const MiratConfig& config, double interval,
                                      platform::Preferences* preferences = nullptr);

    MiratConfig config;
    double privateBudget = 0;

    const std::vector<ProcessSample>& lastSamples() const { return lastSamples_; }
    const std::vector<AppGroup>& lastApps() const { return lastApps_; }
    const ProcessTable::Readings& lastReadings() const { return lastReadings_; }
    const std::map<std::string, PrivateEntry>& privateCache() const { return privateCache_; }
    void setMonotonicClock(MonotonicClock clock) { clock_ = std::move(clock); }

    // ---- steps, public so that each can be checked on its own ----

    // "pid:startTime" with the start time of the pid in `readings`, 0 when it is not there.
    static std::string processKey(std::int32_t pid, const ProcessTable::Readings& readings);
    // Percent of one core from a CPU-time difference over `elapsed` seconds, to one decimal.
    static double cpuPercent(std::uint64_t nanos, double elapsed);
    // Halves away from zero.
    static double roundOneDecimal(double value);

    // Private memory of the wanted pids always, of other user applications and agents within the budget.
    PrivateMemory privateMemory(const std::vector<ProcessSample>& samples, const ProcessTable::Readings& readings,
                                const std::set<std::int32_t>& wanted, const std::set<std::int32_t>& hung, double now);
    // The processes of each application bundle summed, in group order. `bundles`: the owning bundles
    // the caller already found, by pid (a pid missing from it has none).
    static std::vector<AppGroup> appGroups(const std::vector<ProcessSample>& samples,
                                           const ProcessTable::Readings& readings,
                                           const std::set<std::int32_t>& measured,
                                           const std::unordered_map<std::int32_t, std::string>* bundles = nullptr);
    // CFBundleIdentifier of a bundle, the application id of a desktop entry; every answer, an absent
    // one too, is kept for the process's life.
    static std::optional<std::string> bundleIdentifier(const std::string& applicationPath);

    // Largest share of the machine first; stable.
    static std::vector<ProcessSample> shareOrder(const std::vector<ProcessSample>& samples,
                                                 const SystemMetrics& metrics);
    static std::vector<ProcessSample> shareOrder(std::vector<ProcessSample>&& samples, const SystemMetrics& metrics);
    static std::vector<std::int32_t> memoryRanking(const std::vector<ProcessSample>& samples);
    static std::vector<std::int32_t> cpuRanking(const std::vector<ProcessSample>& samples);
    static std::vector<std::int32_t> diskRanking(const std::vector<ProcessSample>& samples);
    // The rows of `ordered` that one of the three rankings names, in the given order.
    static std::vector<ProcessSample> snapshotProcesses(const std::vector<ProcessSample>& ordered);
    // The groups a snapshot keeps, in group order.
    static std::vector<AppGroup> snapshotApps(const std::vector<AppGroup>& groups);

    // Live running tickets without a runner; `alive` tells whether a holder exists.
    static std::int64_t runningLocalJobs(const std::vector<QueueTicket>& tickets, support::Date now,
                                         const std::function<bool(std::int32_t)>& alive);

private:
    std::optional<SystemReading> lastSystem_;
    double lastTime_ = 0;
    std::vector<ProcessSample> lastSamples_;
    std::vector<AppGroup> lastApps_;
    ProcessTable::Readings lastReadings_;
    std::optional<SensorCounters> lastCounters_;
    LongCPUWatch longCPUWatch_;
    std::map<std::string, PrivateEntry> privateCache_;
    SlotSmoother slots_;
    platform::Preferences* preferences_ = nullptr;
    MonotonicClock clock_;
};

}  // namespace mirat
