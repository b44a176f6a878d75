#pragma once
// The judgement of one drive from its latest reading. `level` includes passing conditions (an NVMe
// temperature warning, a counter that grew since the previous reading); `steady` leaves them out and
// is what the disk health state remembers; it is absent when the reading cannot be judged.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MiratCore/Sensors/MonitorExtras.hpp"
#include "Support/Json.hpp"

namespace mirat {

enum class DiskLevel { ok, watch, fail };
SUPPORT_JSON_ENUM(DiskLevel, {DiskLevel::ok, "ok"}, {DiskLevel::watch, "watch"}, {DiskLevel::fail, "fail"})

enum class DiskReason { smart, unreadable, sectors, media, critical, spare, wear };
SUPPORT_JSON_ENUM(DiskReason, {DiskReason::smart, "smart"}, {DiskReason::unreadable, "unreadable"},
                  {DiskReason::sectors, "sectors"}, {DiskReason::media, "media"}, {DiskReason::critical, "critical"},
                  {DiskReason::spare, "spare"}, {DiskReason::wear, "wear"})

struct DiskVerdict {
    enum class Counter { reallocated, pending, uncorrectable, media };
    static constexpr Counter allCounters[] = {Counter::reallocated, Counter::pending, Counter::uncorrectable,
                                              Counter::media};
    static std::string counterName(Counter c);

    static const std::vector<int>& wearSteps();
    static constexpr std::uint64_t hddCountLimit = 65535;
    static constexpr std::uint64_t mediaErrorLimit = 4294967296ull;

    std::string id;
    std::string name;
    bool isSSD = false;
    std::optional<DiskLevel> level;
    std::optional<DiskLevel> steady;
    std::optional<DiskReason> reason;
    std::map<Counter, std::uint64_t> counts;
    bool complete = false;
    bool smartFailed = false;
    std::optional<std::int64_t> spare;
    std::optional<std::int64_t> wear;

    bool operator==(const DiskVerdict&) const = default;

    static std::vector<DiskVerdict> all(const std::optional<MonitorExtras>& extras);
    static DiskVerdict ssd(const DriveHealth& drive);
    static DiskVerdict hdd(const HDDHealth& disk);

    int wearStep() const;
    std::vector<std::pair<std::string, std::uint64_t>> namedCounts() const;
};

}  // namespace mirat
