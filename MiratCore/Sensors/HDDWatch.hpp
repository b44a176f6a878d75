#pragma once
// Between scans of the external disks: when each disk was last tried, its last activity counter and
// its last good reading, so that a caller reads an idle disk at most hourly and a reading can be
// compared with the one before it.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MiratCore/Sensors/HDDHealth.hpp"
#include "Support/Date.hpp"

namespace mirat {

struct HDDWatch {
    static constexpr double retryAfter = 3600;

    std::map<std::string, support::Date> lastTry;
    std::map<std::string, std::uint64_t> lastActivity;
    std::map<std::string, HDDHealth> readings;

    bool operator==(const HDDWatch&) const = default;

    bool isDue(const std::string& unitId, support::Date now) const;
    bool activityChanged(const HDDHealth::Unit& unit) const;

    struct Result {
        std::vector<HDDHealth> hdds;
        std::vector<std::string> waiting;
    };
    Result update(const std::vector<HDDHealth::Unit>& units, std::vector<HDDHealth> readings,
                  const std::set<std::string>& tried, support::Date now);
};

}  // namespace mirat
