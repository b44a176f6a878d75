/*
 * Keeps a process table in maps under one mutex and answers queries about a pid with copies, or
 * with nothing when the pid is not there. command() and usage() first pass gate(), which parks the
 * reading thread while its pid is blocked. A test calls block(), starts the read on another
 * thread, uses waitUntilBlocked() to know it is parked, and lets it go with release() or
 * releaseAll().
 */
#include "sim/ProcessInfoSim.hpp"

namespace platform {

void SimProcessInfo::put(const SimProcess& process) {
    std::lock_guard lock(mutex_);
    processes_[process.basics.pid] = process;
}

void SimProcessInfo::put(std::int32_t pid, std::int32_t ppid, std::uint32_t uid, const std::string& name,
                         std::uint64_t startTime, std::optional<ProcessCommand> command) {
    SimProcess p;
    p.basics = ProcessBasics{pid, ppid, uid, name, startTime};
    p.command = std::move(command);
    // The other overload takes mutex_ itself, so this one must not hold it here.
    put(p);
}

void SimProcessInfo::remove(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
}

void SimProcessInfo::block(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    blocked_.insert(pid);
}

void SimProcessInfo::release(std::int32_t pid) {
    {
        std::lock_guard lock(mutex_);
        blocked_.erase(pid);
    }
    // blocked_ was changed under the mutex, so a reader between its test and its sleep in gate()
    // cannot miss this wake-up.
    changed_.notify_all();
}

void SimProcessInfo::releaseAll() {
    {
        std::lock_guard lock(mutex_);
        blocked_.clear();
    }
    changed_.notify_all();
}

void SimProcessInfo::waitUntilBlocked(std::int32_t pid) {
    std::unique_lock lock(mutex_);
    // Looks at waiting_, not blocked_: block() alone is not enough, a reader must have arrived.
    // Returns at once if one is parked already, and waits on if none comes.
    changed_.wait(lock, [&] { return waiting_.count(pid) > 0; });
}

int SimProcessInfo::commandReads(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    auto it = commandReads_.find(pid);
    return it == commandReads_.end() ? 0 : it->second;
}

// Returns at once for a pid that is not blocked. Takes mutex_ itself, so callers must not hold it.
void SimProcessInfo::gate(std::int32_t pid) {
    std::unique_lock lock(mutex_);
    if (!blocked_.count(pid)) return;
    waiting_.insert(pid);
    // changed_ serves both the parked readers and waitUntilBlocked(), so all are woken; waking
    // just one could pick a thread whose condition is still false.
    changed_.notify_all();
    // The wait gives up mutex_, which release() needs. Releasing another pid wakes this thread
    // too, but the test sends it back to sleep.
    changed_.wait(lock, [&] { return blocked_.count(pid) == 0; });
    waiting_.erase(pid);
}

std::vector<std::int32_t> SimProcessInfo::listPids() {
    std::lock_guard lock(mutex_);
    std::vector<std::int32_t> out;
    out.reserve(processes_.size());
    // The map is ordered by pid, so the list comes out ascending.
    for (const auto& [pid, p] : processes_) out.push_back(pid);
    return out;
}

std::optional<ProcessBasics> SimProcessInfo::basics(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.basics;
}

std::optional<ProcessCommand> SimProcessInfo::command(std::int32_t pid) {
    gate(pid);
    std::lock_guard lock(mutex_);
    // Counted after the gate, so a parked read does not show yet, and before the lookup, so a
    // missing pid counts too.
    ++commandReads_[pid];
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.command;
}

std::optional<std::int32_t> SimProcessInfo::responsiblePid(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.responsiblePid;
}

std::optional<ProcessUsage> SimProcessInfo::usage(std::int32_t pid) {
    gate(pid);
    std::lock_guard lock(mutex_);
    // Looked up after the gate: a process removed while the read was parked gives nothing.
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.usage;
}

std::optional<std::uint64_t> SimProcessInfo::privateBytes(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.privateBytes;
}

std::optional<std::string> SimProcessInfo::controlGroup(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    ++controlGroupReads_[pid];
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.controlGroup;
}

int SimProcessInfo::controlGroupReads(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    auto it = controlGroupReads_.find(pid);
    return it == controlGroupReads_.end() ? 0 : it->second;
}

std::optional<std::vector<ProcessBasics>> SimProcessInfo::listStates() {
    std::lock_guard lock(mutex_);
    if (failListStates_) return std::nullopt;
    std::vector<ProcessBasics> out;
    out.reserve(processes_.size());
    for (const auto& [pid, p] : processes_) out.push_back(p.basics);
    return out;
}

void SimProcessInfo::failListStates(bool fail) {
    std::lock_guard lock(mutex_);
    failListStates_ = fail;
}

}  // namespace platform
