/*
 * Guards the clocks' values with mutexes and drives posted work and timers by hand. In
 * ManualScheduler, runPending drains posted work while runNextDue picks one timer at a time, and
 * advance alternates between them up to a time limit. Work is called with the scheduler's mutex
 * released, so it may post, schedule or cancel.
 */
#include "Support/Clock.hpp"

#include <algorithm>
#include <cmath>

namespace support {

void ClockSlot::set(std::shared_ptr<const Clock> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

Date ClockSlot::now() const {
    std::shared_ptr<const Clock> clock;
    {
        std::lock_guard lock(mutex_);
        // Copying the pointer keeps the clock alive while it is read outside the lock, even if set
        // replaces it meanwhile.
        clock = clock_;
    }
    return clock ? clock->now() : Date::now();
}

Date ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::set(Date date) {
    std::lock_guard lock(mutex_);
    now_ = date;
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ = now_ + seconds;
}

ManualScheduler::ManualScheduler(Date start) : clock_(start), mainThread_(std::this_thread::get_id()) {}

void ManualScheduler::post(Work work) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
}

TaskId ManualScheduler::runAfter(double seconds, Work work) { return schedule(seconds, 0, std::move(work)); }

TaskId ManualScheduler::repeatEvery(double seconds, Work work) {
    // A repeating timer with no interval would never let time move on.
    const double interval = std::isfinite(seconds) && seconds > 0 ? seconds : 1e-6;
    return schedule(interval, interval, std::move(work));
}

TaskId ManualScheduler::schedule(double delay, double interval, Work work) {
    // An infinite or NaN delay counts as zero too, so such work is due now, not never.
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    timers_[id] = Timer{clock_.now() + delay, interval, nextOrder_++, std::make_shared<Work>(std::move(work))};
    return TaskId{id};
}

void ManualScheduler::cancel(TaskId id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id.value);
}

std::size_t ManualScheduler::scheduledCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::size_t ManualScheduler::runPending() {
    std::size_t ran = 0;
    for (;;) {
        std::vector<Work> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(posted_);
        }
        if (batch.empty()) return ran;
        for (auto& work : batch) {
            if (work) work();
            ++ran;
        }
    }
}

bool ManualScheduler::runNextDue(Date limit) {
    std::shared_ptr<Work> work;
    {
        std::lock_guard lock(mutex_);
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due > limit) continue;
            if (next == timers_.end() || it->second.due < next->second.due ||
                (it->second.due == next->second.due && it->second.order < next->second.order))
                next = it;
        }
        if (next == timers_.end()) return false;
        Timer& timer = next->second;
        // A timer already overdue, because the clock was set past it, runs at the present time and
        // does not pull the clock back.
        clock_.set(std::max(clock_.now(), timer.due));
        // This shared hold keeps the function alive if it cancels its own timer while running.
        work = timer.work;
        if (timer.interval > 0) {
            // Rearmed before the work runs, so the work can cancel its own next run. The fresh
            // order puts it behind timers scheduled earlier for the same moment.
            timer.due = timer.due + timer.interval;
            timer.order = nextOrder_++;
        } else {
            timers_.erase(next);
        }
    }
    if (*work) (*work)();
    return true;
}

void ManualScheduler::advance(double seconds) {
    // With a timer repeating every 4 seconds, advance(10) from time 0 runs it at 4 and 8, then
    // leaves the clock at 10.
    const Date limit = clock_.now() + (std::isfinite(seconds) && seconds > 0 ? seconds : 0);
    runPending();
    while (runNextDue(limit)) runPending();
    if (clock_.now() < limit) clock_.set(limit);
}

}  // namespace support
