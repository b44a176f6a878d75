#pragma once
// An in-memory process table that tests fill and drive. Detail reads of chosen processes can be made
// to block until released, to stand for a kernel that never answers.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/ProcessInfo.hpp"

namespace platform {

struct SimProcess {
    ProcessBasics basics;
    std::optional<ProcessCommand> command;       // nothing: unreadable
    std::optional<std::int32_t> responsiblePid;  // nothing: the system cannot tell
    std::optional<ProcessUsage> usage;
    std::optional<std::uint64_t> privateBytes;
    std::optional<std::string> controlGroup{};   // nothing: the system has no groups
};

class SimProcessInfo : public ProcessInfo {
public:
    // Adds or replaces a process.
    void put(const SimProcess& process);
    // A process with its basics and command; everything else absent.
    void put(std::int32_t pid, std::int32_t ppid, std::uint32_t uid, const std::string& name,
             std::uint64_t startTime, std::optional<ProcessCommand> command = std::nullopt);
    void remove(std::int32_t pid);
    // Changes a process in place; no-op when it is missing.
    template <class F>
    void update(std::int32_t pid, F&& change) {
        std::lock_guard lock(mutex_);
        auto it = processes_.find(pid);
        if (it != processes_.end()) change(it->second);
    }

    // Command and usage reads of the pid wait until release() (or releaseAll()).
    void block(std::int32_t pid);
    void release(std::int32_t pid);
    void releaseAll();
    // Waits until a read of the pid is blocked (for tests that must know the read has begun).
    void waitUntilBlocked(std::int32_t pid);

    // How often command() was asked for the pid.
    int commandReads(std::int32_t pid) const;

    std::vector<std::int32_t> listPids() override;
    std::optional<ProcessBasics> basics(std::int32_t pid) override;
    std::optional<ProcessCommand> command(std::int32_t pid) override;
    std::optional<std::int32_t> responsiblePid(std::int32_t pid) override;
    std::optional<ProcessUsage> usage(std::int32_t pid) override;
    std::optional<std::uint64_t> privateBytes(std::int32_t pid) override;
    std::optional<std::string> controlGroup(std::int32_t pid) override;
    // How often controlGroup() was asked for the pid.
    int controlGroupReads(std::int32_t pid) const;
    std::optional<std::vector<ProcessBasics>> listStates() override;

    // While set, listStates() answers as a process list that cannot be read.
    void failListStates(bool fail);

private:
    void gate(std::int32_t pid);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::int32_t, SimProcess> processes_;
    std::set<std::int32_t> blocked_;
    std::set<std::int32_t> waiting_;
    std::map<std::int32_t, int> commandReads_;
    std::map<std::int32_t, int> controlGroupReads_;
    bool failListStates_ = false;
};

}  // namespace platform
