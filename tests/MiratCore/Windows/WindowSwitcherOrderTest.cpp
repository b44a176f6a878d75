/*
 * Fixes the index arithmetic of a window switcher: the entry selected first, stepping with
 * wrap-around, and the number of grid columns. Empty lists and extreme 64-bit values must give
 * usable results as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "MiratCore/Windows/WindowSwitcherOrder.hpp"

namespace order = mirat::WindowSwitcherOrder;

TEST(WindowSwitcherOrder, StartIndex) {
    // Forward selection begins at the second entry and backward selection at the last; an empty
    // list yields 0.
    EXPECT_EQ(order::startIndex(0, false), 0);
    EXPECT_EQ(order::startIndex(1, true), 0);
    EXPECT_EQ(order::startIndex(2, false), 1);
    EXPECT_EQ(order::startIndex(5, false), 1);
    EXPECT_EQ(order::startIndex(5, true), 4);
}

TEST(WindowSwitcherOrder, StepWrapsBothWays) {
    struct Case {
        std::int64_t index, delta, count, expected;
    };
    // The result is index + delta reduced to 0..count-1, so 1 - 13 = -12 becomes 3 for a count of
    // 5. A count of zero or less gives 0. In the last row a plain 6 + max would overflow, so delta
    // has to be reduced before adding.
    for (const Case& c : std::vector<Case>{{0, -1, 5, 4},
                                           {4, 1, 5, 0},
                                           {2, -7, 5, 0},
                                           {1, -13, 5, 3},
                                           {1, 13, 5, 4},
                                           {3, 0, 5, 3},
                                           {3, 1, 0, 0},
                                           {3, 1, -2, 0},
                                           {0, std::numeric_limits<std::int64_t>::min(), 7, 6},
                                           {6, std::numeric_limits<std::int64_t>::max(), 7, 6}})
        EXPECT_EQ(order::step(c.index, c.delta, c.count), c.expected)
            << c.index << " " << c.delta << " " << c.count;
}

TEST(WindowSwitcherOrder, ColumnsGrowWithCountUpToTheMaximum) {
    // The values fit the rounded-up square root of twice the count: 9 gives about 4.24, hence 5.
    // They are then capped by count and maximum, with at least 1.
    const std::vector<std::pair<std::int64_t, std::int64_t>> withSix{
        {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {8, 4}, {9, 5}, {12, 5}, {13, 6}, {100, 6}};
    for (const auto& [count, cols] : withSix) EXPECT_EQ(order::columns(count, 6), cols) << count;
    EXPECT_EQ(order::columns(10, 1), 1);
    EXPECT_EQ(order::columns(2, 100), 2);  // never more than the count
    EXPECT_EQ(order::columns(std::numeric_limits<std::int64_t>::max(), 6), 6);
}
