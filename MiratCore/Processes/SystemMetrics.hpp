#pragma once
// The machine-wide figures of one sample: CPU over the interval of two tick readings, memory, swap,
// thermal state, Low Power Mode and the mounted local volumes. Computing it never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Processes/SystemReading.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct SystemMetrics {
    struct CPU {
        double usage = 0;
        std::int64_t logicalCores = 0;
        std::int64_t performanceCores = 0;
        std::int64_t efficiencyCores = 0;
        double loadAverage1m = 0;
        double loadAverage5m = 0;
        double freeCores = 0;
        std::optional<double> user;
        std::optional<double> system;
        std::optional<std::vector<double>> cores;  // efficiency cores first
        std::optional<double> loadAverage15m;

        // Mean busy fraction of the first efficiencyCores entries of cores.
        std::optional<double> meanOfFirst() const;
        // Mean of cores[first, end).
        std::optional<double> meanOfRange(std::int64_t first, std::int64_t end) const;
        // Mean of the entries after the efficiency cores.
        std::optional<double> meanOfRest() const;

        bool operator==(const CPU&) const = default;
    };

    struct Memory {
        std::uint64_t totalBytes = 0;
        std::uint64_t usedBytes = 0;
        std::uint64_t appBytes = 0;
        std::uint64_t wiredBytes = 0;
        std::uint64_t compressedBytes = 0;
        std::uint64_t cachedBytes = 0;
        std::uint64_t availableBytes = 0;
        std::string pressure = "normal";
        std::uint64_t swapUsedBytes = 0;
        std::uint64_t swapTotalBytes = 0;
        double swapOutsPerSecond = 0;

        bool operator==(const Memory&) const = default;
    };

    struct Volume {
        std::string path;
        std::string name;
        std::int64_t totalBytes = 0;
        std::int64_t freeBytes = 0;

        bool operator==(const Volume&) const = default;
    };

    support::Date timestamp;
    double sampleSeconds = 0.001;
    CPU cpu;
    Memory memory;
    std::vector<Volume> volumes;
    std::string thermalState = "nominal";
    bool lowPowerMode = false;

    // The whole reading over the interval between two tick readings.
    static SystemMetrics read(const SystemReading& previous, const SystemReading& current);
    // Mounted local, writable volumes in the system's order.
    static std::vector<Volume> readVolumes();
    // The volume mounted at "/", else the first one.
    std::optional<Volume> rootVolume() const;

    bool operator==(const SystemMetrics&) const = default;
};

void to_json(nlohmann::json& j, const SystemMetrics::CPU& c);
void from_json(const nlohmann::json& j, SystemMetrics::CPU& c);
void to_json(nlohmann::json& j, const SystemMetrics::Memory& m);
void from_json(const nlohmann::json& j, SystemMetrics::Memory& m);
void to_json(nlohmann::json& j, const SystemMetrics::Volume& v);
void from_json(const nlohmann::json& j, SystemMetrics::Volume& v);
void to_json(nlohmann::json& j, const SystemMetrics& m);
void from_json(const nlohmann::json& j, SystemMetrics& m);

}  // namespace mirat
