/*
 * Checks how jobLoad turns raw metrics and an assessment into rounded figures. Usage fractions
 * become whole percents, the core list is split into two clusters that are averaged separately,
 * and swap bytes become whole MB. Simulators are counted from a ledger, and the overload that
 * takes a snapshot must give the same figures as the one that takes its parts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MiratCore/Queue/JobLoad.hpp"

using namespace mirat;

namespace {

// The first efficiencyCores entries of the list are the efficiency cores and the rest are
// performance cores; nullopt means there are no readings per core.
SystemMetrics metrics(double usage, std::int64_t efficiencyCores, std::optional<std::vector<double>> cores) {
    SystemMetrics m;
    m.cpu.usage = usage;
    m.cpu.efficiencyCores = efficiencyCores;
    m.cpu.cores = std::move(cores);
    return m;
}

TEST(JobLoad, CpuAndCoreClusters) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    constexpr auto none = std::nullopt;
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        SystemMetrics m;
        std::int64_t cpu;
        std::optional<std::int64_t> performance, efficiency;
    };
    // In the two-cluster row (0.2 + 0.4) / 2 gives 30 and (0.9 + 1.0) / 2 gives 95. A reading that
    // is not finite counts as 0, while a finite one whose percent leaves the integer range stops
    // at the end of that range.
    const Case cases[] = {
        {"half rounds away from zero", metrics(0.125, 0, none), 13, none, none},
        {"below half rounds down", metrics(0.124, 0, none), 12, none, none},
        {"two clusters", metrics(0.5, 2, std::vector{0.2, 0.4, 0.9, 1.0}), 50, 95, 30},
        {"no efficiency cores: every core is a performance core",
         metrics(0.5, 0, std::vector{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}), 50, 45, none},
        {"only efficiency cores", metrics(0.5, 4, std::vector{0.1, 0.2, 0.3, 0.4}), 50, none, 25},
        {"list shorter than the efficiency cores", metrics(0.5, 4, std::vector{0.1, 0.2}), 50, none, none},
        {"negative efficiency cores", metrics(0.5, -1, std::vector{0.1, 0.2}), 50, none, none},
        {"empty list", metrics(0.5, 0, std::vector<double>{}), 50, none, none},
        {"usage not finite", metrics(nan, 1, std::vector{inf, 0.5}), 0, 50, 0},
        {"product beyond the integer range", metrics(1e300, 1, std::vector{1e308, 1e308, 1e308}), big, big, big},
        {"negative overflow", metrics(-1e300, 0, none), std::numeric_limits<std::int64_t>::min(), none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto load = jobLoad(c.m, Assessment{}, std::nullopt);
        EXPECT_EQ(load.cpu, c.cpu);
        EXPECT_EQ(load.performance, c.performance);
        EXPECT_EQ(load.efficiency, c.efficiency);
    }
}

TEST(JobLoad, LevelMemoryAndSimulators) {
    auto m = metrics(0, 0, std::nullopt);
    m.memory.pressure = "warning";
    // This is 1.5 MiB and gives 1: swap is cut down to whole MB, not rounded as the percents are.
    m.memory.swapUsedBytes = 1572864;
    Assessment a;
    a.level = LoadLevel::overloaded;

    auto load = jobLoad(m, a, std::nullopt);
    EXPECT_EQ(load.level, "overloaded");
    EXPECT_EQ(load.pressure, "warning");
    EXPECT_EQ(load.swapMB, 1);
    // Without a ledger both simulator counts are 0, not absent.
    EXPECT_EQ(load.simulators, 0);
    EXPECT_EQ(load.outsideSimulators, 0);

    SimLedger ledger;
    const Date t{1'800'000'000};
    // All three devices count as simulators, and only B, whose seventh value is true, counts as an
    // outside one.
    ledger.devices["A"] = {"A", "iPhone", true, 1, t, t, false, 0, std::nullopt};
    ledger.devices["B"] = {"B", "iPhone", true, 1, t, t, true, 0, std::nullopt};
    ledger.devices["C"] = {"C", "iPad", false, std::nullopt, t, t, false, 0, std::nullopt};
    MiratSnapshot snapshot;
    snapshot.metrics = m;
    snapshot.assessment = a;
    load = jobLoad(snapshot, ledger);
    EXPECT_EQ(load.level, "overloaded");
    EXPECT_EQ(load.swapMB, 1);
    EXPECT_EQ(load.simulators, 3);
    EXPECT_EQ(load.outsideSimulators, 1);
}

}  // namespace
