/*
 * Counts the zombies in a process list and ranks the parents that hold them, with JSON conversion
 * both ways. A scan fetches the list once and passes it to the counting function, which tallies
 * per parent pid, keeps the largest holders, and only then goes back over the list for their
 * names. No state is kept between calls.
 */
#include "MiratCore/Advice/ZombieReport.hpp"

#include <algorithm>
#include <unordered_map>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/TextRepair.hpp"

namespace mirat {

using support::json::required;

ZombieReport ZombieReport::scan() {
    auto list = ReadingSources::processInfo()->listStates();
    return list ? of(*list) : ZombieReport{};
}

ZombieReport ZombieReport::of(const std::vector<platform::ProcessBasics>& list) {
    ZombieReport report;
    std::unordered_map<std::int32_t, std::int64_t> zombies;
    for (const auto& p : list) {
        if (p.state != platform::ProcessState::zombie) continue;
        // A parent seen for the first time starts at 0. Three zombies under pid 500 and one under
        // pid 1 give {500: 3, 1: 1} and a total of 4.
        ++zombies[p.ppid];
        ++report.count;
    }
    if (zombies.empty()) return report;

    std::vector<Parent> parents;
    parents.reserve(zombies.size());
    for (const auto& [pid, count] : zombies) parents.push_back({pid, "?", count});
    const std::size_t keep = std::min<std::size_t>(3, parents.size());
    // Equal counts by pid, so the same machine gives the same report.
    std::partial_sort(parents.begin(), parents.begin() + static_cast<std::ptrdiff_t>(keep), parents.end(),
                      [](const Parent& a, const Parent& b) { return a.count != b.count ? a.count > b.count : a.pid < b.pid; });
    // The cut leaves report.count as it is, so the counts of the listed parents can add up to less
    // than the total.
    parents.resize(keep);
    // The kernel may cut its short name inside a character; the store refuses invalid UTF-8.
    for (const auto& p : list)
        for (auto& parent : parents)
            if (parent.pid == p.pid) parent.name = TextRepair::utf8(p.comm);
    report.parents = std::move(parents);
    return report;
}

void to_json(nlohmann::json& j, const ZombieReport::Parent& p) {
    j = nlohmann::json{{"pid", p.pid}, {"name", p.name}, {"count", p.count}};
}

void from_json(const nlohmann::json& j, ZombieReport::Parent& p) {
    required(j, "pid", p.pid);
    required(j, "name", p.name);
    required(j, "count", p.count);
}

void to_json(nlohmann::json& j, const ZombieReport& r) { j = nlohmann::json{{"count", r.count}, {"parents", r.parents}}; }

void from_json(const nlohmann::json& j, ZombieReport& r) {
    required(j, "count", r.count);
    required(j, "parents", r.parents);
}

}  // namespace mirat
