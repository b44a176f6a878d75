/*
 * Holds the process-wide slots through which the rest of the core reaches processes, signals, host
 * figures and the clock. Each getter takes the shared mutex, hands out what was installed, and
 * falls back to the machine's own backend when the slot is empty. Sources may be replaced at run
 * time: a replacement affects later calls, while a reader goes on with the pointer it already
 * holds.
 */
#include "MiratCore/Processes/ReadingSources.hpp"

#include <mutex>

namespace mirat::ReadingSources {

namespace {

// Empty slots stand for the machine's own backends, taken at first use; installing nullptr returns to them.
struct Slots {
    std::mutex mutex;
    std::shared_ptr<platform::ProcessInfo> processes;
    std::shared_ptr<platform::ProcessControl> control;
    std::shared_ptr<platform::HostStatistics> host;
    std::function<support::Date()> clock;
};

Slots& slots() {
    static Slots* s = new Slots;  // never released: readers may run during exit
    return *s;
}

}  // namespace

void setProcessInfo(std::shared_ptr<platform::ProcessInfo> source) {
    std::lock_guard lock(slots().mutex);
    slots().processes = std::move(source);
}

// The pointer is copied while the lock is held, so the source outlives a replacement. The inner
// scope ends before the fallback, so the mutex is not held while the machine's backend is fetched.
std::shared_ptr<platform::ProcessInfo> processInfo() {
    {
        std::lock_guard lock(slots().mutex);
        if (slots().processes) return slots().processes;
    }
    return platform::machineProcessInfo();
}

void setProcessControl(std::shared_ptr<platform::ProcessControl> control) {
    std::lock_guard lock(slots().mutex);
    slots().control = std::move(control);
}

std::shared_ptr<platform::ProcessControl> processControl() {
    {
        std::lock_guard lock(slots().mutex);
        if (slots().control) return slots().control;
    }
    return platform::machineProcessControl();
}

void setHostStatistics(std::shared_ptr<platform::HostStatistics> source) {
    std::lock_guard lock(slots().mutex);
    slots().host = std::move(source);
}

std::shared_ptr<platform::HostStatistics> hostStatistics() {
    {
        std::lock_guard lock(slots().mutex);
        if (slots().host) return slots().host;
    }
    return platform::machineHostStatistics();
}

void setClock(std::function<support::Date()> clock) {
    std::lock_guard lock(slots().mutex);
    slots().clock = std::move(clock);
}

// The clock is copied under the lock and called after it is released: the mutex is not recursive,
// so a clock that called back into these functions would otherwise deadlock.
support::Date now() {
    std::function<support::Date()> c;
    {
        std::lock_guard lock(slots().mutex);
        c = slots().clock;
    }
    return c ? c() : support::Date::now();
}

}  // namespace mirat::ReadingSources
