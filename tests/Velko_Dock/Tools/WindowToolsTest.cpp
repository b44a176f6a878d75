// The window-tools settings: read once from the user defaults, each setter storing, writing and
// bringing its tool in line; the hot keys registered by the settings; the permission flags and their
// poll.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Velko_Dock/Recorders.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"

namespace {

using namespace platform;
using velko::WindowSwitcher;
using velko::WindowTools;
namespace mod = hotKeyModifier;

// The user defaults belong to the world, so settings last from one WindowTools to the next within
// a test but never into another test.
class WindowToolsTest : public ::testing::Test {
protected:
    toolstest::ToolsWorld world;
};

TEST_F(WindowToolsTest, WithNothingStoredEveryToolIsOffAndNoHotKeyIsRegistered) {
    WindowTools tools(world.services);
    EXPECT_FALSE(tools.previews() || tools.switcher() || tools.placementPanel() || tools.arrowKeys() ||
                 tools.snapping() || tools.yellowButton() || tools.dockNumbers());
    EXPECT_EQ(tools.previewDelay(), 0.35);
    EXPECT_EQ(tools.switcherStyle(), WindowSwitcher::Style::grid);
    // Called by hand because no setter has run. With every setting off it has nothing to register.
    tools.registerHotKeys();
    EXPECT_EQ(world.sim.registeredHotKeyCount(), 0u);
    // Reading writes nothing back.
    EXPECT_FALSE(world.defaults().keys().value_or(std::vector<std::string>{}).size());
}

TEST_F(WindowToolsTest, SettingsAreStoredAndReadBack) {
    {
        // Gone at the end of the block, so the second instance can get its values only from the
        // user defaults.
        WindowTools tools(world.services);
        tools.setPreviews(true);
        tools.setPreviewDelay(0.7);
        tools.setSwitcher(true);
        tools.setSwitcherStyle(WindowSwitcher::Style::carousel);
        tools.setPlacementPanel(true);
        tools.setArrowKeys(true);
        tools.setSnapping(true);
        tools.setYellowButton(true);
        tools.setDockNumbers(true);
    }
    // The style is stored as a word, not as the number of the enumerator.
    EXPECT_EQ(world.defaults().value("toolsSwitcherStyle"), PlistValue("carousel"));
    EXPECT_EQ(world.defaults().value("toolsDockPreviewDelay"), PlistValue(0.7));
    EXPECT_EQ(world.defaults().value("toolsYellowButton"), PlistValue(true));

    WindowTools again(world.services);
    EXPECT_TRUE(again.previews() && again.switcher() && again.placementPanel() && again.arrowKeys() &&
                again.snapping() && again.yellowButton() && again.dockNumbers());
    EXPECT_EQ(again.previewDelay(), 0.7);
    EXPECT_EQ(again.switcherStyle(), WindowSwitcher::Style::carousel);

    // Turning a tool off stores an explicit false and does not remove the key.
    again.setSwitcher(false);
    EXPECT_EQ(world.defaults().value("toolsSwitcher"), PlistValue(false));
}

TEST_F(WindowToolsTest, StoredStylesAndDelaysOfTheWrongKindFallBack) {
    // The words are matched exactly, including case: "LIST" is not list. Anything unknown, empty
    // or not a string gives grid, so "Grid" gets there by the fallback and not by a match.
    const struct {
        PlistValue style;
        WindowSwitcher::Style expected;
    } styles[] = {{"list", WindowSwitcher::Style::list},
                  {"carousel", WindowSwitcher::Style::carousel},
                  {"Grid", WindowSwitcher::Style::grid},
                  {"LIST", WindowSwitcher::Style::grid},
                  {"", WindowSwitcher::Style::grid},
                  {std::int64_t{1}, WindowSwitcher::Style::grid}};
    for (const auto& c : styles) {
        world.defaults().setValue("toolsSwitcherStyle", c.style);
        // A new instance for each case, since the defaults are read only at creation.
        EXPECT_EQ(WindowTools(world.services).switcherStyle(), c.expected);
    }

    // A delay from another program's settings: what cannot be waited falls back to 0.35 s, anything
    // else stays in effect.
    const double inf = std::numeric_limits<double>::infinity();
    // Integers and booleans count as numbers, so 2 gives 2.0 and true gives 1.0, but the text
    // "0.7" is not parsed. Zero is a valid delay. Negative, NaN and infinite values fall back, and
    // so do very large ones: 5000 is kept while 9,300,000,000 is not.
    const struct {
        PlistValue stored;
        double expected;
    } delays[] = {{0.15, 0.15},
                  {0.0, 0.0},
                  {std::int64_t{2}, 2.0},
                  {5000.0, 5000.0},
                  {true, 1.0},
                  {"0.7", 0.35},
                  {-0.2, 0.35},
                  {std::nan(""), 0.35},
                  {inf, 0.35},
                  {-inf, 0.35},
                  {1e300, 0.35},
                  {std::int64_t{9'300'000'000}, 0.35}};
    for (const auto& c : delays) {
        world.defaults().setValue("toolsDockPreviewDelay", c.stored);
        WindowTools tools(world.services);
        // NaN never compares equal, not even to itself, so a NaN that got through would fail here.
        EXPECT_EQ(tools.previewDelay(), c.expected) << ::testing::PrintToString(c.expected);
    }
    // The setter applies the same rule as reading does. The last case left 9,300,000,000 in the
    // defaults, so finding 0.35 there afterwards shows that the corrected value was written, not
    // the NaN.
    WindowTools tools(world.services);
    tools.setPreviewDelay(std::nan(""));
    EXPECT_EQ(tools.previewDelay(), 0.35);
    EXPECT_EQ(world.defaults().value("toolsDockPreviewDelay"), PlistValue(0.35));
}

TEST_F(WindowToolsTest, EverySetterTellsObserversWritesAndBringsItsToolInLine) {
    WindowTools tools(world.services);
    toolstest::RecordedTools recorded(world.services, tools);
    toolstest::SignalCount changes(&tools, &WindowTools::changed);

    tools.setPreviews(true);
    tools.setPreviewDelay(0.15);
    tools.setSwitcherStyle(WindowSwitcher::Style::list);
    tools.setSnapping(true);
    tools.setYellowButton(true);
    tools.setDockNumbers(true);
    tools.setDockNumbers(true);  // the same value again still restarts its tool
    // The delay and the style are missing from the list: they are stored and announced but start
    // no tool.
    EXPECT_EQ(recorded.take(), (toolstest::Calls{"previews.start", "snapping.start", "yellowButton.start",
                                                 "dockNumbers.start", "dockNumbers.start"}));
    // One signal for each of the seven setter calls, the repeated one included.
    EXPECT_EQ(changes.count(), 7);
    EXPECT_EQ(world.sim.registeredHotKeyCount(), 9u);  // the digits, once
}

TEST_F(WindowToolsTest, HotKeysFollowTheirSettingsWithTheirKeysAndMasks) {
    WindowTools tools(world.services);
    const std::uint32_t co = mod::control | mod::option;
    // Each row holds a setter, the keys it must register and the ids they get. The masks are sums
    // of modifier bits: 0x0A00 is option (0x0800) with shift (0x0200), and 0x0900 is option with
    // command (0x0100). The digits' key codes do not run in order, for example 23 comes before 22,
    // so they cannot be worked out from the ids.
    const struct {
        void (WindowTools::*set)(bool);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;  // key code, mask
        std::set<std::uint32_t> ids;
    } settings[] = {
        {&WindowTools::setSwitcher, {{48, 0x0800}, {48, 0x0A00}, {50, 0x0800}}, {10, 11, 12}},
        {&WindowTools::setPlacementPanel, {{3, 0x0900}}, {20}},
        {&WindowTools::setArrowKeys, {{123, co}, {124, co}, {126, co}, {125, co}, {36, co}, {8, co}}, {21, 22, 23, 24, 25, 26}},
        {&WindowTools::setDockNumbers,
         {{18, co}, {19, co}, {20, co}, {21, co}, {23, co}, {22, co}, {26, co}, {28, co}, {25, co}},
         {31, 32, 33, 34, 35, 36, 37, 38, 39}},
    };
    // Each setting is turned off again before the next is tried, so the registered ids can be
    // compared with one row alone.
    for (const auto& s : settings) {
        (tools.*s.set)(true);
        for (const auto& [code, mask] : s.keys) EXPECT_TRUE(world.sim.isHotKeyRegistered(code, mask)) << code;
        EXPECT_EQ(tools.registeredHotKeys(), s.ids);
        (tools.*s.set)(false);
        for (const auto& [code, mask] : s.keys) EXPECT_FALSE(world.sim.isHotKeyRegistered(code, mask)) << code;
        EXPECT_TRUE(tools.registeredHotKeys().empty());
    }
}

TEST_F(WindowToolsTest, ARegisteredIdIsNeverRegisteredAgainAndTheSwitchersOwnKeysStay) {
    WindowTools tools(world.services);
    tools.setSwitcher(true);
    tools.registerHotKey(13, 53, mod::option);  // the open switcher's ⌥Escape
    tools.registerHotKey(10, 99, mod::command);  // already registered with other keys
    EXPECT_FALSE(world.sim.isHotKeyRegistered(99, mod::command));
    // Four keys at this point: the switcher's 10, 11 and 12, and 13 registered by hand.
    // Registering again must skip those already held and add nothing.
    const auto before = world.sim.registeredHotKeyCount();
    tools.registerHotKeys();
    EXPECT_EQ(world.sim.registeredHotKeyCount(), before);

    // Takes away only the ids that belong to the setting. 13 was registered outside it and stays
    // until it is unregistered by its own id.
    tools.setSwitcher(false);
    EXPECT_EQ(tools.registeredHotKeys(), (std::set<std::uint32_t>{13}));
    tools.unregisterHotKey(13);
    tools.unregisterHotKey(13);  // not registered: nothing
    EXPECT_EQ(world.sim.registeredHotKeyCount(), 0u);
}

TEST_F(WindowToolsTest, ARefusedHotKeyStaysOutAndIsTriedAgainLater) {
    world.sim.holdHotKey(123, mod::control | mod::option);  // another program holds ⌃⌥←
    WindowTools tools(world.services);
    tools.setArrowKeys(true);
    // Only 21 is missing. The arrow keys are registered one by one, so a refused key does not hold
    // back the others.
    EXPECT_EQ(tools.registeredHotKeys(), (std::set<std::uint32_t>{22, 23, 24, 25, 26}));
    EXPECT_FALSE(tools.isHotKeyRegistered(21));
    // Another attempt at the next change of a hot-key setting.
    tools.setPlacementPanel(true);
    EXPECT_FALSE(tools.isHotKeyRegistered(21));
    EXPECT_TRUE(tools.isHotKeyRegistered(20));
}

// The switcher's keys go as one: where another program holds ⌥Tab alone (jwm), ⌥⇧Tab and ⌥` are left too, or
// ⌥⇧Tab would open the switcher while that program's ⌥Tab cycles underneath.
TEST_F(WindowToolsTest, TheSwitchersKeysAreRegisteredAllOrNone) {
    world.sim.holdHotKey(48, mod::option);
    WindowTools tools(world.services);
    tools.setPlacementPanel(true);
    tools.setSwitcher(true);
    // Only the placement panel's key is left. The refusal covers the switcher's group and does not
    // touch other settings.
    EXPECT_EQ(tools.registeredHotKeys(), (std::set<std::uint32_t>{20}));
    EXPECT_EQ(world.sim.registeredHotKeyCount(), 1u);
    EXPECT_FALSE(world.sim.isHotKeyRegistered(48, mod::option | mod::shift));
}

TEST_F(WindowToolsTest, PressedHotKeysReachTheDispatcherThroughTheHandler) {
    WindowTools tools(world.services);
    toolstest::RecordedTools recorded(world.services, tools);
    tools.setSwitcher(true);
    tools.setPlacementPanel(true);
    // True only because the key is registered, so a missing registration stops the test here and
    // not at the comparison below.
    ASSERT_TRUE(world.sim.pressHotKey(48, mod::option | mod::shift));
    ASSERT_TRUE(world.sim.pressHotKey(3, mod::option | mod::command));
    EXPECT_TRUE(recorded.calls.empty());  // on a later turn of the main queue
    world.queue.runPending();
    // Shift with the switcher's key opens it backward, and the two presses are handled in the
    // order they came.
    EXPECT_EQ(recorded.take(), (toolstest::Calls{"switcher.open backward all", "placement.openForFocusedWindow"}));
}

TEST_F(WindowToolsTest, PermissionsAreReadAtCreationAndWhenTheApplicationBecomesActive) {
    world.sim.setTrusted(false);
    world.sim.setScreenCaptureAllowed(false);
    WindowTools tools(world.services);
    EXPECT_FALSE(tools.trusted());
    EXPECT_FALSE(tools.screenAllowed());
    // Granting alone tells the model nothing. The flags keep what was read at creation until the
    // application becomes active.
    world.sim.setTrusted(true);
    world.sim.setScreenCaptureAllowed(true);
    toolstest::SignalCount changes(&tools, &WindowTools::changed);
    world.sim.activateOwnApplication();
    EXPECT_TRUE(tools.trusted());
    EXPECT_TRUE(tools.screenAllowed());
    // Both flags changed in one refresh, which sends one signal.
    EXPECT_EQ(changes.count(), 1);
    tools.refreshPermissions();  // told also when nothing changed
    EXPECT_EQ(changes.count(), 2);
}

class PermissionPollTest : public WindowToolsTest {
protected:
    // Starts a poll; `spy` counts its refreshes (each tells the observers), `ended` its end.
    void poll(WindowTools& tools) {
        spy = std::make_unique<toolstest::SignalCount>(&tools, &WindowTools::changed);
        tools.pollPermissions([this] { ended = true; });
    }
    // Held by pointer because it can only be made once a test has its WindowTools.
    std::unique_ptr<toolstest::SignalCount> spy;
    bool ended = false;
};

TEST_F(PermissionPollTest, WithBothGrantedItEndsWithoutWaiting) {
    WindowTools tools(world.services);
    poll(tools);
    // The callback has already run inside the call, since the queue was never advanced.
    EXPECT_TRUE(ended);
    EXPECT_EQ(world.queue.scheduledCount(), 0u);
    EXPECT_EQ(spy->count(), 0);
}

TEST_F(PermissionPollTest, WithOnlyOneGrantedItReadsSixtyTimesOnceASecond) {
    world.sim.setScreenCaptureAllowed(false);
    WindowTools tools(world.services);
    poll(tools);
    // The first reading comes a full second after the start, not at once: 0.99 s brings none and
    // the next 0.01 s brings it.
    world.queue.advance(0.99);
    EXPECT_EQ(spy->count(), 0);
    world.queue.advance(0.01);
    EXPECT_EQ(spy->count(), 1);
    // 58 more readings, 59 in all. The poll ends with the 60th even though the permission is still
    // refused.
    world.queue.advance(58);
    EXPECT_EQ(spy->count(), 59);
    EXPECT_FALSE(ended);
    world.queue.advance(1);
    EXPECT_EQ(spy->count(), 60);
    EXPECT_TRUE(ended);
    EXPECT_EQ(world.queue.scheduledCount(), 0u);
    // No timer is left behind, so the count stays at 60 however long the queue runs.
    world.queue.advance(10);
    EXPECT_EQ(spy->count(), 60);
}

TEST_F(PermissionPollTest, ItStopsOnceBothAreGranted) {
    world.sim.setTrusted(false);
    world.sim.setScreenCaptureAllowed(false);
    WindowTools tools(world.services);
    poll(tools);
    world.queue.advance(5);
    world.sim.setTrusted(true);  // one is not enough
    world.queue.advance(5);
    EXPECT_FALSE(ended);
    world.sim.setScreenCaptureAllowed(true);
    world.queue.advance(1);
    EXPECT_TRUE(ended);
    // Five readings with nothing granted, five with accessibility alone, and the eleventh that
    // finds both and ends the poll.
    EXPECT_EQ(spy->count(), 11);
    EXPECT_TRUE(tools.trusted() && tools.screenAllowed());
    EXPECT_EQ(world.queue.scheduledCount(), 0u);
}

TEST_F(PermissionPollTest, RequestingAccessibilityPromptsAndThenPolls) {
    world.sim.setTrusted(false);
    // The request itself grants the permission, so the flag is already true when the call returns,
    // before any poll.
    world.sim.setTrustGrantedOnRequest(true);
    // Keeps one permission refused. With both granted the poll would end at once and leave no
    // timer to count.
    world.sim.setScreenCaptureAllowed(false);
    WindowTools tools(world.services);
    tools.requestAccessibility();
    EXPECT_EQ(world.sim.trustRequests(), 1);
    EXPECT_TRUE(tools.trusted());
    EXPECT_EQ(world.queue.scheduledCount(), 0u);
    world.queue.runPending();  // the poll starts as a task of its own
    EXPECT_EQ(world.queue.scheduledCount(), 1u);
}

TEST_F(PermissionPollTest, APollOfAModelThatIsGoneDoesNothing) {
    world.sim.setScreenCaptureAllowed(false);
    {
        WindowTools tools(world.services);
        tools.pollPermissions();
    }
    // Destroying the model takes its waiting step off the queue.
    EXPECT_EQ(world.queue.scheduledCount(), 0u);
    // Longer than a whole poll of 60 s, so a step that still referred to the destroyed model would
    // run here.
    world.queue.advance(61);
}

}  // namespace
