// Dock numbers on the simulated desktop, driven by the test clock: ⌃⌥ alone, held for 0.35 s, puts
// badges 1 to 9 on the first nine application icons in one click-through panel; any other change of
// the modifiers takes them away.
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>
#include <optional>

#include "Velko_Dock/Tools/DockNumbers.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"

namespace {

using namespace platform;
using velko::DockBadge;
using velko::DockNumbers;
using velko::WindowTools;
namespace flag = modifierFlag;

constexpr std::uint64_t controlOption = flag::control | flag::option;

velko::DockItems::Item item(support::Rect frame, bool isApp = true) {
    velko::DockItems::Item i;
    i.frame = frame;
    i.isApp = isApp;
    return i;
}

// The example of a bottom Dock with two application icons.
TEST(DockNumbersLayoutTest, BadgesSitCentredOnTheTopEdgeOfTheirIcons) {
    const std::vector<mirat::ScreenFrames> screens{{{0, 0, 1440, 900}, {0, 70, 1440, 805}}};
    const auto layout = DockNumbers::badgeLayout({{1, item({600, 830, 64, 64})}, {2, item({664, 830, 64, 64})}}, screens);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->bounds, support::Rect(600, 830, 128, 64));
    EXPECT_EQ(layout->badges, (std::vector<DockBadge>{{1, {32, 10}}, {2, {96, 10}}}));
    EXPECT_EQ(velko::DockBadgeView::badgeRect(layout->badges[0]), QRectF(22, 0, 20, 20));

    // An icon reaching over the screen's border gets no badge and does not widen the panel.
    const auto cut = DockNumbers::badgeLayout(
        {{1, item({1400, 830, 64, 64})}, {2, item({600, 830, 64, 64})}, {3, item({600, 860, 64, 64})}}, screens);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bounds, support::Rect(600, 830, 64, 64));
    EXPECT_EQ(cut->badges, (std::vector<DockBadge>{{2, {32, 10}}}));
    EXPECT_FALSE(DockNumbers::badgeLayout({{1, item({1400, 830, 64, 64})}}, screens));
    EXPECT_FALSE(DockNumbers::badgeLayout({{1, item({600, 830, 64, 64})}}, {}));

    // A second screen left of the primary one: its icons count too.
    const std::vector<mirat::ScreenFrames> two{{{0, 0, 1440, 900}, {0, 70, 1440, 805}},
                                               {{-1000, 100, 1000, 800}, {-1000, 100, 1000, 800}}};
    const auto left = DockNumbers::badgeLayout({{1, item({-500, 700, 50, 50})}, {2, item({100, 830, 64, 64})}}, two);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->bounds, support::Rect(-500, 700, 664, 194));
    EXPECT_EQ(left->badges, (std::vector<DockBadge>{{1, {25, 10}}, {2, {632, 140}}}));
}

class DockNumbersTest : public ::testing::Test {
protected:
    toolstest::ToolsWorld world;
    std::unique_ptr<WindowTools> tools;
    std::unique_ptr<DockNumbers> numbers;
    std::optional<WindowTools::Scope> toolsScope;
    std::optional<DockNumbers::Scope> numbersScope;

    void SetUp() override {
        // Applications, a separator, a folder and the trash in one row at the bottom.
        std::vector<SimDockItem> items;
        double x = 100;
        auto add = [&](std::string title, std::string subrole, double width = 64) {
            items.push_back(SimDockItem{std::move(title), std::move(subrole), "file:///Applications/" + title + ".app/",
                                        support::Rect(x, 830, width, 64)});
            x += width;
        };
        add("Finder", ax::applicationDockItemSubrole);
        add("Safari", ax::applicationDockItemSubrole);
        add("", ax::separatorDockItemSubrole, 10);
        add("Mail", ax::applicationDockItemSubrole);
        add("Documents", ax::folderDockItemSubrole);
        add("Notes", ax::applicationDockItemSubrole);
        add("Trash", ax::trashDockItemSubrole);
        world.sim.setDockItems(items);
        world.defaults().setBool(WindowTools::dockNumbersKey, true);
        tools = std::make_unique<WindowTools>(world.services);
        numbers = std::make_unique<DockNumbers>(world.services, *tools);
        toolsScope.emplace(*tools);
        numbersScope.emplace(*numbers);
        numbers->start();
    }

    void press(std::uint64_t flags) {
        world.sim.setModifierFlags(flags);
        world.sim.postEvent(EventType::flagsChanged);
    }
    std::vector<std::int64_t> shownNumbers() const {
        std::vector<std::int64_t> shown;
        if (auto* view = numbers->badgeView())
            for (const DockBadge& b : view->badges()) shown.push_back(b.number);
        return shown;
    }
};

TEST_F(DockNumbersTest, HoldingControlOptionNumbersTheApplicationIconsAfterTheDelay) {
    press(controlOption);
    world.queue.advance(0.34);
    EXPECT_EQ(numbers->panel(), nullptr);
    EXPECT_TRUE(numbers->isShowPending());
    world.queue.advance(0.02);
    ASSERT_NE(numbers->panel(), nullptr);
    EXPECT_FALSE(numbers->isShowPending());
    // Finder, Safari, Mail and Notes; the separator, the folder and the trash take no number.
    EXPECT_EQ(shownNumbers(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    const auto& badges = numbers->badgeView()->badges();
    EXPECT_EQ(badges[0].centre, (support::Point{32, 10}));   // Finder at x 100
    EXPECT_EQ(badges[2].centre, (support::Point{170, 10}));  // Mail at x 238
    EXPECT_EQ(badges[3].centre, (support::Point{298, 10}));  // Notes at x 366
    // One panel over the icons, from Finder to Notes, in AppKit coordinates.
    EXPECT_EQ(numbers->panelFrame(), support::Rect(100, 6, 330, 64));
    EXPECT_TRUE(numbers->panel()->isVisible());
    // Clicks go through to the Dock.
    EXPECT_TRUE(numbers->panel()->windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(numbers->panel()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // Releasing the keys takes them away at once.
    press(flag::control);
    EXPECT_EQ(numbers->panel(), nullptr);
}

TEST_F(DockNumbersTest, ReleasedBeforeTheDelayNoBadgesAppear) {
    press(controlOption);
    world.queue.advance(0.2);
    press(0);
    EXPECT_FALSE(numbers->isShowPending());
    world.queue.advance(2);
    EXPECT_EQ(numbers->panel(), nullptr);
}

TEST_F(DockNumbersTest, OnlyControlOptionAloneShowsBadges) {
    const std::uint64_t others[] = {flag::control, flag::option, controlOption | flag::shift,
                                    controlOption | flag::command, controlOption | flag::capsLock,
                                    controlOption | flag::function, controlOption | flag::numericPad};
    for (std::uint64_t flags : others) {
        press(flags);
        world.queue.advance(1);
        EXPECT_EQ(numbers->panel(), nullptr) << std::hex << flags;
    }
    // Device-dependent bits below the mask do not count.
    press(controlOption | 0x0101);
    world.queue.advance(0.36);
    EXPECT_NE(numbers->panel(), nullptr);

    // Shift added hides them; let go of Shift and they come back after the delay.
    press(controlOption | flag::shift);
    EXPECT_EQ(numbers->panel(), nullptr);
    press(controlOption);
    world.queue.advance(0.34);
    EXPECT_EQ(numbers->panel(), nullptr);
    world.queue.advance(0.02);
    EXPECT_NE(numbers->panel(), nullptr);
}

TEST_F(DockNumbersTest, KeysPressedWhileThisApplicationIsActiveAreNotSeen) {
    world.sim.setModifierFlags(controlOption);
    world.sim.postEvent(EventType::flagsChanged, /*toOwnApplication=*/true);
    world.queue.advance(1);
    EXPECT_EQ(numbers->panel(), nullptr);
}

TEST_F(DockNumbersTest, ADockOfTwelveApplicationsGetsNineBadges) {
    std::vector<SimDockItem> items;
    for (int i = 0; i < 12; ++i)
        items.push_back(SimDockItem{"App " + std::to_string(i), ax::applicationDockItemSubrole, std::nullopt,
                                    support::Rect(100 + 64.0 * i, 830, 64, 64)});
    world.sim.setDockItems(items);
    press(controlOption);
    world.queue.advance(0.4);
    EXPECT_EQ(shownNumbers(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(numbers->panelFrame(), support::Rect(100, 6, 9 * 64, 64));
}

TEST_F(DockNumbersTest, ADockThatCannotBeReadShowsNothing) {
    world.sim.setTrusted(false);
    press(controlOption);
    world.queue.advance(1);
    EXPECT_EQ(numbers->panel(), nullptr);
    EXPECT_FALSE(numbers->isShowPending());
}

TEST_F(DockNumbersTest, BadgesStayOnTheirIconsWhenTheApplicationRunsRightToLeft) {
    press(controlOption);
    world.queue.advance(0.4);
    ASSERT_NE(numbers->badgeView(), nullptr);
    const QImage ltr = numbers->badgeView()->grab().toImage();
    press(0);

    QApplication::setLayoutDirection(Qt::RightToLeft);
    press(controlOption);
    world.queue.advance(0.4);
    ASSERT_NE(numbers->badgeView(), nullptr);
    const QImage rtl = numbers->badgeView()->grab().toImage();
    QApplication::setLayoutDirection(Qt::LeftToRight);

    EXPECT_EQ(rtl, ltr);
    // Badge 1's circle is blue left of its number, on Finder's centre line; nothing between the icons' badges.
    const QColor blue = QColor(ltr.pixel(32 - 7, 10));
    EXPECT_GT(blue.blue(), 200);
    EXPECT_LT(blue.red(), 60);
    EXPECT_EQ(qAlpha(ltr.pixel(64, 10)), 0);
}

TEST_F(DockNumbersTest, TurningDockNumbersOffRemovesTheMonitorAndTheBadges) {
    EXPECT_EQ(world.sim.monitorCount(), 1u);
    EXPECT_TRUE(numbers->hasMonitor());
    press(controlOption);
    world.queue.advance(0.4);
    ASSERT_NE(numbers->panel(), nullptr);
    tools->setDockNumbers(false);
    EXPECT_EQ(world.sim.monitorCount(), 0u);
    EXPECT_FALSE(numbers->hasMonitor());
    EXPECT_EQ(numbers->panel(), nullptr);

    // A show on its way when the feature goes off never comes.
    tools->setDockNumbers(true);
    press(controlOption);
    world.queue.advance(0.1);
    tools->setDockNumbers(false);
    world.queue.advance(1);
    EXPECT_EQ(numbers->panel(), nullptr);

    // Off, the keys are not watched.
    press(controlOption);
    world.queue.advance(1);
    EXPECT_EQ(numbers->panel(), nullptr);
}

TEST_F(DockNumbersTest, RestartingWithTheFeatureOnLeavesAPendingShowAlone) {
    press(controlOption);
    world.queue.advance(0.1);
    numbers->start();
    EXPECT_EQ(world.sim.monitorCount(), 1u);
    world.queue.advance(0.3);
    EXPECT_NE(numbers->panel(), nullptr);
}

}  // namespace
