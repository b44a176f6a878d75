/*
 * Delivers signals and priority changes to the processes of an in-memory table and logs each call
 * with its outcome. Both calls take the same path: run the hook with no lock held, look the pid
 * up, compare its start time, test for a refusal, then act and record. The start time tells a
 * process from a later one that reuses its pid. mutex_ guards the settings and the log, while the
 * process table does its own locking.
 */
#include "sim/ProcessControlSim.hpp"

#include <csignal>

namespace platform {

namespace {

// A signal not listed, SIGSTOP for one, still ends as signalled but leaves the process in the
// table.
bool terminates(int sig) {
    switch (sig) {
        case SIGTERM: case SIGKILL: case SIGINT: case SIGHUP: case SIGQUIT: return true;
        default: return false;
    }
}

}  // namespace

SimProcessControl::SimProcessControl(std::shared_ptr<SimProcessInfo> processes) : processes_(std::move(processes)) {}

void SimProcessControl::refuse(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    refused_.insert(pid);
}

void SimProcessControl::ignoreSignals(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    ignoring_.insert(pid);
}

void SimProcessControl::setBeforeSignal(std::function<void(std::int32_t)> hook) {
    std::lock_guard lock(mutex_);
    beforeSignal_ = std::move(hook);
}

std::vector<SimProcessControl::Call> SimProcessControl::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<Priority> SimProcessControl::priorityOf(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    auto it = priorities_.find(pid);
    if (it == priorities_.end()) return std::nullopt;
    return it->second;
}

SignalOutcome SimProcessControl::setPriority(std::int32_t pid, std::uint64_t startTime, Priority priority) {
    std::function<void(std::int32_t)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = beforeSignal_;
    }
    // The hook runs from a copy with mutex_ free, so it may call refuse() or setBeforeSignal() on
    // this object without deadlock.
    if (hook) hook(pid);

    auto basics = processes_->basics(pid);
    std::lock_guard lock(mutex_);
    SignalOutcome outcome;
    // Identity comes before refusal: if pid 40 started at 100 and the table now holds pid 40
    // started at 200, the outcome is notThatProcess even for a refused pid.
    if (!basics || basics->startTime != startTime) {
        outcome = SignalOutcome::notThatProcess;
    } else if (refused_.count(pid) > 0) {
        outcome = SignalOutcome::refused;
    } else {
        outcome = SignalOutcome::signalled;
        priorities_[pid] = priority;
    }
    calls_.push_back(Call{pid, startTime, 0, outcome, priority});
    return outcome;
}

SignalOutcome SimProcessControl::signal(std::int32_t pid, std::uint64_t startTime, int sig) {
    std::function<void(std::int32_t)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = beforeSignal_;
    }
    if (hook) hook(pid);

    SignalOutcome outcome;
    auto basics = processes_->basics(pid);
    bool refused, ignoring;
    {
        // The flags are copied so that mutex_ is not held while the process table is changed
        // below.
        std::lock_guard lock(mutex_);
        refused = refused_.count(pid) > 0;
        ignoring = ignoring_.count(pid) > 0;
    }
    if (!basics || basics->startTime != startTime) {
        outcome = SignalOutcome::notThatProcess;
    } else if (refused) {
        outcome = SignalOutcome::refused;
    } else {
        outcome = SignalOutcome::signalled;
        // An ignored SIGTERM still counts as signalled; the process simply stays.
        if (terminates(sig) && (sig == SIGKILL || !ignoring)) processes_->remove(pid);
    }
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{pid, startTime, sig, outcome});
    return outcome;
}

}  // namespace platform
