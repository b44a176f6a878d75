// The long-CPU watch over successive samples: when a busy process is reported, what its dips and
// absences do to its track, and its average.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "MiratCore/Advice/LongCPUWatch.hpp"
#include "Support/Json.hpp"

namespace {

using namespace mirat;
using Samples = std::vector<std::pair<std::string, ProcessSample>>;

const support::Date t0 = support::Date::fromSecondsSince1970(1800000000);

ProcessSample at(std::int32_t pid, double cpu) {
    ProcessSample s;
    s.pid = pid;
    s.name = "p" + std::to_string(pid);
    s.cpuPercent = cpu;
    s.category = ProcessCategory::aiTask;
    s.appName = "Terminal";
    s.agentPid = 7;
    s.orphaned = true;
    return s;
}

std::string key(std::int32_t pid) { return std::to_string(pid) + "-1700000000"; }

TEST(LongCPUWatch, ReportedFromThreeHundredSeconds) {
    LongCPUWatch w;
    for (int t = 0; t < 299; t += 13) EXPECT_TRUE(w.update({{key(1), at(1, 95)}}, t0 + t).empty());
    EXPECT_TRUE(w.update({{key(1), at(1, 95)}}, t0 + 299).empty());
    auto r = w.update({{key(1), at(1, 95)}}, t0 + 300);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pid, 1);
    EXPECT_EQ(r[0].name, "p1");
    EXPECT_EQ(r[0].category, ProcessCategory::aiTask);
    EXPECT_EQ(r[0].appName, "Terminal");
    EXPECT_EQ(r[0].agentPid, 7);
    EXPECT_TRUE(r[0].orphaned);
    EXPECT_EQ(r[0].minutes, 5);
    EXPECT_EQ(r[0].averageCPU, 95.0);
}

TEST(LongCPUWatch, ShortDipKeepsTrackLongGapEndsIt) {
    LongCPUWatch w;
    w.update({{key(1), at(1, 90)}}, t0);
    w.update({{key(1), at(1, 10)}}, t0 + 5);  // a dip of one sample
    ASSERT_EQ(w.tracks.count(key(1)), 1u);
    EXPECT_EQ(w.tracks[key(1)].since, t0);
    w.update({{key(1), at(1, 10)}}, t0 + 15);  // exactly 15 s since the last busy sample: kept
    EXPECT_EQ(w.tracks.count(key(1)), 1u);
    w.update({{key(1), at(1, 10)}}, t0 + 15.5);  // more than 15 s: gone
    EXPECT_EQ(w.tracks.count(key(1)), 0u);
    w.update({{key(1), at(1, 85)}}, t0 + 20);  // a new track
    EXPECT_EQ(w.tracks[key(1)].since, t0 + 20);
    EXPECT_EQ(w.tracks[key(1)].samples, 1);
}

TEST(LongCPUWatch, AverageCountsOnlyBusySamples) {
    LongCPUWatch w;
    const std::pair<double, double> feed[] = {{0, 80}, {5, 10}, {10, 100}, {15, 50}, {20, 90}};
    for (const auto& [t, cpu] : feed) EXPECT_TRUE(w.update({{key(1), at(1, cpu)}}, t0 + t).empty());
    EXPECT_EQ(w.tracks[key(1)].samples, 3);
    // Let the track be five minutes old already.
    w.tracks[key(1)].since = t0 - 300;
    auto r = w.update({{key(1), at(1, 20)}}, t0 + 25);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].averageCPU, 90.0);

    // Rounded to one decimal, halves away from zero: 80.25 gives 80.3.
    LongCPUWatch h;
    h.tracks[key(2)] = {t0, t0 + 600, 160.5, 2};
    auto half = h.update({{key(2), at(2, 1)}}, t0 + 601);
    ASSERT_EQ(half.size(), 1u);
    EXPECT_DOUBLE_EQ(half[0].averageCPU, 80.3);
    EXPECT_EQ(half[0].minutes, 10);
}

TEST(LongCPUWatch, MissingProcessLosesTrackAndLongestComeFirst) {
    LongCPUWatch w;
    w.update({{key(1), at(1, 99)}, {key(2), at(2, 99)}}, t0);
    w.update({{key(2), at(2, 99)}}, t0 + 5);  // 1 missing once
    w.update({{key(1), at(1, 99)}, {key(2), at(2, 99)}}, t0 + 10);
    EXPECT_EQ(w.tracks[key(1)].since, t0 + 10);

    // A new process with the same pid has another key: it starts afresh.
    w.update({{key(2), at(2, 99)}, {"2-1800000000", at(2, 99)}}, t0 + 15);
    EXPECT_EQ(w.tracks.size(), 2u);

    LongCPUWatch s;
    s.tracks[key(3)] = {t0, t0 + 400, 900, 10};
    s.tracks[key(4)] = {t0 - 200, t0 + 400, 900, 10};
    s.tracks[key(5)] = {t0 + 20, t0 + 400, 900, 10};
    auto r = s.update({{key(3), at(3, 90)}, {key(5), at(5, 90)}, {key(4), at(4, 90)}}, t0 + 400);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].pid, 4);  // 10 minutes
    EXPECT_EQ(r[1].pid, 3);  // 6 minutes (400 s), given before 5
    EXPECT_EQ(r[2].pid, 5);  // 6 minutes (380 s)
}

TEST(LongCPUWatch, JsonLeavesAbsentOptionalsOut) {
    LongCPUProcess p;
    p.pid = 5;
    p.name = "x";
    p.averageCPU = 91.5;
    p.minutes = 6;
    auto j = support::json::Json::parse(*support::json::encodeValue(p));
    EXPECT_FALSE(j.contains("appName"));
    EXPECT_FALSE(j.contains("agentPid"));
    EXPECT_EQ(j["category"], "system");
    EXPECT_EQ(support::json::decode<LongCPUProcess>(j.dump()), p);
}

}  // namespace
