// The slot smoother: rises held to the minute's lower median, drops passed at once.
#include <gtest/gtest.h>

#include <vector>

#include "MiratCore/Advice/SlotSmoother.hpp"

namespace {

using mirat::SlotSmoother;

struct Feed {
    double at;
    std::int64_t slots;
    std::int64_t expected;
};

void run(const std::vector<Feed>& feeds) {
    SlotSmoother s;
    for (const auto& f : feeds) EXPECT_EQ(s.add(f.slots, f.at), f.expected) << "at " << f.at << " slots " << f.slots;
}

TEST(SlotSmoother, FirstCallPassesThrough) { run({{1000, 7, 7}}); }

TEST(SlotSmoother, RiseHeldToMedianDropPassedAtOnce) {
    std::vector<Feed> feeds;
    for (int t = 0; t <= 60; t += 5) feeds.push_back({static_cast<double>(t), 4, 4});
    feeds.push_back({65, 8, 4});
    feeds.push_back({70, 1, 1});
    run(feeds);
}

TEST(SlotSmoother, LowerMedianOfTheWindow) {
    // 3, 1, 2, 5 over 40 s and a new 4: sorted 1 2 3 4 5, index 2.
    run({{0, 3, 3}, {10, 1, 1}, {20, 2, 2}, {40, 5, 2}, {40, 4, 3}});
    // 1, 2, 3 over 30 s and a new 4: sorted 1 2 3 4, index 1 (the lower middle).
    run({{0, 1, 1}, {15, 2, 2}, {30, 3, 2}, {30, 4, 2}});
    // Younger than 30 s: the count itself, even above everything before.
    run({{0, 1, 1}, {29.9, 9, 9}});
}

TEST(SlotSmoother, WindowEdges) {
    SlotSmoother s;
    s.add(1, 0);
    s.add(9, 10);
    // A reading exactly 60 s old stays: 1, 9, 9 → median 9.
    EXPECT_EQ(s.add(9, 60), 9);
    EXPECT_EQ(s.readings.size(), 3u);
    // Just over 60 s: the first is dropped.
    EXPECT_EQ(s.add(2, 60.5), 2);
    EXPECT_EQ(s.readings.front().at, 10);

    // After a pause of more than a minute only the new reading remains, passed through.
    EXPECT_EQ(s.add(6, 200), 6);
    EXPECT_EQ(s.readings, (std::vector<SlotSmoother::Reading>{{200, 6}}));

    // A clock that went back keeps the later readings.
    EXPECT_EQ(s.add(3, 100), 3);
    EXPECT_EQ(s.readings.size(), 2u);
}

}  // namespace
