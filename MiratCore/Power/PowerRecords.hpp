#pragma once
// The value records of the power history: a reading to record, the energy of one time bucket, a mains
// outage seen on a UPS, and the three measures. Buckets and outages are stored through the store's
// coders; a missing required key (a bucket's "covered", any key of a meter) fails the whole file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

// Lists over the measures are walked in this order: ups, mac, charger.
enum class PowerMeasure { ups, mac, charger };
SUPPORT_JSON_ENUM(PowerMeasure, {PowerMeasure::ups, "ups"}, {PowerMeasure::mac, "mac"},
                  {PowerMeasure::charger, "charger"})
inline constexpr std::array<PowerMeasure, 3> allPowerMeasures{PowerMeasure::ups, PowerMeasure::mac,
                                                              PowerMeasure::charger};

struct PowerSample {
    std::optional<double> ups;
    bool upsEstimated = false;
    std::optional<double> mac;
    std::optional<double> charger;
    bool onUPSBattery = false;
    bool operator==(const PowerSample&) const = default;

    // No watts at all; the flags are not looked at.
    bool isEmpty() const { return !ups && !mac && !charger; }
    const std::optional<double>& value(PowerMeasure m) const;
};

struct PowerBucket {
    struct Meter {
        double wh = 0;
        double seconds = 0;
        double maxW = 0;
        bool operator==(const Meter&) const = default;
        // Absent at 0 s rather than 0 or infinite.
        std::optional<double> averageW() const;
    };

    support::Date start;
    std::int64_t length = 300;
    double covered = 0;
    std::optional<Meter> ups;
    std::optional<Meter> mac;
    std::optional<Meter> charger;
    std::optional<double> onBattery;
    std::optional<bool> upsEstimated;
    bool operator==(const PowerBucket&) const = default;

    static PowerBucket make(support::Date start, std::int64_t length);
    const std::optional<Meter>& meter(PowerMeasure m) const;
    std::optional<Meter>& meter(PowerMeasure m);
    // Merges `other` in, keeping this bucket's start and length.
    void add(const PowerBucket& other);
};

struct PowerOutage {
    support::Date start;
    std::optional<support::Date> end;
    std::string ups;
    std::int64_t startPercent = 0;
    std::int64_t lowest = 0;
    std::optional<std::int64_t> endPercent;
    support::Date lastSeen;
    std::optional<support::Date> offFrom;
    bool operator==(const PowerOutage&) const = default;

    std::optional<double> duration() const;
};

void to_json(nlohmann::json& j, const PowerBucket::Meter& m);
void from_json(const nlohmann::json& j, PowerBucket::Meter& m);
void to_json(nlohmann::json& j, const PowerBucket& b);
void from_json(const nlohmann::json& j, PowerBucket& b);
void to_json(nlohmann::json& j, const PowerOutage& o);
void from_json(const nlohmann::json& j, PowerOutage& o);

}  // namespace mirat

// Maps keyed by a measure are written as objects keyed by its text.
template <>
struct support::json::KeyEnum<mirat::PowerMeasure> : std::true_type {};

template <>
struct std::hash<mirat::PowerMeasure> {
    std::size_t operator()(mirat::PowerMeasure m) const noexcept { return static_cast<std::size_t>(m); }
};
