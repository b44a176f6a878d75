/*
 * Keeps one replaceable source for each hardware interface type and hands it out as a shared
 * pointer. A setter stores into its type's slot through put; a getter copies that slot through
 * get, or asks the platform's machine function when the slot is empty. One mutex guards all the
 * slots.
 */
#include "MiratCore/Sensors/SensorSources.hpp"

#include <mutex>

namespace mirat::SensorSources {

namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

// An empty slot stands for the machine's own backend, taken at first use.
template <class T>
std::shared_ptr<T>& slot() {
    static std::shared_ptr<T> s;
    return s;
}

template <class T>
void put(std::shared_ptr<T> source) {
    // The assignment may destroy the previous source while the mutex is held, so its destructor
    // must not call back into these functions.
    std::lock_guard lock(mutex());
    slot<T>() = std::move(source);
}

template <class T>
std::shared_ptr<T> get(std::shared_ptr<T> (*machine)()) {
    {
        std::lock_guard lock(mutex());
        if (slot<T>()) return slot<T>();
    }
    // Runs after the mutex is released, and the result is not stored: the slot stays empty.
    return machine();
}

}  // namespace

void setSmc(std::shared_ptr<platform::Smc> source) { put(std::move(source)); }
std::shared_ptr<platform::Smc> smc() { return get(&platform::machineSmc); }

void setHid(std::shared_ptr<platform::Hid> source) { put(std::move(source)); }
std::shared_ptr<platform::Hid> hid() { return get(&platform::machineHid); }

void setPowerSources(std::shared_ptr<platform::PowerSources> source) { put(std::move(source)); }
std::shared_ptr<platform::PowerSources> powerSources() { return get(&platform::machinePowerSources); }

void setIoRegistry(std::shared_ptr<platform::IoRegistry> source) { put(std::move(source)); }
std::shared_ptr<platform::IoRegistry> ioRegistry() { return get(&platform::machineIoRegistry); }

void setPairedDevices(std::shared_ptr<platform::PairedDevices> source) { put(std::move(source)); }
std::shared_ptr<platform::PairedDevices> pairedDevices() { return get(&platform::machinePairedDevices); }

}  // namespace mirat::SensorSources
