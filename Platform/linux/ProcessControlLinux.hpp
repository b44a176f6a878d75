#pragma once
// Signals through pidfds: the pidfd is opened first, then the start time is read from /proc and
// compared, then the signal goes through the pidfd. A process reaped after the pidfd was opened makes
// the send fail with ESRCH, so a pid reused in between is never signalled. Where pidfds are missing
// (old kernels) the start time is compared and plain kill is used.
#include <cstdint>
#include <memory>

#include "platform/ProcessControl.hpp"
#include "platform/ProcessInfo.hpp"

namespace platform {

class LinuxProcessControl : public ProcessControl {
public:
    // `startTimes` reads the start time a caller compares against (the /proc reader by default, so
    // both sides compute it the same way). `usePidfd` false forces the plain-kill path.
    explicit LinuxProcessControl(std::shared_ptr<ProcessInfo> startTimes = nullptr, bool usePidfd = true);

    SignalOutcome signal(std::int32_t pid, std::uint64_t startTime, int signal) override;

private:
    std::shared_ptr<ProcessInfo> startTimes_;
    bool usePidfd_;
};

}  // namespace platform
