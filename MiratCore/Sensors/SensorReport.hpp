#pragma once
// The hardware reading of one sample, and the raw counters a caller keeps between two samples so that
// network and disk totals become rates.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Sensors/PowerReading.hpp"
#include "MiratCore/Sensors/Network.hpp"
#include "MiratCore/Sensors/NetworkConnection.hpp"
#include "MiratCore/Sensors/SMC.hpp"

namespace mirat {

// Declared outside the report so that they are complete before it: clang judges a nested type with
// default member values not default-constructible while the enclosing type is still being defined.
struct SensorTemperature {
    std::string name;
    double celsius = 0;  // mean of the sensor's readings, to 0.1
    bool operator==(const SensorTemperature&) const = default;
};

struct SensorBattery {
    std::int64_t percent = 0;
    bool charging = false;
    bool onAC = false;
    std::optional<std::int64_t> minutesLeft;
    std::optional<std::int64_t> cycleCount;
    std::optional<std::int64_t> healthPercent;
    std::optional<double> celsius;
    std::optional<std::int64_t> adapterWatts;
    bool operator==(const SensorBattery&) const = default;
};

struct SensorReport {
    using Temperature = SensorTemperature;
    using Battery = SensorBattery;

    std::string model;
    std::string chip;
    std::string osVersion;
    double uptimeSeconds = 0;
    std::optional<double> cpuCelsius;
    std::optional<double> cpuMaxCelsius;
    std::optional<double> gpuCelsius;
    std::optional<double> socMaxCelsius;
    std::vector<Temperature> temperatures;
    std::vector<FanInfo> fans;
    bool hasFans = false;
    std::optional<double> systemWatts;
    std::optional<std::int64_t> gpuPercent;
    std::optional<Battery> battery;
    std::optional<PowerReading> ups;
    double networkInBytesPerSec = 0;
    double networkOutBytesPerSec = 0;
    std::optional<std::vector<NetworkConnection>> connections;
    double diskReadBytesPerSec = 0;
    double diskWriteBytesPerSec = 0;
    bool operator==(const SensorReport&) const = default;
};

void to_json(nlohmann::json& j, const SensorReport::Temperature& t);
void from_json(const nlohmann::json& j, SensorReport::Temperature& t);
void to_json(nlohmann::json& j, const SensorReport::Battery& b);
void from_json(const nlohmann::json& j, SensorReport::Battery& b);
void to_json(nlohmann::json& j, const SensorReport& r);
void from_json(const nlohmann::json& j, SensorReport& r);

// Never stored.
struct SensorCounters {
    double time = 0;  // uptime in seconds on a clock that does not jump
    Network::Counters interfaces;
    std::uint64_t diskRead = 0;
    std::uint64_t diskWrite = 0;
    std::optional<std::set<std::string>> outsideLinks;  // of the same look at the links, when made with them
};

}  // namespace mirat
