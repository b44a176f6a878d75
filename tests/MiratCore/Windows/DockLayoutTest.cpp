/*
 * Pins down the rules for panels beside a dock: closeness to an edge, the panel's origin,
 * numbering of items and the text form of edges. The tests share no state. Two coordinate systems
 * meet here: nearDock measures y downward from the top of the screen, while panelOrigin works with
 * y growing upward, so points from one do not fit the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MiratCore/Windows/DockLayout.hpp"

using mirat::DockLayout::Edge;
using support::Point;
using support::Rect;
namespace dock = mirat::DockLayout;

TEST(DockLayout, NearDockTestsOnlyTheAxisAcrossTheEdge) {
    const Rect screen(0, 0, 1440, 900);
    // The limit is inclusive: 900 - 130 = 770 is still near and 769 is not. The wild x of -5000
    // shows that the other axis is ignored.
    EXPECT_TRUE(dock::nearDock(Edge::bottom, {-5000, 770}, screen, 130));
    EXPECT_FALSE(dock::nearDock(Edge::bottom, {700, 769}, screen, 130));
    EXPECT_TRUE(dock::nearDock(Edge::left, {130, -5000}, screen, 130));
    EXPECT_FALSE(dock::nearDock(Edge::left, {131, 450}, screen, 130));
    EXPECT_TRUE(dock::nearDock(Edge::right, {1310, 450}, screen, 130));
    EXPECT_FALSE(dock::nearDock(Edge::right, {1309, 450}, screen, 130));
}

TEST(DockLayout, PanelOriginOnEachEdgeIsClampedIntoTheVisibleFrame) {
    const Rect visible(0, 70, 1440, 805);
    struct Case {
        Edge edge;
        Rect item;
        support::Size panel;
        Point expected;
    };
    // The panel is centred on the item, then clamped with the gap of 6. For the first case 730 -
    // 210 = 520; for the second 1430 - 210 = 1220 is cut to 1440 - 420 - 6 = 1014.
    const std::vector<Case> cases{
        {Edge::bottom, Rect(700, 4, 60, 60), {420, 300}, {520, 70}},
        {Edge::bottom, Rect(1400, 4, 60, 60), {420, 300}, {1014, 70}},
        {Edge::bottom, Rect(0, 4, 60, 60), {420, 300}, {6, 70}},
        {Edge::left, Rect(4, 400, 60, 60), {420, 300}, {70, 280}},
        {Edge::left, Rect(4, 860, 60, 60), {420, 300}, {70, 569}},
        {Edge::right, Rect(1376, 400, 60, 60), {420, 300}, {950, 280}},
        {Edge::right, Rect(1376, 80, 60, 60), {420, 300}, {950, 70}},
        // Larger than the room: the upper bounds win, even left of and below the visible frame.
        {Edge::bottom, Rect(700, 4, 60, 60), {2000, 1000}, {-566, -131}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dock::panelOrigin(c.edge, c.panel, c.item, visible, 6), c.expected)
            << dock::rawValue(c.edge) << " " << c.item.origin.x << "," << c.item.origin.y;
    }
}

TEST(DockLayout, NumberedTakesTheFirstNineMatchesAndAsksEveryItem) {
    std::vector<int> items;
    for (int i = 0; i < 24; ++i) items.push_back(i);
    int asked = 0;
    auto pairs = dock::numbered(items, [&](int v) {
        ++asked;
        return v % 2 == 0;  // twelve matches, odd items between them
    });
    // The ninth match is item 16, yet the predicate also runs for the seven items after it.
    EXPECT_EQ(asked, 24);
    ASSERT_EQ(pairs.size(), 9u);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i].number, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(pairs[i].item, static_cast<int>(2 * i));
    }
    EXPECT_EQ(dock::numbered(items, [](int v) { return v == 5; }).size(), 1u);
    EXPECT_TRUE(dock::numbered(items, [](int) { return false; }).empty());
}

TEST(DockLayout, EdgeRawValues) {
    for (Edge e : {Edge::bottom, Edge::left, Edge::right}) EXPECT_EQ(dock::edgeFromRawValue(dock::rawValue(e)), e);
    EXPECT_EQ(dock::rawValue(Edge::left), "left");
    // Reading is case-sensitive, and unknown text gives no edge instead of a default.
    EXPECT_EQ(dock::edgeFromRawValue("Bottom"), std::nullopt);
}
