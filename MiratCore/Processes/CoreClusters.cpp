/*
 * Derives the split of the logical processors from the kernel's named performance levels and keeps
 * the first result for the life of the process.
 */
#include "MiratCore/Processes/CoreClusters.hpp"

#include <algorithm>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/SystemReading.hpp"

namespace mirat {

const CoreClusters& CoreClusters::current() {
    static const CoreClusters value = detect();
    return value;
}

CoreClusters CoreClusters::detect() {
    std::int64_t logical = ReadingSources::hostStatistics()->activeProcessorCount();
    // A machine that does not report the levels gives 0 here, and every processor then counts as
    // performance.
    std::int64_t n = sysctlInt("hw.nperflevels").value_or(0);
    std::vector<std::pair<std::string, std::int64_t>> levels;
    for (std::int64_t i = 0; i < n && i < 64; ++i) {
        std::string prefix = "hw.perflevel" + std::to_string(i);
        levels.emplace_back(sysctlString(prefix + ".name").value_or(""), sysctlInt(prefix + ".logicalcpu").value_or(0));
    }
    return from(levels, logical);
}

CoreClusters CoreClusters::from(const std::vector<std::pair<std::string, std::int64_t>>& levels, std::int64_t logical) {
    std::int64_t e = 0;
    for (const auto& [name, count] : levels)
        if (name == "Efficiency") e += count;
    CoreClusters c;
    // With 10 logical processors and an Efficiency level of 4 this gives 6 and 4. With 4 and 4 the
    // bounds give 1 and 3.
    c.performance = std::max<std::int64_t>(1, logical - e);
    c.efficiency = std::min(e, std::max<std::int64_t>(0, logical - 1));
    return c;
}

}  // namespace mirat
