#include "MiratCore/Advice/QuitWatch.hpp"

#include <chrono>
#include <thread>

#include "MiratCore/Advice/TimeLimit.hpp"
#include "platform/LivePid.hpp"

namespace mirat::QuitWatch {

bool isRunning(std::int32_t pid) { return platform::isLivePid(pid); }

bool waitForExit(std::int32_t pid, double timeout) {
    using Clock = std::chrono::steady_clock;
    if (pid <= 0) return true;
    const auto deadline = Clock::now() + TimeLimit::fromSeconds(timeout);
    for (;;) {
        if (!isRunning(pid)) return true;
        auto now = Clock::now();
        if (now >= deadline) return false;
        // The last step ends at the deadline rather than up to 200 ms past it.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(200), deadline - now));
    }
}

}  // namespace mirat::QuitWatch
