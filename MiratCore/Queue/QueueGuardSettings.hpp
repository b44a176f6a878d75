#pragma once
// The user's settings of the queue guard, read afresh from the suite's defaults whenever needed, and
// the text forms of durations that go with them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Preferences.hpp"

namespace mirat {

struct QueueGuardSettings {
    static constexpr const char* suite = "com.ombel.VelkoMirat";
    static constexpr const char* silentMinutesKey = "queueSilentMinutes";
    static constexpr const char* limitMinutesKey = "queueLimitMinutes";
    static constexpr const char* stopSilentMinutesKey = "queueStopSilentMinutes";
    static constexpr const char* simulatorCheckKey = "queueSimulatorCheck";
    static constexpr const char* simulatorJobsKey = "queueSimulatorJobs";
    static constexpr const char* slotCeilingKey = "queueSlots";
    static constexpr const char* shutDownAfterJobKey = "queueShutDownSimulators";
    static constexpr const char* shutDownIdleSimulatorsKey = "queueShutDownIdleSimulators";

    static constexpr std::int64_t defaultSlotCeiling = 2;
    static constexpr std::int64_t defaultSilentMinutes = 10;
    static constexpr std::int64_t defaultLimitMinutes = 0;
    static constexpr std::int64_t defaultStopSilentMinutes = 30;

    static constexpr std::array<std::int64_t, 4> silentChoices{5, 10, 20, 30};
    static constexpr std::array<std::int64_t, 4> limitChoices{30, 60, 120, 240};
    static constexpr std::array<std::int64_t, 4> stopSilentChoices{10, 20, 30, 60};
    static constexpr std::array<std::int64_t, 3> simulatorJobChoices{1, 2, 3};
    static constexpr std::array<std::int64_t, 4> slotChoices{1, 2, 3, 4};

    // 30 days: the longest duration parseDuration accepts.
    static constexpr double longestDuration = 2592000;

    std::int64_t silentMinutes = defaultSilentMinutes;
    std::int64_t limitMinutes = defaultLimitMinutes;
    std::int64_t stopSilentMinutes = defaultStopSilentMinutes;
    bool simulatorCheck = true;
    std::int64_t simulatorJobs = 0;
    std::int64_t slotCeiling = defaultSlotCeiling;
    bool shutDownAfterJob = true;
    bool shutDownIdleSimulators = true;

    QueueGuardSettings() = default;
    // The other six fields keep their defaults; no bounds on this road.
    QueueGuardSettings(std::int64_t silent, std::int64_t limit) : silentMinutes(silent), limitMinutes(limit) {}
    // The caller opens the suite's domain. Only an integer (or a number that is one exactly) counts for
    // an integer key and only a Boolean for a Boolean key: a text, even "5", gives the default.
    explicit QueueGuardSettings(platform::PreferenceDomain* defaults);

    bool operator==(const QueueGuardSettings&) const = default;

    // "off"/"none"/"no"/"0", plain seconds, or groups such as 1h30m; nothing when it does not read or
    // lies outside 0 ... 30 days.
    static std::optional<double> parseDuration(std::string_view text);
    // "2 h", "90 min", "90 s". A value that is no number reads "0 s"; one past the 64-bit range is
    // written at the range's end.
    static std::string durationText(double seconds);
};

}  // namespace mirat
