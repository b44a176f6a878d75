/*
 * Keeps one process-wide set of replaceable sources and a clock behind a single mutex. The setters
 * swap a slot under the lock; the getters copy it under the lock and turn to the machine's own
 * backend or clock only when the slot is empty, after the lock is released.
 */
#include "MiratCore/Sensors/NetworkSources.hpp"

#include <chrono>
#include <mutex>

namespace mirat::NetworkSources {

namespace {

// Empty slots stand for the machine's own backends, taken at first use.
struct Slots {
    std::mutex mutex;
    std::shared_ptr<platform::NetworkInterfaces> interfaces;
    std::shared_ptr<platform::Wifi> wifi;
    // Raised by each setInterfaces call, even one that passes nullptr or the same source again;
    // setWifi leaves it alone.
    std::uint64_t generation = 0;
    std::function<double()> clock;
};

Slots& slots() {
    static Slots s;
    return s;
}

}  // namespace

void setInterfaces(std::shared_ptr<platform::NetworkInterfaces> source) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    s.interfaces = std::move(source);
    ++s.generation;
}

std::shared_ptr<platform::NetworkInterfaces> interfaces() {
    {
        auto& s = slots();
        std::lock_guard lock(s.mutex);
        if (s.interfaces) return s.interfaces;
    }
    return platform::machineNetworkInterfaces();
}

void setWifi(std::shared_ptr<platform::Wifi> source) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    s.wifi = std::move(source);
}

std::shared_ptr<platform::Wifi> wifi() {
    {
        auto& s = slots();
        std::lock_guard lock(s.mutex);
        if (s.wifi) return s.wifi;
    }
    return platform::machineWifi();
}

std::uint64_t generation() {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    return s.generation;
}

void setMonotonicClock(std::function<double()> clock) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    s.clock = std::move(clock);
}

double monotonicNow() {
    // The clock is copied out and called without the lock, since one that called back into these
    // functions would otherwise deadlock on the mutex.
    std::function<double()> c;
    {
        auto& s = slots();
        std::lock_guard lock(s.mutex);
        c = s.clock;
    }
    if (c) return c();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace mirat::NetworkSources
