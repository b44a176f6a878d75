// Which processes and groups a snapshot keeps, and in what order.
#include <gtest/gtest.h>

#include <algorithm>

#include "MiratCore/Sampler/Sampler.hpp"

using namespace mirat;

namespace {

std::vector<std::int32_t> pids(const std::vector<ProcessSample>& rows) {
    std::vector<std::int32_t> out;
    for (const auto& r : rows) out.push_back(r.pid);
    return out;
}

TEST(SelectionTest, ShareOrderWeighsCpuOverCoresAndMemoryOverTotalStably) {
    SystemMetrics metrics;
    metrics.cpu.logicalCores = 8;
    metrics.memory.totalBytes = 16'000'000'000;
    std::vector<ProcessSample> rows(4);
    rows[0].pid = 1;  // 0.1
    rows[0].cpuPercent = 80;
    rows[1].pid = 2;  // 0.5
    rows[1].cpuPercent = 400;
    rows[2].pid = 3;  // 0.5, after 2 as walked
    rows[2].memoryBytes = 8'000'000'000;
    rows[3].pid = 4;  // 0.75
    rows[3].cpuPercent = 400;
    rows[3].memoryBytes = 4'000'000'000;
    EXPECT_EQ(pids(Sampler::shareOrder(rows, metrics)), (std::vector<std::int32_t>{4, 2, 3, 1}));

    // A machine reporting no cores and no memory divides by 100 and 1.
    SystemMetrics empty;
    rows[0].cpuPercent = 150;
    EXPECT_EQ(pids(Sampler::shareOrder(rows, empty)), (std::vector<std::int32_t>{3, 4, 2, 1}));
}

TEST(SelectionTest, ProcessesAreTheUnionOfTheThreeRankings) {
    // 20 rows: pid i has CPU and memory falling with i; 16th and later in both rankings drop out,
    // except the one busy on disk.
    std::vector<ProcessSample> rows;
    for (std::int32_t i = 1; i <= 20; ++i) {
        ProcessSample s;
        s.pid = i;
        s.cpuPercent = 100 - i;
        s.memoryBytes = static_cast<std::uint64_t>(1000 - i);
        rows.push_back(s);
    }
    rows[18].diskWritePerSec = 5;   // pid 19
    rows[17].diskReadPerSec = 0;    // pid 18: a zero rate ranks nowhere
    rows[17].diskWritePerSec = 0;
    auto kept = pids(Sampler::snapshotProcesses(rows));
    std::vector<std::int32_t> expected;
    for (std::int32_t i = 1; i <= 15; ++i) expected.push_back(i);
    expected.push_back(19);
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(Sampler::diskRanking(rows), (std::vector<std::int32_t>{19}));

    // Ties keep the walk order.
    for (auto& r : rows) r.memoryBytes = 7;
    auto byMemory = Sampler::memoryRanking(rows);
    EXPECT_EQ(byMemory.size(), 15u);
    EXPECT_TRUE(std::is_sorted(byMemory.begin(), byMemory.end()));
}

std::vector<AppGroup> groups(int count) {
    std::vector<AppGroup> out;
    for (int i = 0; i < count; ++i) {
        AppGroup g;
        g.bundlePath = "/Applications/A" + std::to_string(i) + ".app";
        g.memoryBytes = 1;  // 8 of the first ones fill the memory ranking
        out.push_back(g);
    }
    return out;
}

std::vector<std::string> paths(const std::vector<AppGroup>& list) {
    std::vector<std::string> out;
    for (const auto& g : list) out.push_back(g.bundlePath);
    return out;
}

TEST(SelectionTest, AppsKeepTheFirstTwentyAndTheLargestByEachMeasure) {
    EXPECT_EQ(paths(Sampler::snapshotApps(groups(15))), paths(groups(15)));

    auto all = groups(30);
    all[21].cpuPercent = 0.1;
    all[22].realBytes = 5;
    all[23].privateBytes = 5;
    all[24].diskPerSec = 0.5;
    all[25].realBytes = 0;  // present but 0: no measure counts it
    all[26].diskPerSec = 0;
    all[27].memoryBytes = 2;
    auto kept = paths(Sampler::snapshotApps(all));
    auto expected = paths(std::vector<AppGroup>(all.begin(), all.begin() + 20));
    for (int i : {21, 22, 23, 24, 27}) expected.push_back(all[static_cast<std::size_t>(i)].bundlePath);
    EXPECT_EQ(kept, expected);
}

}  // namespace
