#include "MiratCore/Advice/QuitWatch.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "MiratCore/Advice/TimeLimit.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"

namespace mirat::QuitWatch {

namespace {

// Signal 0 only asks: 0 and negative pids, which would name process groups, never get here. The
// kernel answers for an ended process until its parent reaps it, so its state has the last word.
bool exists(std::int32_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    auto basics = ReadingSources::processInfo()->basics(pid);
    return !basics ||
           (basics->state != platform::ProcessState::zombie && basics->state != platform::ProcessState::dead);
}

}  // namespace

bool isRunning(std::int32_t pid) { return pid > 0 && exists(pid); }

bool waitForExit(std::int32_t pid, double timeout) {
    using Clock = std::chrono::steady_clock;
    if (pid <= 0) return true;
    const auto deadline = Clock::now() + TimeLimit::fromSeconds(timeout);
    for (;;) {
        if (!exists(pid)) return true;
        auto now = Clock::now();
        if (now >= deadline) return false;
        // The last step ends at the deadline rather than up to 200 ms past it.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(200), deadline - now));
    }
}

}  // namespace mirat::QuitWatch
