/*
 * Carries what is known of each external disk from one scan to the next. A caller asks whether a
 * disk is due or its activity counter has moved, reads the chosen ones, then hands everything to
 * update, which drops absent disks, stamps the tries and pairs new readings with old ones.
 */
#include "MiratCore/Sensors/HDDWatch.hpp"

#include <algorithm>

namespace mirat {

bool HDDWatch::isDue(const std::string& unitId, support::Date now) const {
    auto it = lastTry.find(unitId);
    // With the last try at 1000, 4599 is too early and 4600 is due; a disk never tried is due.
    return it == lastTry.end() || now - it->second >= retryAfter;
}

bool HDDWatch::activityChanged(const HDDHealth::Unit& unit) const {
    if (!unit.activity) return false;
    auto it = lastActivity.find(unit.id);
    return it != lastActivity.end() && it->second != *unit.activity;
}

HDDWatch::Result HDDWatch::update(const std::vector<HDDHealth::Unit>& units, std::vector<HDDHealth> newReadings,
                                  const std::set<std::string>& tried, support::Date now) {
    std::set<std::string> present;
    for (const auto& u : units) present.insert(u.id);
    auto forget = [&](auto& map) {
        for (auto it = map.begin(); it != map.end();) it = present.count(it->first) ? std::next(it) : map.erase(it);
    };
    forget(readings);
    forget(lastTry);
    forget(lastActivity);

    for (const auto& u : units) {
        if (tried.count(u.id)) lastTry[u.id] = now;
        if (u.activity) lastActivity[u.id] = *u.activity;
    }
    for (auto& r : newReadings) {
        // Looked up before the assignment below replaces it, because the earlier counts come from
        // the stored reading.
        if (auto old = readings.find(r.id); old != readings.end()) {
            r.reallocatedBefore = old->second.reallocated;
            r.crcErrorsBefore = old->second.crcErrors;
        }
        readings[r.id] = r;
    }
    Result out;
    for (const auto& u : units) {
        if (auto it = readings.find(u.id); it != readings.end())
            out.hdds.push_back(it->second);
        else
            out.waiting.push_back(u.name);
    }
    return out;
}

}  // namespace mirat
