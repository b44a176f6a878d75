#pragma once
// What has been told about each drive's health, so that a worsening drive is told once and again only
// when something new happens, and a drive that looks better is believed only after a week of it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Sensors/DriveVerdict.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct DiskHealthEvent {
    struct Change {
        DiskVerdict::Counter counter = DiskVerdict::Counter::reallocated;
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        bool operator==(const Change&) const = default;
    };
    DiskVerdict disk;
    std::vector<Change> grown;
    std::optional<int> wearCrossed;
    bool operator==(const DiskHealthEvent&) const = default;
};

// One drive's record; declared before the state, which clang needs to find it default-constructible.
struct DiskHealthRecord {
    DiskLevel level = DiskLevel::ok;
    std::map<std::string, std::uint64_t> counts;
    int wearStep = 0;
    std::optional<support::Date> told;
    std::optional<support::Date> betterSince;
    bool operator==(const DiskHealthRecord&) const = default;
};

struct DiskHealthState {
    using Disk = DiskHealthRecord;

    static constexpr double retellAfter = 21600;
    static constexpr double betterAfter = 604800;
    static constexpr const char* fileName = "disk-health.json";
    static constexpr const char* macFileName = "disk-health-mac.json";

    std::map<std::string, Disk> disks;

    bool operator==(const DiskHealthState&) const = default;

    std::vector<DiskHealthEvent> update(const std::vector<DiskVerdict>& verdicts, support::Date now);

    // In the store folder; a missing or unreadable file gives an empty state, a failed save keeps the old file.
    static DiskHealthState load(const std::string& fileName);
    static void save(const DiskHealthState& state, const std::string& fileName);
};

void to_json(nlohmann::json& j, const DiskHealthRecord& d);
void from_json(const nlohmann::json& j, DiskHealthRecord& d);
void to_json(nlohmann::json& j, const DiskHealthState& s);
void from_json(const nlohmann::json& j, DiskHealthState& s);

}  // namespace mirat
