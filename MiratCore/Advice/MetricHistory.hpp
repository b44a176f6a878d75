#pragma once
// The short time series behind the monitor's charts: one point per sample over the last 600 s, and two
// running totals of network bytes. A plain value; its owner feeds it and serializes changes.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "MiratCore/Processes/SystemMetrics.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct MiratSnapshot;

struct MetricHistory {
    struct Point {
        support::Date date;
        double cpu = 0;
        double memory = 0;  // used / total, 0 to 1
        std::optional<double> cpuCelsius;
        double netIn = 0;   // bytes per second
        double netOut = 0;
        std::optional<double> cpuSystem;
        std::optional<double> gpu;  // fraction busy
        double diskRead = 0;
        double diskWrite = 0;
        std::optional<double> watts;

        bool operator==(const Point&) const = default;
    };
    // A deque: every append may drop expired points from the front.
    using Points = std::deque<Point>;

    static constexpr double window = 600;  // seconds, measured back from the newest point

    Points points;  // strictly increasing dates
    double totalIn = 0;
    double totalOut = 0;

    // Ignores a point not later than the last; adds rate × gap to the totals for gaps under 60 s; drops
    // the points older than the window. The totals never shrink.
    void append(const Point& point);
    // A point from a system reading, an optional CPU temperature and (in, out) bytes per second.
    void appendMetrics(const SystemMetrics& metrics, std::optional<double> cpuCelsius,
                       std::optional<std::pair<double, double>> network);
    // A point from a snapshot's metrics and its sensor report.
    void appendSnapshot(const MiratSnapshot& snapshot);

    // A history built by appending the points in order to an empty one.
    static MetricHistory networkTotals(const Points& points);
    static MetricHistory networkTotals(Points&& points);

    // Seconds from the first point to the last; 0 with fewer than two.
    double span() const;

    bool operator==(const MetricHistory&) const = default;
};

void to_json(nlohmann::json& j, const MetricHistory::Point& p);
// "date", "cpu", "memory", "netIn", "netOut", "diskRead" and "diskWrite" are required; the other four may
// be missing or null.
void from_json(const nlohmann::json& j, MetricHistory::Point& p);

}  // namespace mirat
