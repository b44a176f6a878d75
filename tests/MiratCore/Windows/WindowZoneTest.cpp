/*
 * Checks how a named window zone turns into a frame, how a pointer position selects a zone and how
 * zones are written as text and JSON. Frames use y growing downward, so the top zones start at the
 * visible frame's own y. Positions and sizes are rounded to whole points separately, which is why
 * neighbouring zones may overlap or leave a gap of a point. The zones' order, names and JSON
 * strings are tied together in the last test.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "MiratCore/Windows/WindowZone.hpp"
#include "Support/Json.hpp"

using mirat::WindowZone;
using support::Point;
using support::Rect;
using support::Size;

namespace {

struct FrameCase {
    WindowZone zone;
    Rect expected;
};

// Computes each zone's frame from the same visible area and window size, and attaches the zone's
// name to a failure, since the loop would otherwise hide which case broke.
void expectFrames(const Rect& visible, Size window, const std::vector<FrameCase>& cases) {
    for (const auto& c : cases) {
        const Rect r = c.zone.frame(visible, window);
        // Exact fields, not standardized equality: the values must come out as written.
        EXPECT_EQ(r.origin, c.expected.origin) << c.zone.rawValue();
        EXPECT_EQ(r.size, c.expected.size) << c.zone.rawValue();
    }
}

}  // namespace

TEST(WindowZoneFrame, OrdinaryScreen) {
    // Half of 875 is 437.5, which rounds to 438, and the lower half starts at 25 + 437.5 = 462.5,
    // rounded to 463. almostMaximize leaves 5% on each side: 72 across, and 25 + 43.75 = 68.75, so
    // 69, down. Only center uses the window size: 25 + (875 - 600) / 2 = 162.5 gives 163.
    expectFrames(Rect(0, 25, 1440, 875), {800, 600},
                 {
                     {WindowZone::leftHalf, {0, 25, 720, 875}},
                     {WindowZone::rightHalf, {720, 25, 720, 875}},
                     {WindowZone::topHalf, {0, 25, 1440, 438}},
                     {WindowZone::bottomHalf, {0, 463, 1440, 438}},
                     {WindowZone::topLeft, {0, 25, 720, 438}},
                     {WindowZone::topRight, {720, 25, 720, 438}},
                     {WindowZone::bottomLeft, {0, 463, 720, 438}},
                     {WindowZone::bottomRight, {720, 463, 720, 438}},
                     {WindowZone::leftThird, {0, 25, 480, 875}},
                     {WindowZone::centerThird, {480, 25, 480, 875}},
                     {WindowZone::rightThird, {960, 25, 480, 875}},
                     {WindowZone::leftTwoThirds, {0, 25, 960, 875}},
                     {WindowZone::rightTwoThirds, {480, 25, 960, 875}},
                     {WindowZone::maximize, {0, 25, 1440, 875}},
                     {WindowZone::almostMaximize, {72, 69, 1296, 788}},
                     {WindowZone::center, {320, 163, 800, 600}},
                 });
}

TEST(WindowZoneFrame, NegativeOriginAndOddSizeRoundHalvesAwayFromZero) {
    // The right half starts at -1001 + 500.5 = -500.5, which goes to -501 and not -500. With
    // widths of 501 the left half ends at -500, so the two share one point. The last third starts
    // at -333.67, rounded to -334.
    expectFrames(Rect(-1001, 0, 1001, 701), {1200, 500},
                 {
                     {WindowZone::leftHalf, {-1001, 0, 501, 701}},
                     {WindowZone::rightHalf, {-501, 0, 501, 701}},
                     {WindowZone::topHalf, {-1001, 0, 1001, 351}},
                     {WindowZone::bottomHalf, {-1001, 351, 1001, 351}},
                     {WindowZone::topRight, {-501, 0, 501, 351}},
                     {WindowZone::bottomRight, {-501, 351, 501, 351}},
                     {WindowZone::leftThird, {-1001, 0, 334, 701}},
                     {WindowZone::centerThird, {-667, 0, 334, 701}},
                     {WindowZone::rightThird, {-334, 0, 334, 701}},
                     {WindowZone::leftTwoThirds, {-1001, 0, 667, 701}},
                     {WindowZone::rightTwoThirds, {-667, 0, 667, 701}},
                     {WindowZone::almostMaximize, {-951, 35, 901, 631}},
                     // Wider than the screen: fills that axis; shorter: keeps its height, centred.
                     {WindowZone::center, {-1001, 101, 1001, 500}},
                 });
    // Odd width: both halves round up and overlap by one point; thirds of 1000 round on their own.
    expectFrames(Rect(0, 0, 1001, 700), {0, 0},
                 {{WindowZone::leftHalf, {0, 0, 501, 700}}, {WindowZone::rightHalf, {501, 0, 501, 700}}});
    // The thirds start at 0, 333.33 and 666.67. The middle one ends at 666 and the right one
    // starts at 667, leaving a one-point gap.
    expectFrames(Rect(0, 0, 1000, 700), {0, 0},
                 {{WindowZone::leftThird, {0, 0, 333, 700}},
                  {WindowZone::centerThird, {333, 0, 333, 700}},
                  {WindowZone::rightThird, {667, 0, 333, 700}}});
    // The margin of 43.75 rounds to 44 and the height of 787.5 to 788.
    expectFrames(Rect(0, 0, 1440, 875), {0, 0}, {{WindowZone::almostMaximize, {72, 44, 1296, 788}}});
    // A centring offset of 137.5 rounds up.
    expectFrames(Rect(0, 0, 1000, 800), {725, 800}, {{WindowZone::center, {138, 0, 725, 800}}});
}

TEST(WindowZoneAt, EdgeAndCornerThresholds) {
    const Rect screen(0, 0, 1440, 900);
    struct Case {
        Point p;
        std::optional<WindowZone> zone;
    };
    // The side bands reach 6 points inward, counted on the right from the last column: 1439 - 6 =
    // 1433. One point beyond the screen is tolerated, so -1 and 1440 count while -2 and 1441 do
    // not. Within a band, a position up to 60 points from the end selects the corner: y of 60 or
    // 840 does, 61 or 839 does not. The bottom edge has corners but no zone of its own, so (700,
    // 899) gives nothing.
    const std::vector<Case> cases{
        {{0, 450}, WindowZone::leftHalf},      {{6, 450}, WindowZone::leftHalf},
        {{-1, 450}, WindowZone::leftHalf},     {{7, 450}, std::nullopt},
        {{-2, 450}, std::nullopt},             {{1433, 450}, WindowZone::rightHalf},
        {{1440, 450}, WindowZone::rightHalf},  {{1432, 450}, std::nullopt},
        {{1441, 450}, std::nullopt},           {{0, 60}, WindowZone::topLeft},
        {{0, 61}, WindowZone::leftHalf},       {{0, 840}, WindowZone::bottomLeft},
        {{0, 839}, WindowZone::leftHalf},      {{1439, 30}, WindowZone::topRight},
        {{1439, 899}, WindowZone::bottomRight}, {{700, 0}, WindowZone::maximize},
        {{700, 6}, WindowZone::maximize},      {{700, 7}, std::nullopt},
        {{700, -1}, WindowZone::maximize},     {{700, -2}, std::nullopt},
        {{60, 3}, WindowZone::topLeft},        {{61, 3}, WindowZone::maximize},
        {{1380, 3}, WindowZone::topRight},     {{1379, 3}, WindowZone::maximize},
        {{60, 899}, WindowZone::bottomLeft},   {{1380, 899}, WindowZone::bottomRight},
        {{700, 893}, std::nullopt},            {{700, 899}, std::nullopt},
        {{720, 450}, std::nullopt},            {{0, 0}, WindowZone::topLeft},
        {{1439, 0}, WindowZone::topRight},     {{0, 899}, WindowZone::bottomLeft},
        {{700, 900}, std::nullopt},            {{60, 893}, WindowZone::bottomLeft},
    };
    for (const auto& c : cases) {
        // 6 is the depth of the edge band and 60 the length of the corner stretch along it.
        auto got = WindowZone::at(c.p, screen, 6, 60);
        EXPECT_EQ(got, c.zone) << "(" << c.p.x << ", " << c.p.y << ") gave "
                               << (got ? std::string(got->rawValue()) : "none");
    }
    // Frames away from the origin are measured from their own edges.
    EXPECT_EQ(WindowZone::at({-1440, 450}, Rect(-1440, 0, 1440, 900), 6, 60), WindowZone::leftHalf);
    // The right edge of this screen lies at x = 0, so -1 is its last column, although the same x
    // would count as the left edge of a screen starting at 0.
    EXPECT_EQ(WindowZone::at({-1, 450}, Rect(-1440, 0, 1440, 900), 6, 60), WindowZone::rightHalf);
}

TEST(WindowZoneRawValue, CaseNamesOnlyAndJson) {
    EXPECT_EQ(WindowZone::allCases().size(), 16u);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < WindowZone::allCases().size(); ++i) {
        WindowZone z = WindowZone::allCases()[i];
        // The position in allCases must equal the enumerator's numeric value, so reordering one
        // without the other breaks this check.
        EXPECT_EQ(static_cast<std::size_t>(static_cast<WindowZone::Value>(z)), i);
        EXPECT_EQ(WindowZone::fromRawValue(z.rawValue()), z);
        seen.insert(std::string(z.rawValue()));
        // JSON goes through encoded text and back, and the dereference needs encodeValue to have
        // produced a value.
        EXPECT_EQ(support::json::decode<WindowZone>(*support::json::encodeValue(z)), z);
    }
    // A set drops duplicates, so 16 entries prove that no two zones share a name.
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_EQ(WindowZone::fromRawValue("almostMaximize"), WindowZone::almostMaximize);
    EXPECT_EQ(WindowZone::fromRawValue("AlmostMaximize"), std::nullopt);
    // Text holding a number is not a name, so the numeric values are no alternative way to spell a
    // zone.
    EXPECT_EQ(WindowZone::fromRawValue("14"), std::nullopt);
    EXPECT_EQ(*support::json::encodeValue(WindowZone(WindowZone::rightTwoThirds)), "\"rightTwoThirds\"");
    EXPECT_THROW(support::json::decode<WindowZone>("\"Maximize\""), support::Error);
    // A bare JSON number is refused too, which keeps stored zones independent of the enumerators'
    // order.
    EXPECT_THROW(support::json::decode<WindowZone>("13"), support::Error);
}
