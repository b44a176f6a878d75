// The yellow-button watch on the simulated desktop: resting on a window's minimize button, or moving
// over it for long enough, opens the placement panel for that window just below the pointer.
#include <gtest/gtest.h>

#include <deque>

#include "Velko_Dock/PlacementWorld.hpp"
#include "Velko_Dock/Tools/YellowButtonWatch.hpp"
#include "Velko_Dock/Views/PlacementPanelView.hpp"

namespace {

using namespace placementtest;
using mirat::WindowZone;

// Keeps the hit tests until the test lets them run, as a slow application would.
class HeldBackground final : public velko::Background {
public:
    void run(Work work) override { held.push_back(std::move(work)); }
    void runAll() {
        while (!held.empty()) {
            Work work = std::move(held.front());
            held.pop_front();
            work();
        }
    }
    std::deque<Work> held;
};

class YellowButtonWatchTest : public ::testing::Test, public PlacementWorld {
protected:
    YellowButtonWatchTest() { tools.setYellowButton(true); }

    void moveTo(Point p) {
        sim.movePointer(p);
        sim.postEvent(EventType::mouseMoved);
    }
    // The panel's top-left corner for a panel opened with the pointer at `p` (primary screen).
    static Point originBelow(Point p) { return {p.x - 10, 900 - p.y - 182 - 8}; }

    velko::YellowButtonWatch watch{services, tools};
    velko::YellowButtonWatch::Scope watchScope{watch};
    // Its buttons (top-left): close (208, 206), minimize (228, 206), zoom (248, 206), 14 points square.
    platform::WindowNumber window = addWindow(501, "Doc", Rect(200, 200, 800, 600));
    const Point minimizeButton{235, 213};
};

TEST_F(YellowButtonWatchTest, RestingOnTheMinimizeButtonOpensThePanelOnceForThatWindow) {
    moveTo(minimizeButton);
    queue.advance(0.44);
    EXPECT_FALSE(placement.panel);
    queue.advance(0.02);
    ASSERT_TRUE(placement.panel);
    EXPECT_EQ(placement.panel->frame().origin, originBelow(minimizeButton));
    EXPECT_TRUE(placement.watch);  // a pointer-opened panel closes when the pointer leaves

    // The pointer stays: nothing more opens, the panel stays.
    const velko::FloatingPanel* opened = placement.panel.get();
    queue.advance(3);
    EXPECT_EQ(placement.panel.get(), opened);

    // It is that window's panel.
    dynamic_cast<velko::PlacementPanelView*>(placement.panel->contentView())->button(WindowZone::leftHalf)->click();
    EXPECT_EQ(frameOf(window), Rect(0, 25, 720, 805));
}

TEST_F(YellowButtonWatchTest, RestingAnywhereElseOpensNothing) {
    const std::pair<const char*, Point> places[] = {
        {"close button", {215, 213}},
        {"zoom button", {255, 213}},
        {"title bar", {500, 213}},
        {"content", {500, 500}},
        {"desktop", {1300, 100}},
    };
    for (const auto& [what, p] : places) {
        moveTo(p);
        queue.advance(1);
        EXPECT_FALSE(placement.panel) << what;
    }
}

TEST_F(YellowButtonWatchTest, APointerThatMovesOnOpensNothing) {
    moveTo(minimizeButton);
    queue.advance(0.3);
    moveTo({600, 400});  // sampled: no button, the hover is over
    queue.advance(0.3);
    moveTo({700, 400});
    queue.advance(2);
    EXPECT_FALSE(placement.panel);
    EXPECT_FALSE(watch.since);
}

TEST_F(YellowButtonWatchTest, MovingSlowlyOverTheButtonForMoreThanTheDwellOpensThePanel) {
    // A move every 0.08 s: samples at 0, 0.24 and 0.48 s (more than 0.2 s apart); the pointer never
    // rests long enough for the rest path.
    Point p = {229, 213};
    for (int i = 0; i < 6; ++i) {
        moveTo(p);
        queue.advance(0.08);
        p.x += 2;
        EXPECT_FALSE(placement.panel) << i;
    }
    moveTo(p);
    queue.runPending();
    ASSERT_TRUE(placement.panel);
    EXPECT_EQ(placement.panel->frame().origin, originBelow(p));
    EXPECT_FALSE(watch.since);
}

TEST_F(YellowButtonWatchTest, ASampleOverAnythingElseStartsTheDwellAgain) {
    moveTo({229, 213});  // t 0: first sighting
    queue.advance(0.25);
    moveTo({600, 400});  // t 0.25: nothing, the dwell starts again
    queue.advance(0.25);
    moveTo({231, 213});  // t 0.5: first sighting again
    queue.advance(0.25);
    moveTo({233, 213});  // t 0.75: only 0.25 s after it
    queue.runPending();
    EXPECT_FALSE(placement.panel);
    queue.advance(0.25);
    moveTo({235, 213});  // t 1.0: 0.5 s after it
    queue.runPending();
    EXPECT_TRUE(placement.panel);
}

TEST_F(YellowButtonWatchTest, WithAPanelOpenTheRestPathWaitsAndTheSamplingPathReplacesIt) {
    const auto other = addWindow(501, "Other", Rect(1000, 500, 400, 300));  // minimize button at (1035, 513)
    placement.show(element(window), true, {600, 500});
    const velko::FloatingPanel* first = placement.panel.get();

    moveTo({1035, 513});
    queue.advance(1);
    EXPECT_EQ(placement.panel.get(), first);  // resting opens no second panel

    moveTo({1036, 513});  // sampled again, more than 0.45 s after the first sighting
    queue.runPending();
    ASSERT_NE(placement.panel.get(), first);
    EXPECT_EQ(placement.panel->frame().origin, originBelow({1036, 513}));
    dynamic_cast<velko::PlacementPanelView*>(placement.panel->contentView())->button(WindowZone::maximize)->click();
    EXPECT_EQ(frameOf(other), Rect(0, 25, 1440, 805));
}

TEST_F(YellowButtonWatchTest, TurnedOffItMakesNoHitTestsButARestAlreadyWaitingOpensOnce) {
    moveTo(minimizeButton);
    tools.setYellowButton(false);
    EXPECT_EQ(sim.monitorCount(), 0u);
    queue.advance(0.5);
    ASSERT_TRUE(placement.panel);

    placement.close();
    moveTo({236, 213});
    EXPECT_EQ(queue.scheduledCount(), 0u);
    queue.advance(2);
    EXPECT_FALSE(placement.panel);

    tools.setYellowButton(true);
    tools.setYellowButton(true);
    EXPECT_EQ(sim.monitorCount(), 1u);
}

TEST(YellowButtonWatchHitTest, OnlyAMinimizeButtonGivesItsWindow) {
    toolstest::ToolsWorld world;
    world.addApp(501, "Doc");
    const auto n = world.addWindow(501, "Doc", Rect(200, 200, 800, 600));
    auto found = velko::minimizeButtonWindow(world.sim.accessibility(), {235, 213});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->windowNumber().value, std::optional<platform::WindowNumber>(n));
    EXPECT_FALSE(velko::minimizeButtonWindow(world.sim.accessibility(), {215, 213}));
    EXPECT_FALSE(velko::minimizeButtonWindow(world.sim.accessibility(), {500, 213}));

    // An application slower than the 0.1 s time-out counts as no button.
    world.sim.setAnswerDelay(501, 0.15);
    EXPECT_FALSE(velko::minimizeButtonWindow(world.sim.accessibility(), {235, 213}));
}

TEST(YellowButtonWatchHeldTest, AMoveDuringTheRestHitTestPreventsTheOpeningAndChecksNeverOverlap) {
    PlacementWorld world;
    HeldBackground held;
    velko::ToolServices services{world.sim.desktop(), world.queue, held, world.hotKeyHandler};
    velko::YellowButtonWatch watch{services, world.tools};
    world.tools.setYellowButton(true);
    watch.start();  // not the shared watch: started by hand
    world.addWindow(501, "Doc", Rect(200, 200, 800, 600));

    world.sim.movePointer(Point{235, 213});
    world.sim.postEvent(EventType::mouseMoved);
    EXPECT_EQ(held.held.size(), 1u);  // the sampling check
    world.queue.advance(0.46);
    EXPECT_EQ(held.held.size(), 2u);  // and the rest check's hit test, both still running

    world.sim.movePointer(Point{236, 213});
    world.sim.postEvent(EventType::mouseMoved);  // during the hit tests: no second sampling check
    EXPECT_EQ(held.held.size(), 2u);
    held.runAll();
    world.queue.runPending();
    EXPECT_FALSE(world.placement.panel);

    world.queue.advance(0.46);  // the rest after the last move
    held.runAll();
    world.queue.runPending();
    EXPECT_TRUE(world.placement.panel);
}

TEST(YellowButtonWatchHeldTest, SamplingChecksStartMoreThanAFifthOfASecondApart) {
    PlacementWorld world;
    HeldBackground held;
    velko::ToolServices services{world.sim.desktop(), world.queue, held, world.hotKeyHandler};
    velko::YellowButtonWatch watch{services, world.tools};
    world.tools.setYellowButton(true);
    watch.start();
    auto moveAndFinish = [&](double x) {
        world.sim.movePointer(Point{x, 100});
        world.sim.postEvent(EventType::mouseMoved);
        const std::size_t started = held.held.size();
        held.runAll();
        world.queue.runPending();
        return started;
    };
    EXPECT_EQ(moveAndFinish(10), 1u);
    world.queue.advance(0.1);
    EXPECT_EQ(moveAndFinish(20), 0u);
    world.queue.advance(0.09);
    EXPECT_EQ(moveAndFinish(30), 0u);
    world.queue.advance(0.02);
    EXPECT_EQ(moveAndFinish(40), 1u);
}

}  // namespace
