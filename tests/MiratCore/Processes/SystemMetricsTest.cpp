// System figures from two tick readings of a simulated machine.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/CoreClusters.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/SystemMetrics.hpp"
#include "sim/HostStatisticsSim.hpp"

using namespace mirat;

namespace {

// The source is set through a static call while the fixture keeps a shared pointer to the same
// host. A test can therefore change `host` after SetUp, and the next reading picks the change up
// without installing it again.
class SystemMetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<platform::SimHostStatistics>();
        // Four processors but only two tick entries below: free cores are scaled by this 4, while
        // the per-core list follows the ticks.
        host->processors = 4;
        host->memoryBytes = 16ull << 30;
        host->uptimeSeconds = 100;
        // The third figure of each entry is idle time, the other three count as busy.
        host->ticks = std::vector<platform::CpuTicks>{{10, 5, 80, 5}, {20, 10, 60, 10}};
        platform::VmCounters vm;
        // The page counts below turn into bytes through this size.
        vm.pageSize = 4096;
        vm.internal = 1000;
        vm.purgeable = 100;
        vm.wired = 200;
        vm.compressor = 50;
        vm.external = 300;
        vm.swapOuts = 1000;
        host->vm = vm;
        ReadingSources::setHostStatistics(host);
    }
    // The static source outlives the fixture, so it is cleared to keep one test's machine out of
    // the next.
    void TearDown() override { ReadingSources::setHostStatistics(nullptr); }

    std::shared_ptr<platform::SimHostStatistics> host;
};

// Builds a reading by hand. Busy and total come from the cores, but user and system are passed
// separately and need not add up to busy, which lets a test push each share on its own.
SystemReading reading(double time, std::vector<SystemReading::Core> cores, std::uint64_t user, std::uint64_t system,
                      std::uint64_t swapOuts = 0, bool swapRead = true) {
    SystemReading r;
    r.time = time;
    r.cores = cores;
    for (const auto& c : cores) r.busyTicks += c.busy, r.totalTicks += c.total;
    r.userTicks = user;
    r.systemTicks = system;
    r.swapOuts = swapOuts;
    r.swapOutsRead = swapRead;
    return r;
}

TEST_F(SystemMetricsTest, ReadingSumsTheProcessors) {
    auto r = SystemReading::now();
    EXPECT_EQ(r.time, 100);
    ASSERT_EQ(r.cores.size(), 2u);
    // Busy is 100 - 80 = 20. The second processor gives 100 - 60 = 40, hence the sums of 60 and
    // 200 below.
    EXPECT_EQ(r.cores[0], (SystemReading::Core{20, 100}));
    EXPECT_EQ(r.busyTicks, 60u);
    EXPECT_EQ(r.totalTicks, 200u);
    // User and system split the busy ticks without remainder: 45 + 15 = 60.
    EXPECT_EQ(r.userTicks, 45u);
    EXPECT_EQ(r.systemTicks, 15u);
    EXPECT_EQ(r.swapOuts, 1000u);

    // Refused tick and memory calls still give the uptime.
    host->ticks.reset();
    host->vm.reset();
    auto bare = SystemReading::now();
    EXPECT_EQ(bare.time, 100);
    EXPECT_EQ(bare.totalTicks, 0u);
    EXPECT_TRUE(bare.cores.empty());
    // The flag tells a failed read from a counter that really stands at 0.
    EXPECT_FALSE(bare.swapOutsRead);
}

// No ticks and no time pass between the readings, so every ratio would divide by zero.
TEST_F(SystemMetricsTest, TwoEqualReadings) {
    auto r = reading(50, {{10, 100}, {20, 100}}, 20, 10, 500);
    auto m = SystemMetrics::read(r, r);
    EXPECT_EQ(m.cpu.usage, 0);
    // All 4 processors times the idle share of 1.
    EXPECT_EQ(m.cpu.freeCores, 4);
    // Without elapsed ticks the shares are absent, whereas usage falls back to a plain 0.
    EXPECT_FALSE(m.cpu.user);
    EXPECT_FALSE(m.cpu.system);
    EXPECT_EQ(m.cpu.cores, (std::vector<double>{0, 0}));
    // The zero span is raised to a millisecond, which keeps a rate divided by it finite.
    EXPECT_EQ(m.sampleSeconds, 0.001);
    EXPECT_EQ(m.memory.swapOutsPerSecond, 0);
}

TEST_F(SystemMetricsTest, RatesAndClamps) {
    auto prev = reading(10, {{100, 1000}, {100, 1000}}, 100, 100, 1000);
    auto cur = reading(12, {{150, 1100}, {400, 1100}}, 250, 200, 1600);
    auto m = SystemMetrics::read(prev, cur);
    EXPECT_EQ(m.cpu.usage, 1);  // 350 busy of 200 total
    EXPECT_EQ(m.cpu.cores, (std::vector<double>{0.5, 1}));  // 300 busy of 100 total is capped
    // Shares divide by the 200 elapsed ticks: user 150 / 200, system 100 / 200. Each is worked out
    // alone, so together they may pass 1.
    EXPECT_DOUBLE_EQ(*m.cpu.user, 0.75);
    EXPECT_DOUBLE_EQ(*m.cpu.system, 0.5);
    EXPECT_DOUBLE_EQ(m.sampleSeconds, 2);
    // 600 swap-outs over 2 seconds.
    EXPECT_DOUBLE_EQ(m.memory.swapOutsPerSecond, 300);
    // Follows the capped usage: 4 * (1 - 1). The raw 1.75 would give -3.
    EXPECT_EQ(m.cpu.freeCores, 0);
}

// A failed read leaves a 0 that is no real count. Taken at face value, the third row would report
// 500000 per second, and the last would wrap around in unsigned arithmetic.
TEST_F(SystemMetricsTest, SwapOutRateNeverComesFromAFailedOrBackwardRead) {
    const struct {
        std::uint64_t prev, cur;
        bool prevRead, curRead;
        double rate;
    } cases[] = {
        {100, 300, true, true, 100},
        {100, 0, true, false, 0},     // the current read failed
        {0, 1000000, false, true, 0}, // the previous read failed
        {500, 100, true, true, 0},    // the counter went back
    };
    for (const auto& c : cases) {
        // The readings lie 2 seconds apart, so the first row gives (300 - 100) / 2 = 100.
        auto m = SystemMetrics::read(reading(0, {}, 0, 0, c.prev, c.prevRead), reading(2, {}, 0, 0, c.cur, c.curRead));
        EXPECT_EQ(m.memory.swapOutsPerSecond, c.rate) << c.prev << " -> " << c.cur;
    }
}

TEST_F(SystemMetricsTest, CoresAbsentWhenProcessorCountsDiffer) {
    // Cores are compared by position, which means nothing once the counts differ. Usage needs only
    // the sums and survives: (5 - 1) / (50 - 10) = 0.1.
    auto m = SystemMetrics::read(reading(0, {{1, 10}}, 0, 0), reading(1, {{2, 20}, {3, 30}}, 0, 0));
    EXPECT_FALSE(m.cpu.cores);
    EXPECT_GT(m.cpu.usage, 0);
    // Equal counts of zero also give no list, not an empty one.
    auto none = SystemMetrics::read(reading(0, {}, 0, 0), reading(1, {}, 0, 0));
    EXPECT_FALSE(none.cpu.cores);
}

TEST_F(SystemMetricsTest, MemoryFigures) {
    auto r = reading(0, {}, 0, 0);
    // Memory is taken from the host at the time of the call, so the same reading can serve twice.
    auto m = SystemMetrics::read(r, r).memory;
    // App memory is internal less purgeable: 1000 - 100 pages.
    EXPECT_EQ(m.appBytes, 900u * 4096);
    EXPECT_EQ(m.wiredBytes, 200u * 4096);
    EXPECT_EQ(m.compressedBytes, 50u * 4096);
    // Purgeable pages move to the cache, 300 + 100, and so stay out of used, which is 900 + 200 +
    // 50.
    EXPECT_EQ(m.cachedBytes, 400u * 4096);
    EXPECT_EQ(m.usedBytes, 1150u * 4096);
    EXPECT_EQ(m.availableBytes, (16ull << 30) - 1150u * 4096);

    // 10 - 100 would wrap in unsigned arithmetic, so the result stops at 0.
    host->vm->internal = 10;  // fewer anonymous than purgeable pages
    EXPECT_EQ(SystemMetrics::read(r, r).memory.appBytes, 0u);

    // Used is now 0 + 200 + 50 pages, far above this single page.
    host->memoryBytes = 4096;  // used is capped at the physical memory
    EXPECT_EQ(SystemMetrics::read(r, r).memory.usedBytes, 4096u);

    // Without counters nothing counts as used and all memory as available.
    host->vm.reset();
    host->memoryBytes = 1000;
    auto failed = SystemMetrics::read(r, r).memory;
    EXPECT_EQ(failed.usedBytes, 0u);
    EXPECT_EQ(failed.availableBytes, 1000u);
}

TEST_F(SystemMetricsTest, PressureThermalPowerAndSwap) {
    auto r = reading(0, {}, 0, 0);
    // Only 2 and 4 raise the pressure; a missing or unlisted level reads as normal. Thermal states
    // differ: an unlisted one is unknown.
    const std::pair<std::optional<std::int64_t>, std::string> pressures[] = {
        {std::nullopt, "normal"}, {1, "normal"}, {2, "warning"}, {4, "critical"}, {3, "normal"}};
    for (const auto& [level, text] : pressures) {
        // Removes the level of the previous row, so that the row without one really finds none.
        host->kernelValues.clear();
        if (level) host->setKernelInt("kern.memorystatus_vm_pressure_level", *level, 4);
        EXPECT_EQ(SystemMetrics::read(r, r).memory.pressure, text);
    }
    const std::pair<int, std::string> thermals[] = {{0, "nominal"}, {1, "fair"}, {2, "serious"}, {3, "critical"}, {7, "unknown"}};
    for (const auto& [state, text] : thermals) {
        host->thermal = state;
        EXPECT_EQ(SystemMetrics::read(r, r).thermalState, text);
    }
    host->lowPower = true;
    // Total comes first, used second.
    host->swap = platform::SwapUsage{1000, 250};
    host->loads = {1.5, 2.5, 3.5};
    auto m = SystemMetrics::read(r, r);
    EXPECT_TRUE(m.lowPowerMode);
    EXPECT_EQ(m.memory.swapUsedBytes, 250u);
    EXPECT_EQ(m.memory.swapTotalBytes, 1000u);
    EXPECT_EQ(m.cpu.loadAverage15m, 3.5);
}

TEST_F(SystemMetricsTest, VolumesKeepLocalWritableOnes) {
    using V = platform::VolumeInfo;
    // A volume drops out only when it is known to be remote or read-only, or has no size above 0.
    // Unknown flags let it stay.
    host->volumes = {
        V{"/", std::string("Root"), 100, 10, 20, true, false},
        V{"/mnt/nas", std::string("nas"), 100, 10, 10, false, false},
        V{"/media/image", std::string("image"), 100, 10, 10, true, true},
        V{"/media/unknown", std::nullopt, 100, std::nullopt, 7, std::nullopt, std::nullopt},
        V{"/media/empty", std::string("empty"), 0, 0, 0, true, false},
        V{"/media/nosize", std::string("nosize"), std::nullopt, 0, 0, true, false},
    };
    auto volumes = SystemMetrics::readVolumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0], (SystemMetrics::Volume{"/", "Root", 100, 20}));
    // A missing name is replaced by the last part of the path. For "/" there is no such part, so
    // the path itself serves.
    EXPECT_EQ(volumes[1], (SystemMetrics::Volume{"/media/unknown", "unknown", 100, 7}));

    // Nothing enumerated: the volume of "/" alone.
    host->volumes.clear();
    host->volumesByPath["/"] = V{"/", std::nullopt, 50, 5, 5, std::nullopt, false};
    auto fallback = SystemMetrics::readVolumes();
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].name, "/");
}

TEST(SystemMetricsRecord, RootVolumeAndMeans) {
    SystemMetrics m;
    EXPECT_FALSE(m.rootVolume());
    // The root is found by its path, not its position; without one the first volume stands in.
    m.volumes = {{"/data", "data", 1, 1}, {"/", "root", 2, 2}};
    EXPECT_EQ(m.rootVolume()->name, "root");
    m.volumes = {{"/data", "data", 1, 1}};
    EXPECT_EQ(m.rootVolume()->name, "data");

    SystemMetrics::CPU c;
    EXPECT_FALSE(c.meanOfFirst());
    c.cores = std::vector<double>{1, 0.5, 0.5, 0, 0.2, 0.4};
    c.efficiencyCores = 0;
    EXPECT_FALSE(c.meanOfFirst());  // no efficiency cores
    c.efficiencyCores = 4;
    // The first four cores average (1 + 0.5 + 0.5 + 0) / 4, the other two (0.2 + 0.4) / 2.
    EXPECT_DOUBLE_EQ(*c.meanOfFirst(), 0.5);
    EXPECT_DOUBLE_EQ(*c.meanOfRest(), 0.3);
    // The end is exclusive: cores 1 and 2 give 0.5, while including core 3 would give a third.
    EXPECT_DOUBLE_EQ(*c.meanOfRange(1, 3), 0.5);
    EXPECT_FALSE(c.meanOfRange(-1, 2));
    EXPECT_FALSE(c.meanOfRange(2, 2));
    EXPECT_FALSE(c.meanOfRange(0, 7));
    // More than the six cores present, so there is no mean rather than one over fewer cores.
    c.efficiencyCores = 7;
    EXPECT_FALSE(c.meanOfFirst());
}

TEST(SystemMetricsRecord, OptionalFieldsStayAbsentThroughJSON) {
    SystemMetrics m;
    m.timestamp = support::Date::fromSecondsSince1970(1800000000);
    m.cpu.logicalCores = 8;
    auto text = *MiratStore::encoder().encode(m);
    // The quotes belong to the search, so only a whole key matches.
    for (const char* key : {"\"user\"", "\"system\"", "\"cores\"", "\"loadAverage15m\""})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    auto back = MiratStore::decoder().decode<SystemMetrics>(text);
    EXPECT_EQ(back, m);

    m.cpu.cores = std::vector<double>{0.25};
    m.cpu.loadAverage15m = 1.0;
    EXPECT_EQ(MiratStore::decoder().decode<SystemMetrics>(*MiratStore::encoder().encode(m)), m);
}

TEST_F(SystemMetricsTest, KernelValues) {
    host->setKernelInt("all.ones", -1, 4);
    // Four raw bytes must be sign-extended to -1, not read as 4294967295.
    host->kernelValues["four.bytes"] = std::string("\xff\xff\xff\xff", 4);
    host->setKernelInt("wide", 1ll << 40);
    // The explicit length keeps the bytes after the NUL, which the string read must then cut off.
    host->kernelValues["text"] = std::string("Performance\0junk", 16);
    host->kernelValues["empty"] = std::string("\0", 1);
    host->kernelValues["bad"] = "ab\xff";
    EXPECT_EQ(sysctlInt("all.ones"), -1);
    EXPECT_EQ(sysctlInt("four.bytes"), -1);
    EXPECT_EQ(sysctlInt("wide"), 1ll << 40);
    EXPECT_FALSE(sysctlInt("missing"));
    EXPECT_EQ(sysctlString("text"), "Performance");
    // A value that is present but empty stays distinct from a missing one.
    EXPECT_EQ(sysctlString("empty"), "");
    // A byte that is not valid UTF-8 becomes the replacement character.
    EXPECT_EQ(sysctlString("bad"), "ab\uFFFD");
    EXPECT_FALSE(sysctlString("missing"));
}

TEST_F(SystemMetricsTest, CoreClusters) {
    using L = std::vector<std::pair<std::string, std::int64_t>>;
    // In each row the two figures add up to the logical count. Four efficiency cores of 4 are cut
    // to 3, leaving one performance core, and the lowercase name is not recognised.
    const struct {
        L levels;
        std::int64_t logical;
        CoreClusters expected;
    } cases[] = {
        {{{"Performance", 8}, {"Efficiency", 4}}, 12, {8, 4}},
        {{{"Efficiency", 4}}, 4, {1, 3}},
        {{}, 8, {8, 0}},
        {{}, 1, {1, 0}},
        {{{"Performance", 4}, {"efficiency", 4}}, 8, {8, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(CoreClusters::from(c.levels, c.logical), c.expected);

    // Replaces the fixture's 4 so that the levels below, 4 + 2, match the machine.
    host->processors = 6;
    host->setKernelInt("hw.nperflevels", 2);
    host->kernelValues["hw.perflevel0.name"] = std::string("Performance\0", 12);
    host->setKernelInt("hw.perflevel0.logicalcpu", 4, 4);
    host->kernelValues["hw.perflevel1.name"] = std::string("Efficiency\0", 11);
    host->setKernelInt("hw.perflevel1.logicalcpu", 2, 4);
    EXPECT_EQ(CoreClusters::detect(), (CoreClusters{4, 2}));
}

}  // namespace
