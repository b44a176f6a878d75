#pragma once
// What the process table needs to know about the machine's processes: the pid list, the short kernel
// record of one process, and its slower details (command line, counters, private memory).
// Every reading may be absent: the process may have ended, belong to someone else, or the kernel may
// refuse. Implementations must be safe to call from many threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

namespace platform {

// What the process is doing, as far as callers tell the states apart.
enum class ProcessState : std::uint8_t {
    unknown,
    running,
    sleeping,
    diskWait,  // uninterruptible sleep, usually I/O
    stopped,   // stopped by a signal or traced
    idle,
    zombie,    // ended, not yet reaped by its parent
    dead,
};

// The short record of one process, cheap to read for every process.
struct ProcessBasics {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::uint32_t uid = 0;   // effective user id
    std::string name;        // the kernel's name of the process (its long form where there is one)
    std::uint64_t startTime = 0;  // whole seconds since 1970; the same value on every read of one process
    // Microseconds since 1970, stable across reads within one reading process; 0 when unknown.
    std::uint64_t startMicros = 0;
    // The start as the kernel counts it, tied to this boot: unmoved by steps of the wall clock, so it
    // can be stored and compared by another process later. Empty when unknown.
    std::string startIdentity{};
    ProcessState state{};
    // The kernel's own short name as raw bytes (on Linux at most 15, possibly cut inside a character),
    // unlike `name`, which may be completed from the command line.
    std::string comm{};
    // Changes with every exec, which keeps the pid and the start time but runs another program with other
    // arguments; 0 when unknown.
    std::uint64_t execStamp = 0;
};

// The executable and its argument vector (argument 0 included), as the kernel keeps them.
struct ProcessCommand {
    std::string path;
    std::vector<std::string> arguments;
};

// Cumulative and current counters; each is absent when the kernel does not grant it.
struct ProcessUsage {
    std::optional<std::uint64_t> cpuNanos;        // user + system CPU time
    // user + system CPU time of ended children that the process has reaped
    std::optional<std::uint64_t> childrenCpuNanos;
    std::optional<std::uint64_t> footprintBytes;  // memory the process is charged for
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> diskReadBytes;   // bytes read from storage since start
    std::optional<std::uint64_t> diskWriteBytes;
    std::optional<std::int64_t> runningThreads;   // threads running at the moment of the reading
};

class ProcessInfo {
public:
    virtual ~ProcessInfo() = default;

    // Every pid of the machine (may contain 0 or negatives; callers drop them).
    virtual std::vector<std::int32_t> listPids() = 0;
    virtual std::optional<ProcessBasics> basics(std::int32_t pid) = 0;
    // Nothing when the command line cannot be read (another user's process, a kernel thread, gone).
    virtual std::optional<ProcessCommand> command(std::int32_t pid) = 0;
    // The process held responsible for this one; nothing when the system offers no way to ask.
    virtual std::optional<std::int32_t> responsiblePid(std::int32_t pid) = 0;
    // Nothing when no counter at all can be read.
    virtual std::optional<ProcessUsage> usage(std::int32_t pid) = 0;
    // Private resident memory in bytes.
    virtual std::optional<std::uint64_t> privateBytes(std::int32_t pid) = 0;
    // The control group the service manager keeps the process in, as a path from its hierarchy's root
    // ("/user.slice/.../app.slice/app-gnome-org.gnome.Evince-4242.scope"): the application a desktop
    // launched lives in a unit of its own. Nothing where the system has no such groups.
    virtual std::optional<std::string> controlGroup(std::int32_t) { return std::nullopt; }
    // The control groups of all processes at once, as controlGroup gives them, from one walk of the
    // groups' own tree, for a caller about to ask about many processes. Nothing where the tree holds
    // more than `mostGroups` groups or cannot be walked; a process missing from the answer is asked
    // about on its own.
    virtual std::optional<std::unordered_map<std::int32_t, std::string>> controlGroups(std::size_t /*mostGroups*/) {
        return std::nullopt;
    }

    // Every process in one cheap pass, for readers that run every sample and need only pid, ppid,
    // state and comm: backends may leave the other fields at their defaults. Nothing when the process
    // list itself cannot be read; a process that ends meanwhile is left out.
    virtual std::optional<std::vector<ProcessBasics>> listStates() {
        std::vector<ProcessBasics> out;
        for (std::int32_t pid : listPids())
            if (pid > 0)
                if (auto b = basics(pid)) out.push_back(std::move(*b));
        return out;
    }
};

// This machine's own process readings (/proc on Linux), one reader shared by every caller.
std::shared_ptr<ProcessInfo> machineProcessInfo();

}  // namespace platform
