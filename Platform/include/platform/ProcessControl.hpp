#pragma once
// Signals and scheduling priorities for other processes, applied only while a pid still names the
// process that was read: the caller passes the start time it saw, and a pid that has been taken over
// since, or whose process has ended, is left alone. Implementations must be safe to call from many
// threads at once.
#include <cstdint>
#include <memory>

namespace platform {

enum class SignalOutcome {
    signalled,       // the signal was delivered to the expected process
    notThatProcess,  // no such process any more, or the pid now names another one (start time differs)
    refused,         // the process is the expected one but the signal failed (permission, …)
};

enum class Priority {
    background,  // the lowest CPU and I/O share this host can give and take back, on every thread
    normal,      // the default CPU policy (nice value kept) and the default I/O class
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    // Sends `signal` to `pid` when its start time (whole seconds since 1970, as ProcessInfo reads it)
    // equals `startTime`.
    virtual SignalOutcome signal(std::int32_t pid, std::uint64_t startTime, int signal) = 0;

    // Sets the priority of every thread of `pid` when its start time equals `startTime`; `signalled`
    // means it was set. A backend without priorities treats every pid as gone.
    virtual SignalOutcome setPriority(std::int32_t pid, std::uint64_t startTime, Priority priority) {
        (void)pid;
        (void)startTime;
        (void)priority;
        return SignalOutcome::notThatProcess;
    }
};

// This machine's own signals and priorities (pidfds on Linux), checked against machineProcessInfo's
// start times; shared by every caller.
std::shared_ptr<ProcessControl> machineProcessControl();

}  // namespace platform
