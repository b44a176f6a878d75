#pragma once
// The guest jobs this Mac runs for another Mac of its owner, as far as the rest of the suite asks
// about them: which pids are live guest jobs, and those pids with all their descendants.
#include <cstdint>
#include <map>
#include <set>

namespace mirat::GuestJobs {

// Pids of the live entries of guest-jobs.json in the store folder: pid above 0 and a process that
// exists (a signal 0 succeeds or is refused for lack of permission). A missing or unreadable file, or
// one that does not decode, gives the empty set.
std::set<std::int32_t> pids();

// The given pids and every pid whose chain of parents in `parents` (pid -> parent pid) leads to one
// of them; the empty set when `pids` is empty. Loops in the map end.
std::set<std::int32_t> withDescendants(const std::set<std::int32_t>& pids,
                                       const std::map<std::int32_t, std::int32_t>& parents);

}  // namespace mirat::GuestJobs
