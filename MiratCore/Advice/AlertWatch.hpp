#pragma once
// Turns successive snapshots into the owner's alerts. The caller keeps one watch and hands it each new
// snapshot with the rules the owner enabled and the snapshot's time; a rule fires once when its
// condition has lasted its hold, and again only after the condition has cleared. Drive alerts follow
// the drives' own health state instead: each of its events is one alert.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MiratCore/Advice/AlertRule.hpp"
#include "MiratCore/Sensors/DiskHealthState.hpp"
#include "MiratCore/Sensors/DriveVerdict.hpp"
#include "Support/Date.hpp"

namespace mirat {

struct AlertWatch {
    struct Fired {
        AlertRule rule;
        std::string detail;                  // for a drive, its name
        std::optional<DiskLevel> diskLevel;  // drives only
        bool operator==(const Fired&) const = default;
    };

    DiskHealthState disks;                      // what has been told about each drive
    std::map<AlertRule, support::Date> since;   // start of each condition's current stretch
    std::set<AlertRule> fired;                  // rules already told in their current stretch

    // The alerts to raise now, in the order of AlertRule::allCases (drives last). Reads no clock:
    // `now` is the snapshot's time. Callers serialise evaluations of one watch.
    std::vector<Fired> evaluate(const MiratSnapshot& snapshot, const std::set<AlertRule>& enabled,
                                support::Date now);
};

}  // namespace mirat
