/*
 * Counts power reads and can park them, so that a test can see how many overlap. A test calls
 * holdPowerReads(), starts the reads, waits in waitUntilPowerReadHeld() and then releases them.
 */
#include "sim/SensorsSim.hpp"

#include <algorithm>

namespace platform {

std::optional<std::vector<HidPowerDevice>> SimHid::powerDevices(const std::vector<std::uint32_t>& usages) {
    (void)usages;
    std::unique_lock lock(powerMutex_);
    ++powerReads_;
    ++powerActive_;
    powerMostAtOnce_ = std::max(powerMostAtOnce_, powerActive_);
    ++powerWaiting_;
    // Wakes waitUntilPowerReadHeld(), which shares this condition variable.
    powerWake_.notify_all();
    // Waiting gives up the mutex, which lets other reads enter and raise the peak: two parked
    // reads make it 2.
    powerWake_.wait(lock, [&] { return !powerHeld_; });
    --powerWaiting_;
    auto result = powerDeviceList;
    --powerActive_;
    return result;
}

void SimHid::holdPowerReads() {
    std::lock_guard lock(powerMutex_);
    powerHeld_ = true;
}

void SimHid::releasePowerReads() {
    {
        std::lock_guard lock(powerMutex_);
        powerHeld_ = false;
    }
    powerWake_.notify_all();
}

void SimHid::waitUntilPowerReadHeld() {
    std::unique_lock lock(powerMutex_);
    powerWake_.wait(lock, [&] { return powerHeld_ && powerWaiting_ > 0; });
}

int SimHid::powerReads() {
    std::lock_guard lock(powerMutex_);
    return powerReads_;
}

int SimHid::mostPowerReadsAtOnce() {
    std::lock_guard lock(powerMutex_);
    return powerMostAtOnce_;
}

}  // namespace platform
