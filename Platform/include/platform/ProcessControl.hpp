#pragma once
// Signals to other processes, sent only while a pid still names the process that was read: the caller
// passes the start time it saw, and a pid that has been taken over since, or whose process has ended,
// is left alone. Implementations must be safe to call from many threads at once.
#include <cstdint>

namespace platform {

enum class SignalOutcome {
    signalled,       // the signal was delivered to the expected process
    notThatProcess,  // no such process any more, or the pid now names another one (start time differs)
    refused,         // the process is the expected one but the signal failed (permission, …)
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    // Sends `signal` to `pid` when its start time (whole seconds since 1970, as ProcessInfo reads it)
    // equals `startTime`.
    virtual SignalOutcome signal(std::int32_t pid, std::uint64_t startTime, int signal) = 0;
};

}  // namespace platform
