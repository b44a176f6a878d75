/*
 * Walks the rules once per call, keeping between calls when each condition began and whether it
 * has been told. Rules other than the drive rule are timed here; drive events come from the drive
 * state and are appended after them.
 */
#include "MiratCore/Advice/AlertWatch.hpp"

#include "MiratCore/Advice/MiratSnapshot.hpp"

namespace mirat {

std::vector<AlertWatch::Fired> AlertWatch::evaluate(const MiratSnapshot& snapshot, const std::set<AlertRule>& enabled,
                                                    support::Date now) {
    std::vector<Fired> out;
    for (const auto& rule : AlertRule::allCases()) {
        if (rule == AlertRule::drive) continue;
        const auto detail = enabled.count(rule) ? rule.detail(snapshot) : std::nullopt;
        if (!detail) {
            // Dropping both the start and the told mark makes the hold begin from zero, for a
            // disabled rule as for a cleared condition.
            since.erase(rule);
            fired.erase(rule);
            continue;
        }
        // An existing start is kept; only a missing one becomes `now`.
        const support::Date start = since.try_emplace(rule, now).first->second;
        if (fired.count(rule)) continue;
        if (now - start >= static_cast<double>(rule.hold())) {
            fired.insert(rule);
            out.push_back({rule, *detail, std::nullopt});
        }
    }

    // Drives last; a disabled drive rule leaves what was told about the drives as it was.
    if (enabled.count(AlertRule::drive)) {
        for (const auto& event : disks.update(DiskVerdict::all(snapshot.extras), now)) {
            const auto& v = event.disk;
            out.push_back({AlertRule::drive, v.name, (v.isSSD ? v.steady : v.level).value_or(DiskLevel::fail)});
        }
    }
    return out;
}

}  // namespace mirat
