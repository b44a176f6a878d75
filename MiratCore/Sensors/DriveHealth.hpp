#pragma once
// The SMART / Health Information log of an NVMe drive as one record. The page is read through the
// device registry, which on Linux asks the drive with the admin Get Log Page command; a drive that
// cannot be asked (no privilege, no device) simply has no record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"
#include "platform/IoRegistry.hpp"

namespace mirat {

struct DriveHealth {
    std::string name;
    std::optional<std::string> serial;
    std::optional<std::int64_t> celsius;
    std::int64_t percentUsed = 0;
    std::int64_t availableSpare = 0;
    std::int64_t spareThreshold = 0;
    std::uint64_t powerCycles = 0;
    std::uint64_t powerOnHours = 0;
    std::uint64_t unsafeShutdowns = 0;
    std::uint64_t mediaErrors = 0;
    double bytesRead = 0;
    double bytesWritten = 0;
    std::int64_t criticalWarning = 0;
    std::optional<bool> isInternal;

    bool operator==(const DriveHealth&) const = default;

    bool isFailing() const;

    // Every NVMe drive with a readable log, in registry order; empty when nothing can be read.
    static std::vector<DriveHealth> all();
    static std::optional<std::vector<std::uint8_t>> readLog(platform::IoRegistry& registry, const nlohmann::json& entry);
    // Nothing for a log shorter than 192 bytes; serial and isInternal are left absent.
    static std::optional<DriveHealth> parse(const std::string& name, const std::vector<std::uint8_t>& log);
};

// Spaces and tabs off both ends; line breaks stay.
std::string trimBlanks(const std::string& text);

void to_json(nlohmann::json& j, const DriveHealth& d);
void from_json(const nlohmann::json& j, DriveHealth& d);

}  // namespace mirat
