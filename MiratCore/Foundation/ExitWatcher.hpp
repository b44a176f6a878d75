#pragma once
// Tells its owner when any of a set of processes (not only its children) has exited. One instance owns
// one kernel event queue (an epoll instance holding one pidfd per watched process); a reader thread
// notices when the queue has events and runs drain() on the watcher's serial queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "MiratCore/Foundation/SerialQueue.hpp"

namespace mirat {

class ExitWatcher {
public:
    // Called once per exited process with its pid and the event's data word. Linux reports no exit
    // detail for processes that are not our children, so the data word is always 0 here.
    using OnExit = std::function<void(std::int32_t pid, std::int64_t data)>;

    // `queue` runs drain() and so onExit; the standard queue when none is given.
    ExitWatcher(std::shared_ptr<SerialQueue> queue, OnExit onExit);
    // Stops the reader, then closes the event queue; no callback follows, also for exits that were
    // already noticed but not yet drained.
    ~ExitWatcher();
    ExitWatcher(const ExitWatcher&) = delete;
    ExitWatcher& operator=(const ExitWatcher&) = delete;

    // True when the process is watched after the call: a new registration that succeeded, or one that
    // was already pending. False for ids of 0 or less and for processes that no longer exist.
    bool watch(std::int32_t pid);
    // Reads every pending exit (16 at a time) and calls onExit for each. Runs from the reader.
    void drain();

    void setOnExit(OnExit onExit);
    std::set<std::int32_t> watched() const;
    // The event queue's descriptor; negative when it could not be made.
    int kq() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace mirat
