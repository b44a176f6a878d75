/*
 * Decides which changes in a disk's health are worth telling, by comparing each new verdict with a
 * stored record per disk. Worsening is taken over at once, whereas improvement must last for
 * betterAfter before the record is lowered, so a value that swings does not cause repeated events.
 * The records live in a map keyed by disk id; load and save carry them between runs as JSON. A
 * caller passes its verdicts to update, handles the returned events and has to save the state for
 * the comparison to survive a restart.
 */
#include "MiratCore/Sensors/DiskHealthState.hpp"

#include <algorithm>

#include "MiratCore/Foundation/MiratStore.hpp"

namespace mirat {

std::vector<DiskHealthEvent> DiskHealthState::update(const std::vector<DiskVerdict>& verdicts, support::Date now) {
    std::vector<DiskHealthEvent> events;
    for (const auto& v : verdicts) {
        // A verdict without a steady level neither creates nor changes a record.
        if (!v.steady) continue;
        const DiskLevel steady = *v.steady;
        std::map<std::string, std::uint64_t> counts;
        for (const auto& [name, value] : v.namedCounts()) counts[name] = value;
        const int step = v.wearStep();

        auto found = disks.find(v.id);
        // The first sight of a disk only sets the baseline: existing counts are not reported as
        // growth, and an event arises only if the level is not ok.
        if (found == disks.end()) {
            Disk r;
            r.level = steady;
            r.counts = counts;
            r.wearStep = step;
            if (steady != DiskLevel::ok) r.told = now;
            disks.emplace(v.id, r);
            if (steady != DiskLevel::ok)
                events.push_back({v, {}, step > 0 ? std::optional<int>(step) : std::nullopt});
            continue;
        }
        Disk& r = found->second;

        std::vector<DiskHealthEvent::Change> grown;
        // Growth needs a value on both sides. A counter the record does not hold yet is merely
        // added to it further down and can count as grown from the next verdict on.
        for (auto counter : DiskVerdict::allCounters) {
            auto now_ = v.counts.find(counter);
            if (now_ == v.counts.end()) continue;
            auto stored = r.counts.find(DiskVerdict::counterName(counter));
            if (stored == r.counts.end()) continue;
            if (stored->second < now_->second) grown.push_back({counter, stored->second, now_->second});
        }
        const std::optional<int> crossed = step > r.wearStep ? std::optional<int>(step) : std::nullopt;
        const bool recentlyTold = r.told && now - *r.told < retellAfter;
        // A worse level or a higher wear step is told at once; growth alone waits until
        // retellAfter has passed since the last event. If a count goes from 5 to 7 inside that
        // window, 5 stays stored, and a later 9 is told as 5 to 9.
        const bool tell = steady > r.level || step > r.wearStep || (!grown.empty() && !recentlyTold);
        if (tell) {
            events.push_back({v, grown, crossed});
            // Told values become the new baseline, but a count that fell keeps its higher stored
            // value: 5 against a new 3 stays 5, which the check below then sees as lower.
            for (const auto& [name, value] : counts) {
                auto it = r.counts.find(name);
                if (it == r.counts.end())
                    r.counts[name] = value;
                else
                    it->second = std::max(it->second, value);
            }
            r.told = now;
        } else {
            // An untold growth stays visible, to be told once the re-tell window has passed.
            for (const auto& [name, value] : counts) r.counts.emplace(name, value);
        }

        // Must follow the merge above, so that counters new to the record compare as equal.
        const bool lower = std::any_of(counts.begin(), counts.end(), [&](const auto& c) {
            auto it = r.counts.find(c.first);
            return it != r.counts.end() && c.second < it->second;
        });
        // No sign of improvement: clearing betterSince means the waiting time starts afresh, so an
        // improvement has to hold without such an interruption.
        if (steady >= r.level && !lower) {
            r.level = steady;
            r.wearStep = std::max(r.wearStep, step);
            r.betterSince.reset();
        } else {
            // Reached with an equal or worse level when some count fell; the level is still taken
            // over immediately.
            if (steady >= r.level) r.level = steady;
            r.wearStep = std::max(r.wearStep, step);
            // An incomplete verdict neither starts nor ends the waiting time, and it does not
            // clear one already running.
            if (v.complete) {
                if (!r.betterSince) r.betterSince = now;
                if (now - *r.betterSince >= betterAfter) {
                    // The improvement has lasted, so the level and the counts may drop. Taking the
                    // minimum lowers 8 to 3 but leaves a stored 5 alone when the new value is 7,
                    // keeping that untold growth visible. The wear step is not lowered.
                    r.level = steady;
                    for (const auto& [name, value] : counts) {
                        auto it = r.counts.find(name);
                        if (it == r.counts.end())
                            r.counts[name] = value;
                        else
                            it->second = std::min(it->second, value);
                    }
                    r.betterSince.reset();
                }
            }
        }
    }
    return events;
}

DiskHealthState DiskHealthState::load(const std::string& fileName) {
    // If nothing can be read, the state starts empty and update treats each disk as seen for the
    // first time.
    return MiratStore::readJSON<DiskHealthState>(MiratStore::path(fileName)).value_or(DiskHealthState{});
}

void DiskHealthState::save(const DiskHealthState& state, const std::string& fileName) {
    MiratStore::writeJSON(state, MiratStore::path(fileName));
}

void to_json(nlohmann::json& j, const DiskHealthRecord& d) {
    using support::json::putOptional;
    j = nlohmann::json::object();
    j["level"] = d.level;
    j["counts"] = support::json::encodeMap(d.counts);
    j["wearStep"] = d.wearStep;
    putOptional(j, "told", d.told);
    putOptional(j, "betterSince", d.betterSince);
}

void from_json(const nlohmann::json& j, DiskHealthRecord& d) {
    using support::json::optional;
    using support::json::required;
    if (!j.is_object()) throw support::Error("expected an object");
    d.level = j.at("level").get<DiskLevel>();
    const auto& counts = j.at("counts");
    if (!counts.is_object()) throw support::Error("expected an object of counts");
    // Emptied first, so that counts already in the target do not mix with those read.
    d.counts.clear();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        d.counts[it.key()] = support::json::strictGet<std::uint64_t>(it.value());
    required(j, "wearStep", d.wearStep);
    optional(j, "told", d.told);
    optional(j, "betterSince", d.betterSince);
}

void to_json(nlohmann::json& j, const DiskHealthState& s) {
    j = nlohmann::json::object();
    j["disks"] = support::json::encodeMap(s.disks);
}

void from_json(const nlohmann::json& j, DiskHealthState& s) {
    if (!j.is_object()) throw support::Error("expected an object");
    const auto& disks = j.at("disks");
    if (!disks.is_object()) throw support::Error("expected an object of disks");
    s.disks.clear();
    // An exception from one malformed record ends the loop, so the state is not accepted with that
    // disk silently left out.
    for (auto it = disks.begin(); it != disks.end(); ++it) s.disks[it.key()] = it.value().get<DiskHealthState::Disk>();
}

}  // namespace mirat
