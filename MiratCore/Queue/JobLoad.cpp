#include "MiratCore/Queue/JobLoad.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace mirat {

namespace {

// A fraction as a whole percent, halves away from zero. A finite fraction whose product overflows is
// clamped to the 64-bit range, not zeroed.
std::int64_t percent(double fraction) {
    if (!std::isfinite(fraction)) return 0;
    const double p = fraction * 100;
    if (std::isinf(p)) return roundedWhole(p > 0 ? DBL_MAX : -DBL_MAX);
    return roundedWhole(p);
}

// Mean of cores[first, end) as a whole percent; the range is known to be non-empty and inside. A
// reading that is not finite gives 0; a sum that overflows is clamped.
std::int64_t meanPercent(const std::vector<double>& cores, std::size_t first, std::size_t end) {
    double sum = 0;
    for (std::size_t i = first; i < end; ++i) {
        if (!std::isfinite(cores[i])) return 0;
        sum += cores[i];
    }
    if (std::isinf(sum)) return roundedWhole(sum > 0 ? DBL_MAX : -DBL_MAX);
    return percent(sum / static_cast<double>(end - first));
}

}  // namespace

JobLoad jobLoad(const SystemMetrics& metrics, const Assessment& assessment, const std::optional<SimLedger>& ledger) {
    const auto& cpu = metrics.cpu;
    JobLoad load;
    load.cpu = percent(cpu.usage);
    const std::int64_t e = cpu.efficiencyCores;
    if (cpu.cores) {
        const auto length = static_cast<std::int64_t>(cpu.cores->size());
        // The first e entries are the efficiency cores; without any, every core is a performance core.
        if (e >= 0 && e < length)
            load.performance = meanPercent(*cpu.cores, static_cast<std::size_t>(e), cpu.cores->size());
        if (e > 0 && e <= length) load.efficiency = meanPercent(*cpu.cores, 0, static_cast<std::size_t>(e));
    }
    load.level = std::string(rawValue(assessment.level));
    load.pressure = metrics.memory.pressure;
    load.swapMB = static_cast<std::int64_t>(metrics.memory.swapUsedBytes >> 20);
    if (ledger) {
        load.simulators = static_cast<std::int64_t>(ledger->devices.size());
        load.outsideSimulators = static_cast<std::int64_t>(ledger->aiDevicesOutsideJobs().size());
    }
    return load;
}

JobLoad jobLoad(const MiratSnapshot& snapshot, const std::optional<SimLedger>& ledger) {
    return jobLoad(snapshot.metrics, snapshot.assessment, ledger);
}

}  // namespace mirat
