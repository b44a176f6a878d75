/*
 * Groups processes into trees by following parent links and picks one tree by memory or by date.
 * Both choices first build a parent map from the given samples, then file each process under the
 * root that treeRoot finds in it, so a tree ends where its ancestors leave the samples. The
 * variants taking samples by value type only pass pointers on to the others. Nothing is kept
 * between calls.
 */
#include "MiratCore/Advice/PauseCandidate.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace mirat {

namespace {

// The pointers hold only while the given vector lives and is not resized; the callers here use
// them up within one call.
std::vector<const ProcessSample*> pointers(const std::vector<ProcessSample>& samples) {
    std::vector<const ProcessSample*> out;
    out.reserve(samples.size());
    for (const auto& s : samples) out.push_back(&s);
    return out;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    // Compared against the room left above b, so the sum is never formed when it would wrap.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

ParentMap parentMap(const std::vector<ProcessSample>& samples) { return parentMap(pointers(samples)); }

ParentMap parentMap(const std::vector<const ProcessSample*>& samples) {
    ParentMap parents;
    parents.reserve(samples.size());
    for (const ProcessSample* s : samples) parents.emplace(s->pid, s->ppid);
    return parents;
}

// With parents 30 to 20, 20 to 10 and 10 to 1, and 1 not a key, pid 30 gives 10. A pid met before
// also ends the climb, so looping links cannot run forever.
std::int32_t treeRoot(std::int32_t pid, std::int32_t ppid, const ParentMap& parents) {
    // Chains are short; a set is only worth building for a long one.
    std::vector<std::int32_t> visited{pid};
    std::unordered_set<std::int32_t> many;
    auto seen = [&](std::int32_t p) {
        // A filled set means the chain outgrew the vector: from then on only the set is asked and
        // extended.
        if (!many.empty()) return many.count(p) > 0;
        return std::find(visited.begin(), visited.end(), p) != visited.end();
    };
    auto remember = [&](std::int32_t p) {
        if (many.empty() && visited.size() < 32) {
            visited.push_back(p);
            return;
        }
        // The set takes over the 32 pids seen so far, or a loop back to one of them would go
        // unnoticed.
        if (many.empty()) many.insert(visited.begin(), visited.end());
        many.insert(p);
    };
    std::int32_t current = pid;
    std::int32_t next = ppid;
    for (;;) {
        auto it = parents.find(next);
        if (it == parents.end() || seen(next)) return current;
        remember(next);
        current = next;
        next = it->second;
    }
}

std::int32_t treeRoot(std::int32_t pid, const ParentMap& parents) {
    auto it = parents.find(pid);
    if (it == parents.end()) return pid;
    return treeRoot(pid, it->second, parents);
}

std::optional<PauseCandidate> pauseCandidate(const std::vector<ProcessSample>& aiTasks, const PidSet& excludedRoots) {
    return pauseCandidate(pointers(aiTasks), excludedRoots);
}

std::optional<PauseCandidate> pauseCandidate(const std::vector<const ProcessSample*>& aiTasks,
                                             const PidSet& excludedRoots) {
    // Roots are found through every given sample, the suite's own included.
    const ParentMap parents = parentMap(aiTasks);
    struct Group {
        std::vector<const ProcessSample*> members;
        std::uint64_t total = 0;
    };
    std::vector<std::pair<std::int32_t, Group>> groups;  // in order of first member
    // Holds positions rather than pointers, because groups may move its elements as it grows.
    std::unordered_map<std::int32_t, std::size_t> slot;
    for (const ProcessSample* s : aiTasks) {
        // Left out of members and memory only; the parent map still holds it, so its children are
        // filed under the same root as before.
        if (isSuiteProcess(*s)) continue;
        std::int32_t root = treeRoot(s->pid, s->ppid, parents);
        if (excludedRoots.count(root)) continue;
        auto [it, fresh] = slot.emplace(root, groups.size());
        if (fresh) groups.emplace_back(root, Group{});
        Group& g = groups[it->second].second;
        g.members.push_back(s);
        g.total = saturatingAdd(g.total, s->memoryBytes);
    }
    const std::pair<std::int32_t, Group>* best = nullptr;
    for (const auto& entry : groups)
        if (!best || entry.second.total > best->second.total) best = &entry;
    if (!best || best->second.total < 1073741824ull) return std::nullopt;

    PauseCandidate c;
    c.root = best->first;
    c.bytes = best->second.total;
    const ProcessSample* largest = nullptr;
    for (const ProcessSample* s : best->second.members) {
        if (!largest || s->memoryBytes > largest->memoryBytes) largest = s;
        c.pids.push_back(s->pid);
    }
    // A group is created together with its first member, so largest is set here.
    c.name = largest->name;
    std::sort(c.pids.begin(), c.pids.end());
    return c;
}

PidSet releaseGroup(const std::vector<ProcessSample>& aiTasks, const PidSet& slowed,
                    const std::map<std::int32_t, support::Date>& slowedAt) {
    return releaseGroup(pointers(aiTasks), slowed, slowedAt);
}

PidSet releaseGroup(const std::vector<const ProcessSample*>& aiTasks, const PidSet& slowed,
                    const std::map<std::int32_t, support::Date>& slowedAt) {
    // With at least one slowed pid there is at least one group, which the unchecked use of chosen
    // at the end relies on.
    if (slowed.empty()) return {};
    const ParentMap parents = parentMap(aiTasks);
    struct Group {
        PidSet pids;
        std::optional<support::Date> earliest;
    };
    std::map<std::int32_t, Group> groups;
    for (std::int32_t pid : slowed) {
        // A slowed pid missing from the samples becomes its own root and is given back alone.
        Group& g = groups[treeRoot(pid, parents)];
        g.pids.insert(pid);
        if (auto at = slowedAt.find(pid); at != slowedAt.end() && (!g.earliest || at->second < *g.earliest))
            g.earliest = at->second;
    }
    const Group* chosen = nullptr;
    std::pair<support::Date, std::int32_t> chosenKey{};
    for (const auto& [root, g] : groups) {
        std::pair<support::Date, std::int32_t> key{g.earliest.value_or(support::Date::distantPast()), root};
        // Dates are compared first, then roots. A tree slowed at 100 and 130 counts as 100 and
        // loses to one slowed at 120; at equal dates root 70 goes before root 40.
        if (!chosen || key > chosenKey) {
            chosen = &g;
            chosenKey = key;
        }
    }
    return chosen->pids;
}

}  // namespace mirat
