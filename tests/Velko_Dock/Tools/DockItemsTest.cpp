// The Dock's items as its Accessibility tree gives them, the Dock's edge, and where a panel beside an
// item goes.
#include <gtest/gtest.h>

#include "Velko_Dock/Tools/DockItems.hpp"
#include "Velko_Dock/ToolsWorld.hpp"

namespace {

using namespace platform;
using mirat::DockLayout::Edge;
namespace DockItems = velko::DockItems;

class DockItemsTest : public ::testing::Test {
protected:
    toolstest::ToolsWorld world;
    std::vector<DockItems::Item> read() { return DockItems::read(world.sim.workspace(), world.sim.accessibility()); }
};

TEST_F(DockItemsTest, ReadsEveryItemInTheDocksOrder) {
    EXPECT_TRUE(read().empty());  // no Dock running
    world.sim.setDockItems({
        SimDockItem{"Safari", ax::applicationDockItemSubrole, "file:///Applications/Safari.app/", {100, 840, 60, 60}},
        SimDockItem{"", ax::separatorDockItemSubrole, std::nullopt, {160, 840, 10, 60}},
        SimDockItem{"Downloads", ax::folderDockItemSubrole, "file:///Users/me/Downloads/", {170, 840, 60, 60}},
        SimDockItem{"Trash", ax::trashDockItemSubrole, std::nullopt, {230, 840, 60, 60}},
    });
    const auto items = read();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].title, "Safari");
    EXPECT_TRUE(items[0].isApp);
    EXPECT_EQ(items[0].url, "file:///Applications/Safari.app/");
    EXPECT_EQ(items[0].frame, support::Rect(100, 840, 60, 60));
    EXPECT_TRUE(items[0].element);
    EXPECT_EQ(items[1].title, "");
    EXPECT_FALSE(items[1].isApp);
    EXPECT_FALSE(items[1].url);
    EXPECT_FALSE(items[2].isApp);
    EXPECT_EQ(items[3].title, "Trash");

    // A Dock that does not answer within its quarter second, or without Accessibility: nothing.
    world.sim.setAnswerDelay(90, 0.3);
    EXPECT_TRUE(read().empty());
    world.sim.setAnswerDelay(90, 0);
    world.sim.setTrusted(false);
    EXPECT_TRUE(read().empty());
}

TEST_F(DockItemsTest, TheEdgeComesFromTheDocksPreferenceReadAfreshBottomOtherwise) {
    auto& prefs = world.sim.preferences();
    EXPECT_EQ(DockItems::orientation(prefs), Edge::bottom);
    const struct {
        PlistValue stored;
        Edge expected;
    } cases[] = {{"left", Edge::left},     {"right", Edge::right}, {"bottom", Edge::bottom},
                 {"top", Edge::bottom},    {"Left", Edge::bottom}, {std::int64_t{1}, Edge::bottom}};
    for (const auto& c : cases) {
        // Written by the Dock, not by this application: seen only when read afresh.
        prefs.writeFromOtherProgram("com.apple.dock", "orientation", c.stored);
        EXPECT_EQ(DockItems::orientation(prefs), c.expected);
    }
    prefs.setUnopenable("com.apple.dock", true);
    EXPECT_EQ(DockItems::orientation(prefs), Edge::bottom);
}

TEST_F(DockItemsTest, PanelsGoBesideTheItemInsideTheVisibleFrame) {
    auto& prefs = world.sim.preferences();
    const support::Size panel{660, 200};
    // Bottom Dock: centred over the icon, lifted to the visible frame's bottom.
    EXPECT_EQ(DockItems::panelOrigin(world.sim.screens(), prefs, panel, {600, 840, 60, 60}),
              (support::Point{300, 70}));
    prefs.writeFromOtherProgram("com.apple.dock", "orientation", "left");
    EXPECT_EQ(DockItems::panelOrigin(world.sim.screens(), prefs, panel, {0, 300, 60, 60}),
              (support::Point{66, 470}));

    // An item on no screen: the main screen's visible frame keeps the panel in.
    prefs.writeFromOtherProgram("com.apple.dock", "orientation", "bottom");
    world.sim.addScreen(SimScreen{"right", support::Rect(1440, 0, 1920, 1080), support::Rect(1440, 0, 1920, 1055), 1});
    world.sim.setMainScreen(1);
    EXPECT_EQ(DockItems::panelOrigin(world.sim.screens(), prefs, panel, {5000, 5000, 60, 60}),
              (support::Point{2694, 0}));
}

TEST_F(DockItemsTest, PressingANumberReadsTheDockAfresh) {
    world.sim.addApplication(SimApplication{501, "Mail", "com.apple.mail", "/Applications/Mail.app"});
    world.sim.setDockItems({SimDockItem{"Mail", ax::applicationDockItemSubrole, "file:///Applications/Mail.app/", {0, 840, 60, 60}}});
    bool done = false;
    DockItems::pressNumbered(world.services, 1, [&] { done = true; });
    EXPECT_FALSE(done);
    world.queue.runPending();
    EXPECT_TRUE(done);
    EXPECT_EQ(world.sim.frontmost(), 501);

    world.sim.setDockItems({});
    done = false;
    DockItems::pressNumbered(world.services, 1, [&] { done = true; });
    world.queue.runPending();
    EXPECT_TRUE(done);
    EXPECT_EQ(world.sim.actions().size(), 2u);  // the press and the activation, once
}

}  // namespace
