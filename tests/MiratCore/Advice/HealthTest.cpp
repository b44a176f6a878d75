// The health score: each rule's threshold and points, the caps, the order of deductions and the floor.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "MiratCore/Advice/Health.hpp"
#include "Support/Json.hpp"

namespace healthtest {
namespace {

using namespace mirat;

constexpr std::int64_t GiB = 1073741824;

// A calm 8-core machine: usage 0.6, half its memory used, 30 GiB free on "/", nominal.
SystemMetrics calm() {
    SystemMetrics m;
    m.cpu.usage = 0.6;
    m.cpu.logicalCores = 8;
    // 32 is exactly 4 per core on 8 cores, which costs nothing; the 32.5 of LoadAboveFourPerCore
    // costs 10 points.
    m.cpu.loadAverage1m = 32;
    // With 16 GiB in total each GiB is 6.25%: 14 GiB used is 87.5%, worded as 88%, and 15 GiB is
    // 93.75%, worded as 94%.
    m.memory.totalBytes = 16 * GiB;
    m.memory.usedBytes = 8 * GiB;
    m.memory.swapOutsPerSecond = 50;
    // The order matters: tests reach "/" as volumes[1]. The roomy volume stands first, so a score
    // that read the first volume instead of "/" would miss the low-disk cases.
    m.volumes = {{"/Volumes/Big", "Big", 1000 * GiB, 900 * GiB}, {"/", "Macintosh HD", 500 * GiB, 30 * GiB}};
    return m;
}

// Without a health figure the report gets no battery at all, so LongUptime yields the uptime
// deduction alone. An uptime of 0 keeps that rule quiet in the battery cases.
SensorReport sensors(std::optional<std::int64_t> batteryHealth, double uptime) {
    SensorReport s;
    s.uptimeSeconds = uptime;
    if (batteryHealth) {
        SensorReport::Battery b;
        b.healthPercent = batteryHealth;
        s.battery = b;
    }
    return s;
}

// The arguments of Health::compute, with defaults that cost no points. A case changes only what it
// is about, so any deduction that appears comes from that change.
struct Inputs {
    SystemMetrics metrics = calm();
    std::int64_t hung = 0;
    std::optional<SensorReport> sensors;
    std::optional<ZombieReport> zombies;
    std::vector<LongCPUProcess> longCPU;
};

struct Case {
    // Becomes the test's suffix, so it must be unique in the table and hold only letters, digits
    // or underscores.
    const char* name;
    std::function<void(Inputs&)> change;
    // (points, English reason) of each deduction, in the result's order.
    std::vector<std::pair<std::int64_t, std::string>> deductions;
};

class HealthRules : public ::testing::TestWithParam<Case> {};

// Compares the whole list, so a missing, extra or misplaced deduction fails, then works out the
// score again from the points. That sum has no limit of its own, so a case whose points reach the
// 64-bit maximum needs a separate test, as the absurd CPU figure has.
TEST_P(HealthRules, Deductions) {
    Inputs in;
    if (GetParam().change) GetParam().change(in);
    auto h = Health::compute(in.metrics, in.hung, in.sensors, in.zombies, in.longCPU);
    std::vector<std::pair<std::int64_t, std::string>> got;
    std::int64_t sum = 0;
    for (const auto& d : h.deductions) {
        got.emplace_back(d.points, d.reason);
        sum += d.points;
        // The Hebrew text is optional in the type, but each deduction the rules produce must carry
        // one.
        EXPECT_TRUE(d.reasonHe);
    }
    EXPECT_EQ(got, GetParam().deductions);
    EXPECT_EQ(h.score, std::max<std::int64_t>(0, 100 - sum));
}

// Default-built entries will do, because the cases vary only their number: 1 costs 5 points, and 3
// cost 10.
std::vector<LongCPUProcess> longCPU(int n) { return std::vector<LongCPUProcess>(static_cast<std::size_t>(n)); }

// Cases sit on either side of a threshold: a battery at 80% and 1209600 s of uptime, exactly 14
// days, cost nothing in CalmMachine, while 79% and one second more do. The CPU points fit 50 times
// the usage above 0.6: 0.61 gives 0.5, rounded to 1, 0.605 gives 0.25, rounded to 0, and 1 gives
// 20. Two hung processes cost 10, but four cost 15 and not 20.
INSTANTIATE_TEST_SUITE_P(
    Health, HealthRules,
    ::testing::Values(
        Case{"CalmMachine", [](Inputs& in) { in.sensors = sensors(80, 1209600), in.zombies = ZombieReport{19, {}}; }, {}},
        Case{"CpuJustAboveRoundsUp", [](Inputs& in) { in.metrics.cpu.usage = 0.61; }, {{1, "CPU 61%"}}},
        Case{"CpuPointsRoundToZero", [](Inputs& in) { in.metrics.cpu.usage = 0.605; }, {}},
        Case{"CpuFull", [](Inputs& in) { in.metrics.cpu.usage = 1; }, {{20, "CPU 100%"}}},
        Case{"CpuNotFinite", [](Inputs& in) { in.metrics.cpu.usage = INFINITY; }, {}},
        Case{"LoadAboveFourPerCore", [](Inputs& in) { in.metrics.cpu.loadAverage1m = 32.5; }, {{10, "32 processes waiting"}}},
        Case{"NoCoresCountAsOne", [](Inputs& in) { in.metrics.cpu.logicalCores = 0, in.metrics.cpu.loadAverage1m = 4.5; },
             {{10, "4 processes waiting"}}},
        Case{"PressureCriticalHidesUsed",
             [](Inputs& in) { in.metrics.memory.pressure = "critical", in.metrics.memory.usedBytes = 15 * GiB; },
             {{30, "memory very short"}}},
        Case{"PressureWarning", [](Inputs& in) { in.metrics.memory.pressure = "warning"; }, {{15, "memory short"}}},
        Case{"MemoryUsed", [](Inputs& in) { in.metrics.memory.usedBytes = 14 * GiB; }, {{5, "memory 88% used"}}},
        Case{"NoTotalMemory", [](Inputs& in) { in.metrics.memory.totalBytes = 0, in.metrics.memory.usedBytes = 0; }, {}},
        Case{"SwapHeavy", [](Inputs& in) { in.metrics.memory.swapOutsPerSecond = 501; }, {{10, "memory written to disk a lot"}}},
        Case{"SwapLight", [](Inputs& in) { in.metrics.memory.swapOutsPerSecond = 500; }, {{5, "memory written to disk"}}},
        Case{"DiskBelowFive", [](Inputs& in) { in.metrics.volumes[1].freeBytes = 5 * GiB - 1; }, {{30, "disk almost full"}}},
        Case{"DiskExactlyFive", [](Inputs& in) { in.metrics.volumes[1].freeBytes = 5 * GiB; }, {{20, "disk low"}}},
        Case{"DiskBelowThirty", [](Inputs& in) { in.metrics.volumes[1].freeBytes = 30 * GiB - 1; }, {{10, "disk 29 GB free"}}},
        Case{"NoVolume", [](Inputs& in) { in.metrics.volumes.clear(); }, {{30, "disk almost full"}}},
        Case{"ThermalCritical", [](Inputs& in) { in.metrics.thermalState = "critical"; }, {{25, "overheating"}}},
        Case{"ThermalSerious", [](Inputs& in) { in.metrics.thermalState = "serious"; }, {{15, "hot, throttled"}}},
        Case{"ThermalFair", [](Inputs& in) { in.metrics.thermalState = "fair"; }, {{5, "warm"}}},
        Case{"TwoHung", [](Inputs& in) { in.hung = 2; }, {{10, "2 hung processes"}}},
        Case{"FourHungCapped", [](Inputs& in) { in.hung = 4; }, {{15, "4 hung processes"}}},
        Case{"HugeHungCountCapped", [](Inputs& in) { in.hung = std::numeric_limits<std::int64_t>::max(); },
             {{15, "9223372036854775807 hung processes"}}},
        Case{"OneLongCpu", [](Inputs& in) { in.longCPU = longCPU(1); }, {{5, "processes busy for minutes: 1"}}},
        Case{"ThreeLongCpuCapped", [](Inputs& in) { in.longCPU = longCPU(3); }, {{10, "processes busy for minutes: 3"}}},
        Case{"TwentyZombies", [](Inputs& in) { in.zombies = ZombieReport{20, {}}; }, {{5, "20 zombie processes"}}},
        Case{"WornBattery", [](Inputs& in) { in.sensors = sensors(79, 0); }, {{5, "battery health 79%"}}},
        Case{"LongUptime", [](Inputs& in) { in.sensors = sensors(std::nullopt, 1209601); }, {{3, "up 14 days, a restart helps"}}},
        Case{"NoSensorsNoBatteryOrUptime", [](Inputs& in) { in.sensors.reset(); }, {}},
        Case{"EqualPointsKeepRuleOrder",
             [](Inputs& in) {
                 // Three deductions tie at 5 points and must come out as memory, hung, battery,
                 // whatever order the inputs are set in. The 15 points for heat go in front of
                 // them.
                 in.metrics.memory.usedBytes = 15 * GiB;
                 in.sensors = sensors(50, 0);
                 in.metrics.thermalState = "serious";
                 in.hung = 1;
             },
             {{15, "hot, throttled"}, {5, "memory 94% used"}, {5, "1 hung processes"}, {5, "battery health 50%"}}},
        Case{"EverythingAtOnceFloorsAtZero",
             [](Inputs& in) {
                 // The deductions add up to 30 + 30 + 25 + 20 + 15 + 10 + 10 + 10 + 5 + 5 + 3 =
                 // 163, so the score stops at 0 instead of reaching -63. Among equals, memory
                 // comes before disk, and load before swapping and long-busy processes.
                 in.metrics.cpu.usage = 1;
                 in.metrics.cpu.loadAverage1m = 100;
                 in.metrics.memory.pressure = "critical";
                 in.metrics.memory.swapOutsPerSecond = 1000;
                 in.metrics.volumes.clear();
                 in.metrics.thermalState = "critical";
                 in.hung = 9;
                 in.longCPU = longCPU(4);
                 in.zombies = ZombieReport{50, {}};
                 in.sensors = sensors(60, 30 * 86400);
             },
             {{30, "memory very short"},
              {30, "disk almost full"},
              {25, "overheating"},
              {20, "CPU 100%"},
              {15, "9 hung processes"},
              {10, "100 processes waiting"},
              {10, "memory written to disk a lot"},
              {10, "processes busy for minutes: 4"},
              {5, "50 zombie processes"},
              {5, "battery health 60%"},
              {3, "up 30 days, a restart helps"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The cost of a usage of 1e300 doesn't fit in 64 bits, so the points must stop at the largest
// value. Adding the 25 points for heat to that must not wrap the sum round to a negative number,
// which would push the score above 0.
TEST(Health, AbsurdCpuFiguresCannotOverflowTheScore) {
    SystemMetrics m = calm();
    m.cpu.usage = 1e300;
    m.thermalState = "critical";
    auto h = Health::compute(m, 0, std::nullopt, std::nullopt, {});
    EXPECT_EQ(h.score, 0);
    ASSERT_EQ(h.deductions.size(), 2u);
    EXPECT_EQ(h.deductions[0].points, std::numeric_limits<std::int64_t>::max());
}

// The costs are 10, 10, 5 and 3 points, which fixes the indexes used below; disk and hung
// processes tie, and disk comes first.
TEST(Health, TextsInThreeLanguages) {
    Inputs in;
    in.metrics.volumes[1].freeBytes = 20 * GiB;
    in.sensors = sensors(70, 20 * 86400);
    in.hung = 2;
    auto h = Health::compute(in.metrics, in.hung, in.sensors, in.zombies, in.longCPU);
    ASSERT_EQ(h.deductions.size(), 4u);
    // A missing Hebrew text becomes an empty string, which fails the comparison instead of being
    // read while unset.
    auto texts = [&](std::size_t i) {
        const auto& d = h.deductions[i];
        return std::vector<std::string>{d.reason, d.reasonRu, d.reasonHe.value_or("")};
    };
    EXPECT_EQ(texts(0), (std::vector<std::string>{"disk 20 GB free", "на диске 20 ГБ", "בדיסק נותרו 20 ג״ב"}));
    EXPECT_EQ(texts(1), (std::vector<std::string>{"2 hung processes", "зависших процессов: 2", "תהליכים תקועים: 2"}));
    EXPECT_EQ(texts(2), (std::vector<std::string>{"battery health 70%", "батарея изношена: 70%", "הסוללה שחוקה: 70%"}));
    EXPECT_EQ(texts(3), (std::vector<std::string>{"up 20 days, a restart helps", "без перезагрузки 20 дн.",
                                                  "ללא הפעלה מחדש 20 ימים"}));
}

// An absent Hebrew text leaves its key out rather than writing null, and decoding the shorter text
// gives back an equal value.
TEST(Health, JsonLeavesAbsentHebrewOut) {
    Health h{90, {{10, "warm", "тёплый", std::nullopt}}};
    EXPECT_EQ(*support::json::encodeValue(h), R"({"deductions":[{"points":10,"reason":"warm","reasonRu":"тёплый"}],"score":90})");
    EXPECT_EQ(support::json::decode<Health>(*support::json::encodeValue(h)), h);
}

}  // namespace
}  // namespace healthtest
