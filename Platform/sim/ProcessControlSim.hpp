#pragma once
// Signals delivered to the processes of a SimProcessInfo: a terminating signal removes the process
// unless the test made it ignore such signals (SIGKILL always removes it). Priorities are kept per
// pid. Every call, signal or priority, is recorded in one list in the order made.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/ProcessControl.hpp"
#include "sim/ProcessInfoSim.hpp"

namespace platform {

class SimProcessControl : public ProcessControl {
public:
    struct Call {
        std::int32_t pid = 0;
        std::uint64_t startTime = 0;
        int signal = 0;  // 0 for a priority call
        SignalOutcome outcome = SignalOutcome::notThatProcess;
        std::optional<Priority> priority{};  // set for a priority call
        bool operator==(const Call&) const = default;
    };

    explicit SimProcessControl(std::shared_ptr<SimProcessInfo> processes);

    // Signals to the pid fail as a refused permission would.
    void refuse(std::int32_t pid);
    // The pid survives every signal but SIGKILL.
    void ignoreSignals(std::int32_t pid);
    // Runs at the start of each call (signal or priority), before the start time is compared: lets a
    // test change the machine between its reading and the call.
    void setBeforeSignal(std::function<void(std::int32_t pid)> hook);

    std::vector<Call> calls() const;
    // The priority last set on the pid; nothing when none was set.
    std::optional<Priority> priorityOf(std::int32_t pid) const;

    SignalOutcome signal(std::int32_t pid, std::uint64_t startTime, int signal) override;
    SignalOutcome setPriority(std::int32_t pid, std::uint64_t startTime, Priority priority) override;

private:
    std::shared_ptr<SimProcessInfo> processes_;
    mutable std::mutex mutex_;
    std::set<std::int32_t> refused_;
    std::set<std::int32_t> ignoring_;
    std::function<void(std::int32_t)> beforeSignal_;
    std::vector<Call> calls_;
    std::map<std::int32_t, Priority> priorities_;
};

}  // namespace platform
