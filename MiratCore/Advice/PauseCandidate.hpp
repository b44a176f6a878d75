#pragma once
// The two choices of the overload guard that work on whole process trees: which AI tree to stop when
// memory is in danger (the biggest one of at least 1 GiB that is not excluded), and which slowed tree
// to give back next (the one slowed last). Both file processes under the top-most ancestor that is
// itself among the given samples, so a build tool and everything it started go together.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "MiratCore/Advice/ProcessTrees.hpp"
#include "MiratCore/Processes/ProcessSample.hpp"
#include "Support/Date.hpp"

namespace mirat {

// Pid -> parent pid of the given samples (the first sample of a pid counts).
using ParentMap = std::unordered_map<std::int32_t, std::int32_t>;
ParentMap parentMap(const std::vector<ProcessSample>& samples);
ParentMap parentMap(const std::vector<const ProcessSample*>& samples);

// The last pid reached going up from `pid` through parents that are keys of `parents`, each at most
// once (parent links may loop). The first variant starts with the given parent (a sample's own ppid);
// the second reads the parent from the map and is its own root when it is not a key.
std::int32_t treeRoot(std::int32_t pid, std::int32_t ppid, const ParentMap& parents);
std::int32_t treeRoot(std::int32_t pid, const ParentMap& parents);

struct PauseCandidate {
    std::int32_t root = 0;
    std::string name;                 // the name of the group's largest process
    std::vector<std::int32_t> pids;   // ascending
    std::uint64_t bytes = 0;          // the group's memory

    bool operator==(const PauseCandidate&) const = default;
};

// The biggest group of `aiTasks` (the suite's own processes left out) whose root is not excluded, when
// it holds at least 1 GiB. Of equal groups, the first met in sample order.
std::optional<PauseCandidate> pauseCandidate(const std::vector<ProcessSample>& aiTasks, const PidSet& excludedRoots);
std::optional<PauseCandidate> pauseCandidate(const std::vector<const ProcessSample*>& aiTasks,
                                             const PidSet& excludedRoots);

// The pids of the slowed group slowed last (its earliest date), the larger root on equal dates; a group
// without any date counts as slowed in the distant past. Empty when nothing is slowed.
PidSet releaseGroup(const std::vector<ProcessSample>& aiTasks, const PidSet& slowed,
                    const std::map<std::int32_t, support::Date>& slowedAt);
PidSet releaseGroup(const std::vector<const ProcessSample*>& aiTasks, const PidSet& slowed,
                    const std::map<std::int32_t, support::Date>& slowedAt);

}  // namespace mirat
