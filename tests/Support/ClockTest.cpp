// The manual scheduler that stands for the event loop in tests: work runs only when the test lets
// time pass, in due order, with the clock reading each timer's due time.
#include <gtest/gtest.h>

#include <thread>

#include "Support/Clock.hpp"

namespace {

using support::ManualScheduler;

TEST(ManualSchedulerTest, TimersRunInDueOrderWithTheClockAtTheirDueTime) {
    ManualScheduler s{support::Date{0}};
    const support::Date start = s.clock().now();
    std::vector<std::pair<std::string, double>> ran;
    auto note = [&](std::string what) { return [&, what] { ran.emplace_back(what, s.clock().now() - start); }; };

    s.runAfter(0.35, note("late"));
    s.runAfter(0.08, note("early"));
    s.runAfter(0.08, note("early, scheduled second"));
    s.post(note("posted"));
    s.advance(0.1);
    EXPECT_EQ(ran, (std::vector<std::pair<std::string, double>>{
                       {"posted", 0}, {"early", 0.08}, {"early, scheduled second", 0.08}}));
    EXPECT_DOUBLE_EQ(s.clock().now() - start, 0.1);
    s.advance(1);
    EXPECT_EQ(ran.back().first, "late");
    EXPECT_DOUBLE_EQ(ran.back().second, 0.35);
    EXPECT_EQ(s.scheduledCount(), 0u);
}

TEST(ManualSchedulerTest, RepeatingTimersRunEveryIntervalUntilCancelled) {
    ManualScheduler s{support::Date{0}};
    int ticks = 0;
    support::TaskId id;
    id = s.repeatEvery(0.12, [&] {
        if (++ticks == 3) s.cancel(id);  // a timer may stop itself
    });
    s.advance(0.119);
    EXPECT_EQ(ticks, 0);
    s.advance(0.001);
    EXPECT_EQ(ticks, 1);
    s.advance(10);
    EXPECT_EQ(ticks, 3);

    int other = 0;
    auto poll = s.repeatEvery(0.03, [&] { ++other; });
    s.advance(0.1);
    EXPECT_EQ(other, 3);
    s.cancel(poll);
    s.cancel(poll);              // twice is harmless
    s.cancel(support::TaskId{});  // so is nothing
    s.advance(1);
    EXPECT_EQ(other, 3);
}

TEST(ManualSchedulerTest, WorkScheduledByWorkAndPostedFromOtherThreads) {
    ManualScheduler s{support::Date{0}};
    std::vector<int> order;
    s.runAfter(0.5, [&] {
        order.push_back(1);
        s.runAfter(0, [&] { order.push_back(2); });  // due at once: runs within the same advance
        s.post([&] { order.push_back(3); });
    });
    std::thread([&] {
        EXPECT_FALSE(s.isMainThread());
        s.post([&] { order.push_back(0); });
    }).join();
    EXPECT_TRUE(s.isMainThread());
    s.advance(0.5);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(s.runPending(), 0u);

    auto cancelled = s.runAfter(0.1, [&] { order.push_back(99); });
    s.cancel(cancelled);
    s.advance(1);
    EXPECT_EQ(order.size(), 4u);
}

}  // namespace
