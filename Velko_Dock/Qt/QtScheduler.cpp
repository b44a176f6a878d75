#include "Velko_Dock/Qt/QtScheduler.hpp"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <climits>
#include <cmath>

namespace velko {

namespace {

int milliseconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    const double ms = std::round(seconds * 1000);
    return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

QtScheduler::QtScheduler(QObject* parent) : QObject(parent) {}

QtScheduler::~QtScheduler() = default;

bool QtScheduler::isMainThread() const { return QThread::currentThread() == thread(); }

void QtScheduler::post(Work work) {
    // Queued calls to one receiver are delivered in the order they were made, from any thread.
    QMetaObject::invokeMethod(
        this, [work = std::move(work)] { if (work) work(); }, Qt::QueuedConnection);
}

support::TaskId QtScheduler::runAfter(double seconds, Work work) { return schedule(seconds, false, std::move(work)); }

support::TaskId QtScheduler::repeatEvery(double seconds, Work work) {
    return schedule(seconds, true, std::move(work));
}

support::TaskId QtScheduler::schedule(double seconds, bool repeating, Work work) {
    const std::uint64_t id = nextId_++;
    int ms = milliseconds(seconds);
    // A repeating timer of no interval would starve the event loop.
    if (repeating && ms == 0) ms = 1;
    auto shared = std::make_shared<Work>(std::move(work));
    if (isMainThread()) {
        start(id, ms, repeating, std::move(shared));
    } else {
        {
            std::lock_guard lock(pendingMutex_);
            pending_.insert(id);
        }
        QMetaObject::invokeMethod(
            this, [this, id, ms, repeating, shared] { start(id, ms, repeating, shared); }, Qt::QueuedConnection);
    }
    return support::TaskId{id};
}

void QtScheduler::start(std::uint64_t id, int ms, bool repeating, std::shared_ptr<Work> work) {
    {
        std::lock_guard lock(pendingMutex_);
        pending_.erase(id);
        if (cancelledEarly_.erase(id)) return;
    }
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeating);
    timer->setInterval(ms);
    timers_[id] = timer;
    connect(timer, &QTimer::timeout, this, [this, id, repeating, work] {
        // A one-shot timer is forgotten before its work runs, so the work may schedule or cancel freely.
        if (!repeating) stop(id);
        if (*work) (*work)();
    });
    timer->start();
}

void QtScheduler::stop(std::uint64_t id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        std::lock_guard lock(pendingMutex_);
        if (pending_.count(id)) cancelledEarly_.insert(id);
        return;
    }
    QTimer* timer = it->second;
    timers_.erase(it);
    timer->stop();
    // The timer may be the one whose signal is being delivered right now.
    timer->deleteLater();
}

void QtScheduler::cancel(support::TaskId id) {
    if (!id) return;
    if (isMainThread())
        stop(id.value);
    else
        QMetaObject::invokeMethod(this, [this, v = id.value] { stop(v); }, Qt::QueuedConnection);
}

}  // namespace velko
