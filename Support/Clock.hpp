#pragma once
// Time and the main loop, as the application's tools and services see them. No tool reads the wall
// clock or sleeps: each asks a Clock for the time and hands its timed work to a Scheduler, so that the
// same code runs on the application's event loop and, in tests, on a ManualScheduler whose clock only
// moves when the test advances it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Support/Date.hpp"

namespace support {

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
};

// The wall clock.
class SystemClock final : public Clock {
public:
    Date now() const override { return Date::now(); }
};

// A clock that stands still until it is set or advanced; readable from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{1'000'000'000}) : now_(start) {}
    Date now() const override;
    void set(Date date);
    void advance(double seconds);

private:
    mutable std::mutex mutex_;
    Date now_;
};

// The clock of a module that reads the time itself: the wall clock until a test sets another (null puts
// the wall clock back). Readable and settable from any thread.
class ClockSlot {
public:
    void set(std::shared_ptr<const Clock> clock);
    Date now() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Clock> clock_;
};

// Names one scheduled piece of work so that it can be cancelled. 0 never names anything.
struct TaskId {
    std::uint64_t value = 0;
    explicit operator bool() const { return value != 0; }
    bool operator==(const TaskId&) const = default;
};

// Runs work on the main thread: posted at once (in the order posted), after a delay, or every interval.
// `post` may be called from any thread. Scheduling and cancelling are meant for the main thread, where
// the tools keep their state; both implementations also accept them from other threads. Cancelling
// work that already ran, or an id of 0, does nothing; a repeating task may cancel itself while it runs.
class Scheduler {
public:
    using Work = std::function<void()>;
    virtual ~Scheduler() = default;

    virtual void post(Work work) = 0;
    virtual TaskId runAfter(double seconds, Work work) = 0;
    // The first run comes one interval from now.
    virtual TaskId repeatEvery(double seconds, Work work) = 0;
    virtual void cancel(TaskId id) = 0;

    // The clock the delays are measured on.
    virtual const Clock& clock() const = 0;
    virtual bool isMainThread() const = 0;
};

// The scheduler of tests. Nothing runs by itself: `runPending` runs what was posted, `advance` moves the
// clock and runs every timer that falls due on the way, in the order of their due times (ties in the
// order they were scheduled), with the clock set to each one's due time while it runs. The "main
// thread" is the thread that made the scheduler.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(Date start = Date{1'000'000'000});

    void post(Work work) override;
    TaskId runAfter(double seconds, Work work) override;
    TaskId repeatEvery(double seconds, Work work) override;
    void cancel(TaskId id) override;
    const Clock& clock() const override { return clock_; }
    bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

    // Runs posted work until none is left (work posted meanwhile included); the number run.
    std::size_t runPending();
    // Runs posted work and the timers due by now + seconds, then leaves the clock there.
    void advance(double seconds);
    // Timers not yet run or cancelled (a repeating one counts once).
    std::size_t scheduledCount() const;
    ManualClock& manualClock() { return clock_; }

private:
    struct Timer {
        Date due;
        double interval = 0;  // 0: runs once
        std::uint64_t order = 0;
        std::shared_ptr<Work> work;
    };
    TaskId schedule(double delay, double interval, Work work);
    bool runNextDue(Date limit);

    ManualClock clock_;
    std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::vector<Work> posted_;
    std::map<std::uint64_t, Timer> timers_;
    std::uint64_t nextId_ = 1;
    std::uint64_t nextOrder_ = 1;
};

}  // namespace support
