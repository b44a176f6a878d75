#include <gtest/gtest.h>

#include "MiratCore/Simulators/JobActivity.hpp"

using namespace mirat;

namespace {

JobActivitySample at(double uptime, double cpuSeconds = 0, std::uint64_t disk = 0,
                     std::optional<std::uint64_t> output = std::nullopt, bool stopped = false) {
    return {uptime, static_cast<std::uint64_t>(cpuSeconds * 1e9), disk, output, stopped};
}

}  // namespace

TEST(JobActivityTest, QuietStepsAddUpAndProgressResetsSilence) {
    JobActivity a;
    a.update(at(100, 1.0, 1000));
    EXPECT_EQ(a.silent, 0);
    EXPECT_EQ(a.running, 0);
    ASSERT_TRUE(a.last);

    // 0.05 s CPU and exactly 4096 B/s of disk over 10 s: still silent.
    a.update(at(110, 1.05, 1000 + 40960));
    EXPECT_DOUBLE_EQ(a.silent, 10);
    EXPECT_DOUBLE_EQ(a.running, 10);
    // 0.2 s of CPU is progress.
    a.update(at(120, 1.25, 1000 + 40960));
    EXPECT_DOUBLE_EQ(a.silent, 0);
    EXPECT_DOUBLE_EQ(a.running, 20);
    // One byte over the disk limit is progress too.
    a.update(at(130, 1.25, 1000 + 40960));
    a.update(at(140, 1.25, 1000 + 2 * 40960 + 1));
    EXPECT_DOUBLE_EQ(a.silent, 0);
    // A gap of 600 s (a sleep) counts as 120.
    a.update(at(740, 1.25, 1000 + 2 * 40960 + 1));
    EXPECT_DOUBLE_EQ(a.silent, 120);
    EXPECT_DOUBLE_EQ(a.running, 160);
    // A CPU total that shrank (a process ended) is not silence.
    a.update(at(750, 1.0, 1000 + 2 * 40960 + 1));
    EXPECT_DOUBLE_EQ(a.silent, 0);
    // Time that went back only moves the reference.
    a.update(at(700, 1.0));
    EXPECT_DOUBLE_EQ(a.running, 170);
    EXPECT_EQ(a.last->uptime, 700);
}

TEST(JobActivityTest, HeldStepsCountForNothing) {
    JobActivity a;
    a.update(at(0));
    a.update(at(10));
    ASSERT_DOUBLE_EQ(a.silent, 10);
    a.update(at(20, 0, 0, std::nullopt, true));    // held
    a.update(at(30));                              // began while held
    a.update(at(800, 0, 0, std::nullopt, true));   // a long held gap is not capped into running time
    a.update(at(810));
    EXPECT_DOUBLE_EQ(a.silent, 10);
    EXPECT_DOUBLE_EQ(a.running, 10);
    a.update(at(820));
    EXPECT_DOUBLE_EQ(a.silent, 20);
    EXPECT_DOUBLE_EQ(a.running, 20);
}

TEST(JobActivityTest, OutputSizeAbsentCountsAsZero) {
    struct Case {
        std::optional<std::uint64_t> before, after;
        bool silent;
    };
    const Case cases[] = {{std::nullopt, 0, true}, {100, std::nullopt, false}, {100, 100, true}, {100, 101, false}};
    for (const auto& c : cases) {
        JobActivity a;
        a.update(at(0, 0, 0, c.before));
        a.update(at(10, 0, 0, c.after));
        EXPECT_DOUBLE_EQ(a.silent, c.silent ? 10 : 0);
        EXPECT_DOUBLE_EQ(a.running, 10);
    }
}
