/*
 * Feeds points into a metric history and checks which ones it keeps, what traffic totals it adds
 * up, and how points are built and stored. A point's rates count for the seconds since the point
 * before it, so the order and spacing of points decide the totals. Points built from system
 * metrics or a whole snapshot are held to the same totals. The last test sends a single point
 * through the store's encoder and decoder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Advice/MetricHistory.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"

using mirat::MetricHistory;
using Point = MetricHistory::Point;
using support::Date;
namespace store = mirat::MiratStore;

namespace metrichistorytest {
namespace {

const Date t0{1'700'000'000};

// The outgoing rate is twice the incoming one, so totals that were swapped or summed from the
// wrong field show up.
Point at(double offset, double netIn = 0) {
    Point p;
    p.date = t0 + offset;
    p.netIn = netIn;
    p.netOut = 2 * netIn;
    return p;
}

std::vector<double> offsets(const MetricHistory& h) {
    std::vector<double> out;
    for (const auto& p : h.points) out.push_back(p.date - t0);
    return out;
}

struct AppendCase {
    const char* name;
    std::vector<std::pair<double, double>> given;  // (offset, netIn)
    std::vector<double> kept;
    // Bytes, not a rate: the sum of each counted point's netIn times the gap before it.
    double totalIn;
};

class Appending : public ::testing::TestWithParam<AppendCase> {};

}  // namespace

// Appends the points one by one, then builds a history from the whole list and expects the two to
// be equal. The list must hold all the given points, including those that append drops.
TEST_P(Appending, KeepsTheWindowAndSumsTheGaps) {
    const auto& c = GetParam();
    MetricHistory::Points given;
    for (auto [offset, netIn] : c.given) given.push_back(at(offset, netIn));

    MetricHistory h;
    for (const auto& p : given) h.append(p);
    // Dates near 1.7e9 s carry about 2e-7 s of rounding.
    EXPECT_THAT(offsets(h), ::testing::Pointwise(::testing::DoubleNear(1e-6), c.kept));
    EXPECT_NEAR(h.totalIn, c.totalIn, 1e-3);
    EXPECT_NEAR(h.totalOut, 2 * c.totalIn, 1e-3);

    // Rebuilding from the same list is the same history, copied or moved.
    EXPECT_EQ(MetricHistory::networkTotals(given), h);
    // The moving call comes last, because the contents of given can't be relied on after it.
    EXPECT_EQ(MetricHistory::networkTotals(std::move(given)), h);
}

// GapJustUnderSixty gives 1000 * 59.9 = 59900, while a gap of 60 s counts as a break and adds
// nothing. In OutOfOrderPointDropped the point at 3 is ignored, so the one at 6 is measured from
// 5: 5 * 1 + 1 * 1 = 6. The window is 600 s back from the newest point: at 600.5 the point at 0
// goes and the one at 10 stays. Points that leave the window keep their share of the totals, as
// the 10 in LongJumpEmptiesTheRestTotalsStay shows.
INSTANTIATE_TEST_SUITE_P(
    MetricHistory, Appending,
    ::testing::Values(
        AppendCase{"SameDateIgnored", {{0, 100}, {0, 100}}, {0}, 0},
        AppendCase{"FirstPointAddsNothing", {{0, 1000}, {1, 1000}, {2, 1000}}, {0, 1, 2}, 2000},
        AppendCase{"GapOfSixtyAddsNothing", {{0, 5}, {60, 1000}}, {0, 60}, 0},
        AppendCase{"GapJustUnderSixty", {{0, 5}, {59.9, 1000}}, {0, 59.9}, 59900},
        AppendCase{"ExactlyWindowOldStays", {{0, 0}, {600, 0}}, {0, 600}, 0},
        AppendCase{"OverWindowOldGoes", {{0, 0}, {10, 0}, {600.5, 0}}, {10, 600.5}, 0},
        AppendCase{"LongJumpEmptiesTheRestTotalsStay", {{0, 10}, {1, 10}, {701, 10}}, {701}, 10},
        AppendCase{"NewestFirstKeepsOnlyTheFirst", {{10, 1}, {5, 1}, {0, 1}}, {10}, 0},
        AppendCase{"OutOfOrderPointDropped", {{0, 1}, {5, 1}, {3, 100}, {6, 1}}, {0, 5, 6}, 6},
        AppendCase{"Empty", {}, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetricHistory, SpanRunsFromFirstToLastPoint) {
    MetricHistory h;
    EXPECT_EQ(h.span(), 0);
    h.append(at(3));
    EXPECT_EQ(h.span(), 0);
    h.append(at(45.5));
    EXPECT_EQ(h.span(), 42.5);
}

TEST(MetricHistory, PointFromMetrics) {
    mirat::SystemMetrics m;
    m.timestamp = t0;
    m.cpu.usage = 0.4;
    m.cpu.system = 0.1;
    m.memory.totalBytes = 16;
    m.memory.usedBytes = 4;

    MetricHistory h;
    h.appendMetrics(m, 55.0, std::pair{100.0, 200.0});
    // The date must move on, since a second point with the same date would be ignored.
    m.timestamp = t0 + 1;
    m.memory.totalBytes = 0;  // taken as 1: the used count itself
    m.cpu.system.reset();
    h.appendMetrics(m, std::nullopt, std::nullopt);

    ASSERT_EQ(h.points.size(), 2u);
    const Point& a = h.points[0];
    EXPECT_EQ(a.cpu, 0.4);
    EXPECT_EQ(a.cpuSystem, 0.1);
    EXPECT_EQ(a.memory, 0.25);
    EXPECT_EQ(a.cpuCelsius, 55.0);
    EXPECT_EQ(a.netIn, 100);
    EXPECT_EQ(a.netOut, 200);
    EXPECT_FALSE(a.gpu || a.watts);
    const Point& b = h.points[1];
    EXPECT_EQ(b.memory, 4);
    EXPECT_FALSE(b.cpuSystem || b.cpuCelsius);
    EXPECT_EQ(b.netIn, 0);
    EXPECT_EQ(b.netOut, 0);
    // The first point's 100 and 200 never count, as no gap comes before it.
    EXPECT_EQ(h.totalIn, 0);  // the second point's rates are 0
}

TEST(MetricHistory, PointFromSnapshotTakesTheSensorReport) {
    mirat::MiratSnapshot s;
    s.metrics.timestamp = t0;
    s.metrics.memory.totalBytes = 8;
    s.metrics.memory.usedBytes = 2;

    MetricHistory h;
    h.appendSnapshot(s);  // no sensor report: zero rates, nothing optional
    // A copy, not a reference, because the next appendSnapshot changes h.points.
    const Point bare = h.points.back();
    EXPECT_EQ(bare.memory, 0.25);
    EXPECT_FALSE(bare.cpuCelsius || bare.gpu || bare.watts);
    EXPECT_EQ(bare.netIn + bare.netOut + bare.diskRead + bare.diskWrite, 0);

    mirat::SensorReport r;
    r.cpuCelsius = 70;
    r.gpuPercent = 37;
    r.systemWatts = 12.5;
    r.networkInBytesPerSec = 10;
    r.networkOutBytesPerSec = 20;
    r.diskReadBytesPerSec = 30;
    r.diskWriteBytesPerSec = 40;
    s.sensors = r;
    s.metrics.timestamp = t0 + 2;
    h.appendSnapshot(s);
    const Point& p = h.points.back();
    EXPECT_EQ(p.cpuCelsius, 70);
    // The report gives a percentage, the point holds a fraction: 37 becomes 0.37.
    EXPECT_EQ(p.gpu, 0.37);
    EXPECT_EQ(p.watts, 12.5);
    EXPECT_EQ(p.netIn, 10);
    EXPECT_EQ(p.netOut, 20);
    EXPECT_EQ(p.diskRead, 30);
    EXPECT_EQ(p.diskWrite, 40);
    // The gap is 2 s, so 10 bytes per second in make 20, and 20 out make 40.
    EXPECT_EQ(h.totalIn, 20);
    EXPECT_EQ(h.totalOut, 40);

    s.sensors->gpuPercent.reset();
    s.metrics.timestamp = t0 + 3;
    h.appendSnapshot(s);
    EXPECT_FALSE(h.points.back().gpu);
}

TEST(MetricHistory, PointJSON) {
    Point p = at(0, 5);
    p.cpu = 0.5;
    p.memory = 0.75;
    p.diskRead = 1;
    p.diskWrite = 2;
    auto text = store::encoder().encode(p);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"cpu":0.5,"date":"2023-11-14T22:13:20Z","diskRead":1.0,"diskWrite":2.0,"memory":0.75,"netIn":5.0,"netOut":10.0})");
    EXPECT_EQ(store::decoder().decode<Point>(*text), p);

    p.cpuCelsius = 50;
    p.cpuSystem = 0.2;
    p.gpu = 0.3;
    p.watts = 9;
    EXPECT_EQ(store::decoder().decode<Point>(*store::encoder().encode(p)), p);

    auto j = nlohmann::json::parse(*text);
    // Null must decode like an absent key for the optional fields, and an unknown key must change
    // nothing.
    j["gpu"] = nullptr;
    j["watts"] = nullptr;
    j["other"] = "ignored";
    EXPECT_EQ(store::decoder().decode<Point>(j.dump()), store::decoder().decode<Point>(*text));
    // The fields that are not optional have no fallback: leaving out any one of these keys makes
    // decoding throw.
    for (const char* key : {"date", "cpu", "memory", "netIn", "netOut", "diskRead", "diskWrite"}) {
        SCOPED_TRACE(key);
        auto missing = nlohmann::json::parse(*text);
        missing.erase(key);
        EXPECT_THROW(store::decoder().decode<Point>(missing.dump()), support::Error);
    }
}
}  // namespace metrichistorytest
