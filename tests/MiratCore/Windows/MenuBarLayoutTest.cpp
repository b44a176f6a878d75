/*
 * Checks how menu bar icons are identified, sorted into sections by position, moved between
 * sections and judged after a change of width. Icons are matched across snapshots by key, so the
 * key rules in the first test underlie the fit results, and changes works on maps from such keys
 * to sections. The helpers build icons with fixed defaults, which leaves only the field under test
 * to vary.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "MiratCore/Windows/MenuBarLayout.hpp"

using namespace mirat::MenuBarLayout;
using support::Rect;

namespace {

// The third field is fixed at 100, so it can never be the reason two icons in these tests differ.
Icon icon(std::string app, std::optional<std::string> bundleID, std::int64_t ordinal, Rect frame = Rect(0, 0, 20, 22),
          std::string title = "") {
    return Icon{std::move(app), std::move(bundleID), 100, std::move(title), frame, ordinal};
}

// An icon whose middle lies at `middle`.
Rect around(double middle) { return Rect(middle - 10, 0, 20, 22); }

}  // namespace

TEST(MenuBarLayoutIcon, KeyLabelEqualityAndHash) {
    // The key takes the bundle identifier when there is one and falls back to the app name,
    // followed by the ordinal.
    EXPECT_EQ(icon("Bartender", "com.example.bar", 1).key(), "com.example.bar#1");
    EXPECT_EQ(icon("Clock", std::nullopt, 0).key(), "Clock#0");
    // The title joins the label only when it is neither empty nor a repeat of the app name.
    EXPECT_EQ(icon("Wi-Fi", std::nullopt, 0, {}, "Сеть").label(), "Wi-Fi — Сеть");
    EXPECT_EQ(icon("Clock", std::nullopt, 0, {}, "Clock").label(), "Clock");
    EXPECT_EQ(icon("Clock", std::nullopt, 0, {}, "").label(), "Clock");

    // A frame with a negative width is the same rectangle as its standardized form; zero of either sign
    // is one value.
    const Icon a = icon("A", "b", 0, Rect(100, 0, 20, 22));
    const Icon b = icon("A", "b", 0, Rect(120, 0, -20, 22));
    const Icon c = icon("A", "b", 0, Rect(-0.0, 0, 20, 22));
    const Icon d = icon("A", "b", 0, Rect(0, 0, 20, 22));
    EXPECT_EQ(a, b);
    // Equal icons must hash alike, or the unordered_set below could hold both of them.
    EXPECT_EQ(std::hash<Icon>()(a), std::hash<Icon>()(b));
    EXPECT_EQ(c, d);
    EXPECT_EQ(std::hash<Icon>()(c), std::hash<Icon>()(d));
    // An absent bundle identifier is not the same as an empty one.
    EXPECT_NE(icon("A", std::nullopt, 0), icon("A", "", 0));
    EXPECT_NE(icon("A", "b", 0), icon("A", "b", 1));
    // a equals b and c equals d, and the icon without a bundle identifier stands alone, so five
    // entries collapse to three.
    std::unordered_set<Icon> set{a, b, c, d, icon("A", std::nullopt, 0)};
    EXPECT_EQ(set.size(), 3u);
}

TEST(MenuBarLayoutSection, EdgesSplitTheBar) {
    struct Case {
        double middle;
        std::optional<double> hidden, alwaysHidden;
        Section expected;
    };
    // Both comparisons are strict, so a middle exactly on an edge falls to the section on its
    // right: 500 is shown and 300 is hidden. Without a hidden edge there is no hidden section, and
    // 400 goes straight to shown.
    for (const Case& c : std::vector<Case>{{250, 500, 300, Section::alwaysHidden},
                                           {400, 500, 300, Section::hidden},
                                           {500, 500, 300, Section::shown},
                                           {600, 500, 300, Section::shown},
                                           {300, 500, 300, Section::hidden},
                                           {10, std::nullopt, std::nullopt, Section::shown},
                                           {400, std::nullopt, 300, Section::shown},
                                           {250, std::nullopt, 300, Section::alwaysHidden}})
        EXPECT_EQ(section(around(c.middle), c.hidden, c.alwaysHidden), c.expected) << c.middle;
}

TEST(MenuBarLayoutMoves, MoveTargetAndChanges) {
    const Rect a(100, 0, 20, 22), b(300, 0, 20, 22), c(50, 0, 20, 22);
    // Targets lie 2 points beside a reference frame: 100 + 20 + 2 = 122 to the right of a, 300 - 2
    // = 298 to the left of b and 50 - 2 = 48 to the left of c. Without c there is nowhere to move
    // to, so the result is empty.
    EXPECT_EQ(moveTarget(Section::shown, a, b, c), 122);
    EXPECT_EQ(moveTarget(Section::hidden, a, b, c), 298);
    EXPECT_EQ(moveTarget(Section::alwaysHidden, a, b, c), 48);
    EXPECT_EQ(moveTarget(Section::alwaysHidden, a, b, std::nullopt), std::nullopt);

    const std::map<std::string, Section> m{{"a#0", Section::shown}, {"b#0", Section::hidden}};
    const std::map<std::string, Section> w{{"b#0", Section::shown}, {"a#0", Section::shown}, {"c#0", Section::hidden}};
    // Only keys present in the first map with a different section are reported: a#0 already
    // matches, and c#0 is wanted but does not exist in m.
    EXPECT_EQ(changes(m, w), (std::vector<Change>{{"b#0", Section::shown}}));
    const std::map<std::string, Section> m2{{"z#0", Section::shown}, {"B#0", Section::shown}, {"a#0", Section::shown}};
    const std::map<std::string, Section> w2{{"z#0", Section::hidden}, {"B#0", Section::alwaysHidden}, {"a#0", Section::hidden}};
    // The result is ordered by key in byte order, which puts the capital B before a.
    EXPECT_EQ(changes(m2, w2), (std::vector<Change>{
                                   {"B#0", Section::alwaysHidden}, {"a#0", Section::hidden}, {"z#0", Section::hidden}}));
    EXPECT_TRUE(changes({}, w).empty());
}

TEST(MenuBarLayoutFit, NarrowerWiderDone) {
    const std::vector<Icon> before{icon("A", std::nullopt, 0, Rect(100, 0, 20, 22)),
                                   icon("B", std::nullopt, 0, Rect(200, 0, 20, 22)),
                                   icon("B", std::nullopt, 0, Rect(900, 0, 20, 22))};  // same key: first wins
    // Moves the two icons towards each other by the same distance, so a dx of 1.5 leaves both
    // shifts below the 2 points that count as movement.
    auto moved = [&](double dx) {
        return std::vector<Icon>{icon("A", std::nullopt, 0, Rect(100 + dx, 0, 20, 22)),
                                 icon("B", std::nullopt, 0, Rect(200 - dx, 0, 20, 22))};
    };
    // If the later B at 900 replaced the first one, its shift would be about 700 points and the
    // answer would no longer be narrower.
    EXPECT_EQ(fit(before, moved(1.5), 0), Fit::narrower);
    EXPECT_EQ(fit(before, moved(2), 0), Fit::done);
    // Icon A ends at 120: within limit + 1 for a limit of 119, not for 118.
    EXPECT_EQ(fit(before, moved(2), 119), Fit::wider);
    EXPECT_EQ(fit(before, moved(2), 118), Fit::done);
    // An icon that was not there before means the bar changed.
    EXPECT_EQ(fit(before, {icon("C", std::nullopt, 0, Rect(100, 0, 20, 22))}, 0), Fit::done);
    // An empty second snapshot is not taken as "nothing moved"; the limit alone decides, using the
    // frames in before.
    EXPECT_EQ(fit(before, {}, 1000), Fit::wider);
    EXPECT_EQ(fit(before, {}, 0), Fit::done);
    EXPECT_EQ(fit({}, moved(0), 1000), Fit::done);
}

TEST(MenuBarLayoutNumbers, MaxOrZeroAndOffsetAtLeast) {
    // A missing first value counts as 0, but a present one does not bring in a floor of zero: -7
    // and -5 give -5.
    EXPECT_EQ(maxOrZero(std::nullopt, -5), 0);
    EXPECT_EQ(maxOrZero(std::nullopt, 5), 5);
    EXPECT_EQ(maxOrZero(7, 5), 7);
    EXPECT_EQ(maxOrZero(-7, -5), -5);
    // The result is first - second + third, raised to the last argument if smaller: 10 - 4 + 3 =
    // 9, while 10 - 40 + 3 = -27 becomes 5 or stays -27 depending on that floor.
    EXPECT_EQ(offsetAtLeast(10, 4, 3, 0), 9);
    EXPECT_EQ(offsetAtLeast(10, 40, 3, 5), 5);
    EXPECT_EQ(offsetAtLeast(10, 40, 3, -100), -27);
}
