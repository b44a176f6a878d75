#include <gtest/gtest.h>

#include <vector>

#include "MiratCore/Windows/ScreenGeometry.hpp"

using mirat::ScreenFrames;
using mirat::WindowZone;
using support::Point;
using support::Rect;

namespace {

// A primary screen of 1440 × 900 with a 25-point menu bar and a 70-point Dock at the bottom.
const ScreenFrames primary{Rect(0, 0, 1440, 900), Rect(0, 70, 1440, 805)};
// A second screen to the left of the primary one, 1000 × 800, its top aligned with the primary's.
const ScreenFrames leftScreen{Rect(-1000, 100, 1000, 800), Rect(-1000, 100, 1000, 775)};
// A third one above the primary.
const ScreenFrames aboveScreen{Rect(0, 900, 1920, 1080), Rect(0, 900, 1920, 1055)};

}  // namespace

TEST(ScreenGeometry, ConversionsRoundTripAndFlipAroundThePrimaryScreen) {
    const std::vector<ScreenFrames> one{{Rect(0, 0, 800, 600), Rect(0, 0, 800, 600)}};
    EXPECT_EQ(mirat::toTopLeftRect(Rect(100, 100, 200, 300), one), Rect(100, 200, 200, 300));
    EXPECT_EQ(mirat::toAppKitRect(Rect(100, 200, 200, 300), one), Rect(100, 100, 200, 300));

    const std::vector<ScreenFrames> three{primary, leftScreen, aboveScreen};
    EXPECT_EQ(mirat::toTopLeftRect(primary.visibleFrame, three), Rect(0, 25, 1440, 805));
    EXPECT_EQ(mirat::toTopLeftRect(leftScreen.frame, three), Rect(-1000, 0, 1000, 800));
    // A screen above the primary one lies at negative top-left y.
    EXPECT_EQ(mirat::toTopLeftRect(aboveScreen.frame, three), Rect(0, -1080, 1920, 1080));
    for (const Rect& r : {Rect(-3.5, 17.25, 10, 20), Rect(5, -2000, 1, 1), Rect(0, 0, 0, 0)}) {
        EXPECT_EQ(mirat::toAppKitRect(mirat::toTopLeftRect(r, three), three), r);
        EXPECT_EQ(mirat::toTopLeftRect(mirat::toAppKitRect(r, three), three), r);
    }
    // Only the primary screen sets the reference height, whatever else is listed.
    const std::vector<ScreenFrames> reordered{aboveScreen, primary};
    EXPECT_EQ(mirat::toTopLeftRect(Rect(0, 0, 10, 10), reordered), Rect(0, 1970, 10, 10));

    // Without screens both directions put the rectangle at y = 0.
    EXPECT_EQ(mirat::toTopLeftRect(Rect(5, 300, 10, 20), {}), Rect(5, 0, 10, 20));
    EXPECT_EQ(mirat::toAppKitRect(Rect(5, -300, 10, 20), {}), Rect(5, 0, 10, 20));
}

TEST(ScreenGeometry, ScreenContainingTakesTheScreenHoldingThePointAndItsSlackOnlyOutsideEvery) {
    const std::vector<ScreenFrames> one{{Rect(0, 0, 800, 600), Rect(0, 0, 800, 600)}};
    struct Case {
        Point p;
        std::optional<std::size_t> screen;
    };
    for (const Case& c : std::vector<Case>{{{-0.5, 10}, 0},
                                           {{800.5, 599.5}, 0},
                                           {{-1, -1}, 0},
                                           {{801, 10}, std::nullopt},
                                           {{10, 601}, std::nullopt},
                                           {{-1.01, 10}, std::nullopt}})
        EXPECT_EQ(mirat::screenContaining(c.p, one), c.screen) << c.p.x << ", " << c.p.y;

    // At a shared edge each column belongs to the screen that holds it, whichever is listed first.
    const std::vector<ScreenFrames> two{primary, leftScreen};
    const std::vector<ScreenFrames> swapped{leftScreen, primary};
    for (const auto& list : {two, swapped}) {
        const std::size_t left = list.front() == leftScreen ? 0 : 1, right = 1 - left;
        for (const Case& c : std::vector<Case>{{{-500, 400}, left},
                                               {{-1, 400}, left},
                                               {{-0.5, 400}, left},
                                               {{0, 400}, right},
                                               {{0.5, 400}, right},
                                               {{1439.5, 400}, right},
                                               // Past the outer edges the slack still counts.
                                               {{1440.5, 400}, right},
                                               {{-1000.5, 400}, left},
                                               {{-500, 800.5}, left},
                                               {{-1001.5, 400}, std::nullopt}})
            EXPECT_EQ(mirat::screenContaining(c.p, list), c.screen) << c.p.x << ", " << c.p.y << " left " << left;
    }
    EXPECT_EQ(mirat::screenContaining({10, 10}, {}), std::nullopt);

    struct OtherScreen {
        Rect frame, visibleFrame;
        int extra;
    };
    EXPECT_EQ(mirat::screenFramesOf(std::vector<OtherScreen>{{leftScreen.frame, leftScreen.visibleFrame, 1}}),
              std::vector<ScreenFrames>{leftScreen});
}

TEST(ScreenGeometry, PlacementFramePicksGivenThenCentreThenMainScreen) {
    const std::vector<ScreenFrames> two{primary, leftScreen};
    // Window centred on the left screen: placed inside that screen's visible frame (top-left).
    EXPECT_EQ(mirat::placementFrame(WindowZone::leftHalf, Rect(-900, 100, 400, 300), two),
              Rect(-1000, 25, 500, 775));
    // The screen handed in wins over the one under the window.
    EXPECT_EQ(mirat::placementFrame(WindowZone::maximize, Rect(-900, 100, 400, 300), two, primary),
              Rect(0, 25, 1440, 805));
    // `center` keeps the window's size.
    EXPECT_EQ(mirat::placementFrame(WindowZone::center, Rect(100, 100, 400, 300), two),
              Rect(520, 278, 400, 300));
    // Off every screen: the main screen, else nothing.
    EXPECT_EQ(mirat::placementFrame(WindowZone::rightHalf, Rect(5000, 5000, 10, 10), two, std::nullopt, leftScreen),
              Rect(-500, 25, 500, 775));
    EXPECT_EQ(mirat::placementFrame(WindowZone::rightHalf, Rect(5000, 5000, 10, 10), two), std::nullopt);
    EXPECT_EQ(mirat::placementFrame(WindowZone::rightHalf, Rect(0, 0, 10, 10), {}), std::nullopt);
}
