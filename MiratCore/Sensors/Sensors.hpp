#pragma once
// The hardware reading of a sample and the small readers behind it. Nothing here throws: a source that
// cannot be read leaves its field absent, empty or 0.
//
// One controller connection is shared by the process: opened on first use (a failed open is not
// retried), with the list of its temperature keys found once, both under Sensors::lock, which every
// request on that connection holds. HID, battery, registry, kernel-value and power-source readings run
// outside it and keep no state, except whether the HID event system is there at all (asked once).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Sensors/SMC.hpp"
#include "MiratCore/Sensors/SensorReport.hpp"

namespace mirat::Sensors {

SensorCounters counters();
// P: the caller's previous counters (none on the first sample); C: fresh ones.
SensorReport report(const std::optional<SensorCounters>& previous, const SensorCounters& current);

std::optional<double> systemWatts();
// (bytes read, bytes written) by every block-storage driver since boot.
std::pair<std::uint64_t, std::uint64_t> diskBytes();
std::optional<std::int64_t> gpuPercent();
// Seconds since boot, the time asleep included when the system says so.
double uptime();
// A kernel value as text: the bytes before the first zero byte, invalid UTF-8 replaced.
std::optional<std::string> sysctlString(const std::string& name);

std::optional<SensorReport::Battery> battery();
std::optional<double> chargerWatts();
// `key` from the battery data dictionary when it is an integer there, else the service's property.
std::optional<std::int64_t> registryInt(const std::string& key, const nlohmann::json& batteryData,
                                        const nlohmann::json& service);

std::vector<SensorReport::Temperature> hidTemperatures();
// One entry per name, the mean of its readings to 0.1, sorted by the names' bytes.
std::vector<SensorReport::Temperature> averagedByName(const std::map<std::string, std::vector<double>>& readings);

// Halves away from zero: 36.25 -> 36.3, -0.05 -> -0.1.
double roundedToTenth(double value);

// The lock around every request on the shared connection; callers outside this file (the fan engine)
// take it too when they use sharedSMC.
std::mutex& lock();
// The shared connection, opened on first use; nullptr when there is none. Call with lock() held.
SMC* sharedSMC();

// For tests: forget the shared connection, its temperature keys and the HID availability, so the next
// use opens and asks again.
void resetForTesting();

}  // namespace mirat::Sensors
