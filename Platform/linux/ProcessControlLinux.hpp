#pragma once
// Signals through pidfds: the pidfd is opened first, then the start time is read from /proc and
// compared, then the signal goes through the pidfd. A process reaped after the pidfd was opened makes
// the send fail with ESRCH, so a pid reused in between is never signalled. Where pidfds are missing
// (old kernels) the start time is compared and plain kill is used.
//
// Priorities are set per thread (/proc/<pid>/task), since Linux keeps the scheduling policy and the I/O
// class per thread. Background is SCHED_IDLE when this process may later move a thread out of it again
// (CAP_SYS_NICE, or RLIMIT_NICE of at least 20); otherwise the kernel would refuse the way back and a
// slowed process would stay idle for the rest of its life, so background is then SCHED_BATCH, which
// only takes the thread's wake-up preference away. Both add the idle I/O class. Normal is SCHED_OTHER
// with the thread's nice value kept and the I/O class "none" (which follows nice); threads under a
// real-time policy are left as they are.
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

    enum class BackgroundPolicy { idle, batch };

    // `background` forces a policy (tests); by default it is backgroundPolicyOfThisProcess().
    LinuxProcessControl(std::shared_ptr<ProcessInfo> startTimes, bool usePidfd, BackgroundPolicy background);

    SignalOutcome signal(std::int32_t pid, std::uint64_t startTime, int signal) override;
    SignalOutcome setPriority(std::int32_t pid, std::uint64_t startTime, Priority priority) override;

    BackgroundPolicy backgroundPolicy() const { return background_; }
    // Decided once per process from its capabilities and limits at the first call.
    static BackgroundPolicy backgroundPolicyOfThisProcess();

private:
    std::shared_ptr<ProcessInfo> startTimes_;
    bool usePidfd_;
    BackgroundPolicy background_;
};

}  // namespace platform
