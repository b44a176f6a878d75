#pragma once
// Processes read from /proc.
//  - pids: the numeric entries of /proc;
//  - basics: ppid, short name and start time from stat (start = boot time + starttime ticks, the boot
//    time read once so that a process keeps one start time; the identity is boot id + start ticks),
//    user from the owner of /proc/<pid>, which the kernel keeps at the effective id (from the effective
//    id in status when the root is not a proc file system, as in a fixture copy);
//    a name that the kernel cut to 15 bytes is completed from argument 0 when that begins with it;
//    state from stat, where a Z or X leader whose other threads still run has not ended (state unknown);
//    the exec stamp from the code and stack addresses of stat (fields 26-28), which every exec lays out
//    anew and randomly, and which the kernel shows only to those who may trace the process (to others
//    1 1 0, or 0 0 0: no stamp; a kernel thread, which never execs, has a fixed one);
//  - command: the executable from exe (without a trailing " (deleted)"), arguments from cmdline, each
//    read on its own: a process whose exe cannot be read (pid 1 in a container) keeps its arguments;
//  - usage: CPU time, thread count and state from stat (on /proc, the stat that the short reading of
//    the same process read less than a second before: a table read then reads each stat once),
//    resident size from VmRSS, footprint as RssAnon + VmSwap (from the cheaper statm, resident -
//    shared pages, while no swap is in use), disk counters from io (absent when io is not readable),
//    running threads = tasks in state R;
//  - responsible process: the process itself; private bytes from smaps_rollup;
//  - a process whose leader has ended while other threads run on lost with the leader what its folder
//    shows of the memory map (statm zeros, no exe, an empty cmdline, no memory lines in status, no
//    smaps_rollup, addresses 0 in stat): those, and so the completed name, the exec stamp, the command
//    and the memory figures, are read in task/<tid> of one of the other threads, which share the map;
//  - control group: from cgroup, the unified hierarchy's line ("0::"), or where that is missing or only
//    the root (cgroup v1), the line of systemd's named hierarchy ("name=systemd").
// A table read asks about thousands of processes, every few seconds: the reader holds the folder
// descriptor of each process it read, so later reads of that process open its files relative to it
// and look its folder up no more. A held descriptor stays bound to its process; one whose process has
// gone fails to read and is dropped, and the pid list of each table read lets go of those whose pids
// are no longer listed. A held folder also keeps its stat, statm and io files open and reads them again
// from the start, which spares their look-up and opening (at the price of a page of kernel memory per
// open file). All readers of a program together hold at most a quarter of the open-file limit, folders
// before their files. Each thread keeps the folder of the process it last asked about, so the reads
// that follow for that process use it. Files are read into the thread's reused buffer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/ProcessInfo.hpp"

namespace platform {

class LinuxProcessInfo : public ProcessInfo {
public:
    // procRoot lets tests point the reader at a copy of /proc.
    explicit LinuxProcessInfo(std::string procRoot = "/proc");
    ~LinuxProcessInfo() override;
    LinuxProcessInfo(const LinuxProcessInfo&) = delete;
    LinuxProcessInfo& operator=(const LinuxProcessInfo&) = delete;

    std::vector<std::int32_t> listPids() override;
    std::optional<ProcessBasics> basics(std::int32_t pid) override;
    std::optional<ProcessCommand> command(std::int32_t pid) override;
    std::optional<std::int32_t> responsiblePid(std::int32_t pid) override;
    std::optional<ProcessUsage> usage(std::int32_t pid) override;
    std::optional<std::uint64_t> privateBytes(std::int32_t pid) override;
    std::optional<std::string> controlGroup(std::int32_t pid) override;
    // From the mounted hierarchies that this process's own cgroup file names, chosen as controlGroupOf
    // chooses: the unified one, and systemd's named one for processes at the unified root or where
    // there is no unified one.
    std::optional<std::unordered_map<std::int32_t, std::string>> controlGroups(std::size_t mostGroups) override;
    // Only stat of each process: pid, ppid, state and comm.
    std::optional<std::vector<ProcessBasics>> listStates() override;
    // The state letter of stat (field 3).
    static ProcessState stateFromCode(char code);
    // The state of a process from its leader's state letter and thread count (fields 3 and 20): a
    // zombie or dead leader whose other threads run on is no ended process (state unknown).
    static ProcessState stateFromStat(char code, std::uint64_t threads);
    // The control group named in the text of a cgroup file (see above); nothing when it names none.
    static std::optional<std::string> controlGroupOf(std::string_view cgroupText);

    struct HeldFolder;

    // Seconds since 1970 at boot ("btime" of stat), read once.
    std::uint64_t bootTime();
    // This boot's id (/proc/sys/kernel/random/boot_id), read once; empty when unreadable.
    const std::string& bootId();

private:
    class Folder;
    // What the short reading of a process found in its stat, kept for the detail read that follows it
    // within a second, so a table read reads each stat once.
    struct RecentStat {
        std::uint64_t folder = 0;  // inode of /proc/<pid>: the same process
        std::optional<std::uint64_t> cpuTicks;
        std::optional<std::uint64_t> childTicks;  // cutime + cstime
        std::uint64_t threads = 1;
        char state = '?';
        std::int64_t when = 0;  // steady clock, nanoseconds
    };
    struct RecentStats;
    void remember(std::int32_t pid, const RecentStat& stat);
    std::optional<RecentStat> recall(std::int32_t pid, std::uint64_t folder);
    std::shared_ptr<HeldFolder> openFolder(std::int32_t pid) const;
    std::shared_ptr<HeldFolder> heldFolder(std::int32_t pid);
    void holdFolder(std::int32_t pid, std::shared_ptr<HeldFolder> folder);
    // Counts a folder the reader no longer holds. Called with its stripe locked.
    void letGo(const HeldFolder& folder);
    // Lets go of the folder held for the pid when it is this one.
    void forgetFolder(std::int32_t pid, const HeldFolder* folder);
    // Lets go of the folders of pids not listed.
    void holdOnly(std::vector<std::int32_t> pids);

    std::string root_;
    int rootFd_ = -1;
    std::uint64_t id_;      // tells this reader's cached folder descriptors from another's
    bool procfs_ = false;   // the root is the kernel's proc file system
    long ticksPerSecond_;
    std::uint64_t pageSize_;
    std::once_flag bootOnce_;
    std::uint64_t bootTime_ = 0;
    std::once_flag bootIdOnce_;
    std::string bootId_;
    std::unique_ptr<RecentStats> recent_;
    // Whether no swap is in use, looked up at most once a second rather than once per process.
    bool noSwapInUse();
    std::atomic<std::int64_t> swapCheckedAt_{0};
    std::atomic<bool> noSwap_{false};
};

}  // namespace platform
