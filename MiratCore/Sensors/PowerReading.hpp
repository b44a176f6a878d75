#pragma once
// Where the machine's power comes from: the system's power sources, each read into a PowerReading; the
// main one is the first UPS, else the first source. A UPS reading carries the shutdown thresholds the
// system is set to, read from `pmset -g ups` at most once per 300 s of uptime (the cache and the run
// share one mutex, so at most one pmset runs at a time). Where pmset sets none, as on Linux, UPower's
// critical-power policy stands for them. Nothing here throws.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Json.hpp"

namespace mirat {

struct UPSShutdown {
    std::optional<std::int64_t> percent;       // "haltlevel"
    std::optional<std::int64_t> minutesLeft;   // "haltremain"
    std::optional<std::int64_t> afterMinutes;  // "haltafter"
    bool operator==(const UPSShutdown&) const = default;

    // The thresholds through the cache, whatever the main source is.
    static std::optional<UPSShutdown> current();
    // The standard output of pmset -g ups; empty when it cannot be had, is not UTF-8 or runs past the limit.
    static std::string pmsetOutput();
    // The thresholds switched on in that output; nothing when none is.
    static std::optional<UPSShutdown> parse(std::string_view text);
    // UPower's policy in its configuration (UPower.conf) as thresholds: when CriticalPowerAction shuts
    // down, hibernates or hybrid-sleeps, PercentageAction as the percent, or with UsePercentageForPolicy
    // false (it is true when unset) TimeAction's seconds as whole minutes left; nothing otherwise.
    static std::optional<UPSShutdown> fromUPowerConfig(std::string_view text);

    // For tests: forget the cached thresholds, and shorten pmset's time limit (nullopt restores 10 s).
    static void resetCache();
    static void setCommandLimit(std::optional<std::chrono::milliseconds> limit);
    // For tests: where UPower's configuration is read (nullopt restores /etc/UPower/UPower.conf).
    static void setUPowerConfigPath(std::optional<std::string> path);
};

void to_json(nlohmann::json& j, const UPSShutdown& s);
void from_json(const nlohmann::json& j, UPSShutdown& s);

struct PowerReading {
    enum class Kind { ups, battery };

    Kind kind = Kind::battery;
    std::string name;
    std::int64_t percent = 0;
    bool onBattery = false;
    bool charging = false;
    std::optional<std::int64_t> minutesLeft;
    std::optional<UPSShutdown> shutdown;
    bool operator==(const PowerReading&) const = default;

    // The source descriptions in the system's order; those that are not dictionaries are left out.
    static std::vector<nlohmann::json> sources();
    // One source; nothing for another type or a source flagged not present. Never carries thresholds.
    static std::optional<PowerReading> fromDescription(const nlohmann::json& description);
    // The first UPS, else the first source read.
    static std::optional<PowerReading> main(const std::vector<nlohmann::json>& descriptions);
    // The main source now, with thresholds when it is a UPS.
    static std::optional<PowerReading> current();
    static std::optional<PowerReading> currentUPS();
    static bool onUPSBattery();
};

SUPPORT_JSON_ENUM(PowerReading::Kind, {PowerReading::Kind::ups, "ups"}, {PowerReading::Kind::battery, "battery"})

void to_json(nlohmann::json& j, const PowerReading& r);
void from_json(const nlohmann::json& j, PowerReading& r);

}  // namespace mirat
