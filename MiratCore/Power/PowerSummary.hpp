#pragma once
// What a power-history folder says about a period: energy, time with readings, average and highest power
// per measure, a row of bars for a chart and the outages that touch the period. Built from files alone,
// without a lock and without writing, so any process may build one while another records. Bars of a day
// or more follow calendar days in the given time zone, so they are 23 or 25 hours long across a
// daylight-saving change.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/calendar.h>

#include "MiratCore/Power/PowerRecords.hpp"
#include "Support/Date.hpp"

namespace mirat {

struct PowerSummary {
    struct Bar {
        support::Date start;
        double length = 0;
        std::map<PowerMeasure, double> wh;
        double coverage = 0;
        bool operator==(const Bar&) const = default;
    };
    struct Total {
        PowerMeasure measure = PowerMeasure::ups;
        double kwh = 0;
        double seconds = 0;
        std::optional<double> averageW;
        double maxW = 0;
        bool estimated = false;
        bool operator==(const Total&) const = default;
    };

    support::Date from;
    support::Date to;
    std::vector<Total> totals;
    std::vector<Bar> bars;
    double covered = 0;
    double elapsed = 0;
    std::vector<PowerOutage> outages;
    bool operator==(const PowerSummary&) const = default;

    static constexpr double maxBars = 100;
    static constexpr double shortestBar = 300;
    static constexpr double week = 604800;

    // `timeZone` is an Olson name; absent means the system's zone. `now` decides what is past and when an
    // open outage counts as ended.
    static PowerSummary make(support::Date from, support::Date to, const std::optional<std::string>& timeZone,
                             support::Date now, const std::string& directory, double barSeconds);
    // The computation on lists already read. A width that is not a positive finite number, or too
    // small to move a bar's start, is taken as 300 s.
    static PowerSummary build(const std::vector<PowerBucket>& buckets, const std::vector<PowerOutage>& outages,
                              support::Date from, support::Date to, support::Date now, const icu::Calendar& calendar,
                              double barSeconds);

    // The first of ups, mac, charger with readings.
    std::optional<Total> primary() const;
    std::vector<Total> orderedTotals() const;
    double coverage() const;
    // The energy of the whole period at the total's average power, once enough of it has readings.
    std::optional<double> projectedKWh(const Total& total) const;
};

void to_json(nlohmann::json& j, const PowerSummary::Bar& b);
void from_json(const nlohmann::json& j, PowerSummary::Bar& b);
void to_json(nlohmann::json& j, const PowerSummary::Total& t);
void from_json(const nlohmann::json& j, PowerSummary::Total& t);
void to_json(nlohmann::json& j, const PowerSummary& s);
void from_json(const nlohmann::json& j, PowerSummary& s);

}  // namespace mirat
