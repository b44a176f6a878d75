/*
 * Keeps a table of live pids and applies limits only to those in it.
 */
#include "sim/MemoryLimitsSim.hpp"

#include <cerrno>

namespace platform {

void SimMemoryLimits::addProcess(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.insert(pid);
}

void SimMemoryLimits::removeProcess(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    // Refusals and recorded sets stay, so a pid added again still refuses but starts without a
    // limit.
    processes_.erase(pid);
    limits_.erase(pid);
}

void SimMemoryLimits::refuse(std::int32_t pid, int error) {
    std::lock_guard lock(mutex_);
    refusals_[pid] = error;
}

int SimMemoryLimits::set(std::int32_t pid, const MemoryLimitProperties& properties) {
    std::lock_guard lock(mutex_);
    // Checked before refusals, so an undeclared pid gives ESRCH even if refuse() named it. Both
    // early returns leave the limit and the record untouched.
    if (!processes_.count(pid)) return ESRCH;
    if (auto it = refusals_.find(pid); it != refusals_.end()) return it->second;
    limits_[pid] = properties;
    sets_.emplace_back(pid, properties);
    return 0;
}

std::optional<MemoryLimitProperties> SimMemoryLimits::get(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    if (!processes_.count(pid)) return std::nullopt;
    if (auto it = limits_.find(pid); it != limits_.end()) return it->second;
    // A live pid without a limit gives default properties, not nullopt.
    return MemoryLimitProperties{};
}

std::vector<std::pair<std::int32_t, MemoryLimitProperties>> SimMemoryLimits::sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
}

}  // namespace platform
