#pragma once
// The split of the logical processors into performance and efficiency cores.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mirat {

struct CoreClusters {
    std::int64_t performance = 1;  // at least 1
    std::int64_t efficiency = 0;   // at most the logical count - 1

    // Computed once per process, on first use.
    static const CoreClusters& current();
    // Reads the performance levels and derives the clusters.
    static CoreClusters detect();
    // levels: (level name, logical processors of the level); only "Efficiency" levels count as such.
    static CoreClusters from(const std::vector<std::pair<std::string, std::int64_t>>& levels, std::int64_t logical);

    bool operator==(const CoreClusters&) const = default;
};

}  // namespace mirat
