/*
 * Checks that JobClock gives the time since its start minus the time held, with 0 for a negative
 * or NaN result, also while another thread adds held time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "MiratCore/Queue/JobClock.hpp"

using namespace mirat;

TEST(JobClockTest, ActiveTimeLeavesHeldTimeOut) {
    JobClock c(100);
    c.hold(30);
    // 150 - 100 - 30 = 20; at 120 the result would be -10 and becomes 0.
    EXPECT_DOUBLE_EQ(c.active(150), 20);
    EXPECT_DOUBLE_EQ(c.active(120), 0);
    EXPECT_DOUBLE_EQ(c.active(NAN), 0);

    // One thread adds held time while another reads.
    JobClock shared(0);
    std::thread holder([&] {
        for (int i = 0; i < 1000; ++i) shared.hold(1);
    });
    // At most 1000 s are ever held, so no reading may fall below 5000 - 1000.
    for (int i = 0; i < 1000; ++i) EXPECT_GE(shared.active(5000), 4000);
    holder.join();
    EXPECT_DOUBLE_EQ(shared.active(5000), 4000);
}
