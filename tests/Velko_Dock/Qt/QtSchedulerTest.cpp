// The Qt scheduler runs posted work in order on the main thread, and timers until they are cancelled.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <thread>

#include "Velko_Dock/Qt/QtScheduler.hpp"

namespace {

// Returns a last check of the condition, not whether time ran out, so a condition that never holds
// gives false after 20 seconds instead of hanging the test.
template <class Condition>
bool processUntil(Condition done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(QtSchedulerTest, PostedWorkRunsOnTheMainThreadInOrder) {
    velko::QtScheduler s;
    std::vector<int> order;
    std::vector<bool> main;
    auto note = [&](int i) {
        // i is captured by value because the returned callable outlives this call; order, main and
        // s live as long as the test.
        return [&, i] {
            order.push_back(i);
            main.push_back(s.isMainThread());
        };
    };
    // Joining before the next post fixes the expected order: 0 to 4 are queued before 5.
    std::thread([&] {
        EXPECT_FALSE(s.isMainThread());
        for (int i = 0; i < 5; ++i) s.post(note(i));
    }).join();
    s.post(note(5));
    // Posting only queues, even from the main thread: nothing runs until events are processed.
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(processUntil([&] { return order.size() == 6; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(main, std::vector<bool>(6, true));
}

TEST(QtSchedulerTest, TimersRunUntilCancelled) {
    velko::QtScheduler s;
    bool cancelledRan = false, ran = false;
    auto cancelled = s.runAfter(0, [&] { cancelledRan = true; });
    s.cancel(cancelled);
    s.runAfter(0, [&] { ran = true; });

    int ticks = 0;
    // Declared before the call so that the callback can capture it by reference and read the id
    // assigned once repeatEvery returns.
    support::TaskId repeating;
    repeating = s.repeatEvery(0.001, [&] {
        if (++ticks == 3) s.cancel(repeating);
    });
    ASSERT_TRUE(processUntil([&] { return ran && ticks >= 3; }));
    // Cancelled from its own run: no further runs, and nothing left scheduled.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(cancelledRan);
    EXPECT_EQ(s.scheduledCount(), 0u);

    // Scheduling and cancelling from another thread.
    bool fromThread = false, cancelledFromThread = false;
    std::thread([&] {
        s.runAfter(0, [&] { fromThread = true; });
        auto id = s.runAfter(0, [&] { cancelledFromThread = true; });
        s.cancel(id);
    }).join();
    ASSERT_TRUE(processUntil([&] { return fromThread; }));
    // The extra rounds give a timer that survived its cancelling a chance to fire.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(cancelledFromThread);
}

}  // namespace
