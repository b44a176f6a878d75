#pragma once
// Memory limits on the unified cgroup hierarchy (cgroup v2). A limit goes on a cgroup of its own that
// holds only that process: one leaf per pid, made under one folder of ours inside the delegated subtree
// this process may write, and the process moved in after the leaf's limits are written. Linux keeps one
// limit per cgroup, so the active half of the properties is the one applied:
// - fatal: memory.max = megabytes x 2^20 and, where the controller offers it, memory.swap.max = 0, so
//   going past the limit ends the process instead of pushing it to swap;
// - not fatal: memory.high, which only slows the process down and reclaims;
// - -1 (or 0, which would end the process at once): "max" everywhere. A process in no leaf of ours
//   has nothing to lift: nothing is made.
// A process outside the subtree cannot be moved (EPERM); without a unified hierarchy or a delegated
// subtree with the memory controller nothing is set (EOPNOTSUPP, EACCES) and nothing is read back.
// A leaf is named after its pid ("pid-<n>", or "pid-<n>.<k>" while an older one of that name still
// holds what an earlier process of the pid left running); empty leaves of ended pids are removed.
// Memory charged before the move stays with the cgroup it was charged to; children started later share
// the leaf, and so its limit. A cgroup other processes share is never limited.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/MemoryLimits.hpp"

namespace platform {

class LinuxMemoryLimits : public MemoryLimits {
public:
    struct Options {
        std::string cgroupRoot = "/sys/fs/cgroup";  // where the unified hierarchy is mounted
        std::string procRoot = "/proc";
        // The delegated subtree as a cgroup path ("/user.slice/…/user@1000.service"); empty: the highest
        // ancestor of this process's own cgroup that still belongs to its effective user.
        std::string subtree;
        // Makes and removes one cgroup folder (the kernel fills a new one with its files); 0 or an errno.
        std::function<int(const std::string& path)> makeCgroup;
        std::function<int(const std::string& path)> removeCgroup;
    };

    static constexpr const char* groupName = "velmirat-memory-ceilings";

    LinuxMemoryLimits();
    explicit LinuxMemoryLimits(Options options);

    int set(std::int32_t pid, const MemoryLimitProperties& properties) override;
    std::optional<MemoryLimitProperties> get(std::int32_t pid) override;

private:
    struct Subtree {
        std::string path;  // cgroup path of the subtree
        int error = 0;
    };
    Subtree findSubtree() const;
    std::string folder(const std::string& cgroupPath) const;
    // The pid's cgroup path; ESRCH when the process is gone, EOPNOTSUPP without a unified hierarchy.
    std::optional<std::string> cgroupOf(const std::string& procEntry, int& error) const;
    int enableMemory(const std::string& cgroupFolder) const;
    bool holdsProcesses(const std::string& cgroupFolder) const;
    // Removes the empty leaves of processes that have ended.
    void removeEndedLeaves(const std::string& groupFolder) const;

    Options options_;
};

}  // namespace platform
