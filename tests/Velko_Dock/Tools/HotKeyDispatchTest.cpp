// What each hot-key identifier does: the switcher's presses (opened, stepped, or counted while it
// loads), the placement panel, the ⌃⌥ placements of the focused window and the Dock's numbers.
#include <gtest/gtest.h>

#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "Velko_Dock/Recorders.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"

namespace {

using namespace platform;
using toolstest::Calls;
using velko::WindowTools;

// Feeds press identifiers to WindowTools and checks what each one sets off. A test hands over an
// identifier, lets the main queue run, and reads the calls noted by the recorded switcher and
// placement panel; window placements and Dock presses show up in the simulated desktop instead.
// The recorded switcher's panel, loading flag and step count decide how its identifiers act, so
// tests arrange that state before pressing.
class HotKeyDispatchTest : public ::testing::Test {
protected:
    toolstest::ToolsWorld world;
    WindowTools tools{world.services};
    // Takes a reference to tools while being built, so it has to stay declared after it.
    toolstest::RecordedTools recorded{world.services, tools};

    // The queue runs before the calls are taken, so work the press put off is included. Taking
    // also empties the record: a second press of 10 while loading gives an empty list although the
    // first one noted an opening.
    Calls press(std::uint32_t id) {
        tools.hotKeyPressed(id);
        world.queue.runPending();
        return recorded.take();
    }
    // The tests need only a panel that exists, so its size does not matter. The caller hands
    // ownership to a recorded tool, which then counts as shown.
    static std::unique_ptr<velko::FloatingPanel> aPanel() {
        return std::make_unique<velko::FloatingPanel>(support::Rect(0, 0, 100, 100));
    }
};

TEST_F(HotKeyDispatchTest, SwitcherPressesOpenWhenIdle) {
    EXPECT_EQ(press(10), Calls{"switcher.open forward all"});
    EXPECT_FALSE(recorded.switcher.backward);
    // An opening leaves loading set, as the last press here confirms. Without this reset the press
    // of 11 would be counted as a step instead of opening again.
    recorded.switcher.loading = false;
    EXPECT_EQ(press(11), Calls{"switcher.open backward all"});
    EXPECT_TRUE(recorded.switcher.backward);
    recorded.switcher.loading = false;
    EXPECT_EQ(press(12), Calls{"switcher.open forward current"});
    EXPECT_TRUE(recorded.switcher.loading);
    EXPECT_EQ(recorded.switcher.steps, 0);
}

TEST_F(HotKeyDispatchTest, PressesWhileLoadingAreCountedWithoutASecondOpening) {
    press(10);
    EXPECT_TRUE(press(10).empty());
    EXPECT_TRUE(press(12).empty());
    // The press that opened is not counted. The next 10 and 12 add one each, giving 2, and 11 then
    // takes one away, giving 1.
    EXPECT_EQ(recorded.switcher.steps, 2);
    EXPECT_TRUE(press(11).empty());
    EXPECT_EQ(recorded.switcher.steps, 1);
}

TEST_F(HotKeyDispatchTest, PressesWhileShownStepTheSelection) {
    recorded.switcher.panel = aPanel();
    recorded.switcher.loading = true;  // the shown panel wins
    const struct {
        std::uint32_t id;
        const char* call;
    } cases[] = {{10, "switcher.step 1"},     {11, "switcher.step -1"},     {12, "switcher.step 1"},
                 {13, "switcher.close"},      {14, "switcher.step -1"},     {15, "switcher.step 1"},
                 {16, "switcher.stepRow -1"}, {17, "switcher.stepRow 1"}};
    // The recorded close leaves the panel in place, so the cases after 13 still meet a shown
    // switcher. The step count stays 0 because these presses move the selection directly.
    for (const auto& c : cases) EXPECT_EQ(press(c.id), Calls{c.call}) << c.id;
    EXPECT_EQ(recorded.switcher.steps, 0);
}

TEST_F(HotKeyDispatchTest, ThePlacementHotKeyOpensOrClosesThePanel) {
    EXPECT_EQ(press(20), Calls{"placement.openForFocusedWindow"});
    recorded.placement.panel = aPanel();
    EXPECT_EQ(press(20), Calls{"placement.close"});
}

TEST_F(HotKeyDispatchTest, OtherIdentifiersDoNothing) {
    world.sim.setFrontmost(world.addApp(501, "A"));
    // Values around the handled ranges: 9 lies just below the switcher's 10, 18 and 19 between its
    // 17 and the placement panel's 20, 27 to 30 between the placements and the Dock's numbers, and
    // 40 just above 39.
    for (std::uint32_t id : {0u, 1u, 9u, 18u, 19u, 27u, 28u, 29u, 30u, 40u, 1000u}) {
        EXPECT_TRUE(press(id).empty()) << id;
    }
    EXPECT_TRUE(world.sim.writes().empty());
    EXPECT_TRUE(world.sim.actions().empty());
    EXPECT_EQ(world.sim.beeps(), 0);
}

TEST_F(HotKeyDispatchTest, ControlOptionKeysPlaceTheFocusedWindowOnTheScreenUnderItsCentre) {
    // A second screen to the right; the window sits on it.
    world.sim.addScreen(SimScreen{"right", support::Rect(1440, 0, 1920, 1080), support::Rect(1440, 0, 1920, 1055), 1});
    const Pid a = world.addApp(501, "A");
    // In top-left coordinates the centre is (1950, 450). The second screen begins at x 1440, so
    // the placements must use its visible frame and not the first screen's.
    const auto w = world.addWindow(a, "W", {1600, 200, 700, 500});
    world.sim.setFrontmost(a);
    const std::vector<mirat::ScreenFrames> screens{
        {support::Rect(0, 0, 1440, 900), support::Rect(0, 70, 1440, 805)},
        {support::Rect(1440, 0, 1920, 1080), support::Rect(1440, 0, 1920, 1055)}};
    // The flip to top-left coordinates uses the first screen's height of 900: the visible top edge
    // at 1055 becomes 900 - 1055 = -155, while x and the size stay as they are.
    const support::Rect visible = mirat::toTopLeftRect(screens[1].visibleFrame, screens);
    ASSERT_EQ(visible, support::Rect(1440, -155, 1920, 1055));

    const struct {
        std::uint32_t id;
        support::Rect frame;
    } cases[] = {
        // The halves of 1,055 rows meet on row 373 (-155 + 527.5): the lower one is a row shorter.
        {21, {1440, -155, 960, 1055}}, {22, {2400, -155, 960, 1055}}, {23, {1440, -155, 1920, 528}},
        {24, {1440, 373, 1920, 527}},  {25, {1440, -155, 1920, 1055}},
    };
    // Each placement starts from the frame the one before it left. That works because all these
    // frames keep their centre on the second screen.
    for (const auto& c : cases) {
        press(c.id);
        EXPECT_EQ(world.sim.window(w)->frame, c.frame) << c.id;
    }
    // C centres the window at its present size.
    world.sim.clearWrites();
    // The window still fills the visible frame after 25, so centring cannot be told from its frame
    // alone. The writes, cleared just before, show that the key acted.
    press(26);
    EXPECT_EQ(world.sim.window(w)->frame.size, (support::Size{1920, 1055}));
    EXPECT_FALSE(world.sim.writes().empty());
}

TEST_F(HotKeyDispatchTest, WithoutAFocusedWindowTheControlOptionKeysDoNothingSilently) {
    const Pid a = world.addApp(501, "A");
    world.addWindow(a, "Minimized", {0, 0, 400, 300}, [](SimWindow& w) { w.minimized = true; });
    for (std::uint32_t id = 21; id <= 26; ++id) press(id);  // nothing frontmost
    world.sim.setFrontmost(a);                             // frontmost, but no focused window
    for (std::uint32_t id = 21; id <= 26; ++id) press(id);
    EXPECT_TRUE(world.sim.writes().empty());
    EXPECT_EQ(world.sim.beeps(), 0);
}

TEST_F(HotKeyDispatchTest, ControlOptionDigitsPressTheNumberedApplicationsOfTheDock) {
    auto item = [](std::string title, std::string subrole, double x) {
        SimDockItem i;
        i.title = std::move(title);
        i.subrole = std::move(subrole);
        i.frame = support::Rect(x, 840, 60, 60);
        i.url = "file:///Applications/" + i.title + ".app/";
        return i;
    };
    world.sim.setDockItems({item("Finder", ax::applicationDockItemSubrole, 100),
                            item("", ax::separatorDockItemSubrole, 160),
                            item("Mail", ax::applicationDockItemSubrole, 170),
                            item("Downloads", ax::folderDockItemSubrole, 230),
                            item("Notes", ax::applicationDockItemSubrole, 290)});
    // The position is the identifier less 30, counted over applications only. The separator and
    // the folder are skipped, so 32 is Mail, 33 is Notes, and 34 and 39 find nothing.
    press(32);
    press(33);
    press(34);  // only three applications
    press(39);
    EXPECT_EQ(world.sim.actions(), (std::vector<std::string>{"press dock item Mail", "press dock item Notes"}));
}

// Unlike the tests above, this one presses key combinations on the simulated platform, so it also
// covers registration and the path from the handler to WindowTools.
TEST_F(HotKeyDispatchTest, IdentifiersReachTheirEntryPointsFromThePlatformsPress) {
    tools.setSwitcher(true);
    tools.setArrowKeys(true);
    tools.setDockNumbers(true);
    world.sim.setDockItems({SimDockItem{"Finder", ax::applicationDockItemSubrole, "file:///f.app", {0, 840, 60, 60}}});
    // Drops whatever turning the settings on may have recorded, so the later take holds only the
    // effects of the two presses.
    recorded.take();
    ASSERT_TRUE(world.sim.pressHotKey(50, hotKeyModifier::option));
    ASSERT_TRUE(world.sim.pressHotKey(18, hotKeyModifier::control | hotKeyModifier::option));
    world.queue.runPending();
    EXPECT_EQ(recorded.take(), Calls{"switcher.open forward current"});
    EXPECT_EQ(world.sim.actions(), std::vector<std::string>{"press dock item Finder"});
}

}  // namespace
