#pragma once
// The Scheduler on Qt's event loop: posted work runs on the main thread in the order posted, timers are
// precise Qt timers owned by the scheduler. Make it on the main thread, after the application object.
#include <QObject>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Support/Clock.hpp"

class QTimer;

namespace velko {

class QtScheduler final : public QObject, public support::Scheduler {
public:
    explicit QtScheduler(QObject* parent = nullptr);
    ~QtScheduler() override;

    void post(Work work) override;
    support::TaskId runAfter(double seconds, Work work) override;
    support::TaskId repeatEvery(double seconds, Work work) override;
    void cancel(support::TaskId id) override;
    const support::Clock& clock() const override { return clock_; }
    bool isMainThread() const override;

    // Timers not yet run or cancelled.
    std::size_t scheduledCount() const { return timers_.size(); }

private:
    support::TaskId schedule(double seconds, bool repeating, Work work);
    void start(std::uint64_t id, int milliseconds, bool repeating, std::shared_ptr<Work> work);
    void stop(std::uint64_t id);

    support::SystemClock clock_;
    std::atomic<std::uint64_t> nextId_{1};
    std::map<std::uint64_t, QTimer*> timers_;  // main thread only
    // Timers scheduled from other threads that have not started yet, and those of them cancelled.
    std::mutex pendingMutex_;
    std::set<std::uint64_t> pending_, cancelledEarly_;
};

}  // namespace velko
