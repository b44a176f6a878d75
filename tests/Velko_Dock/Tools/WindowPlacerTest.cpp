// Placing other applications' windows on the simulated desktop, and the attribute readers beneath.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/WindowPlacer.hpp"
#include "sim/DesktopSim.hpp"
#include "sim/PreferencesSim.hpp"

namespace {

using namespace platform;
using mirat::WindowZone;
using support::Rect;

// Shares a simulated desktop of two screens and one application, process 501. The tests add
// windows to it, place them through their accessibility elements and then compare the frame the
// simulation holds. Googletest builds a new fixture for each test, so windows and recorded writes
// don't carry over.
class WindowPlacerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A primary screen, and a taller one to its right, their top edges in line.
        sim.addScreen({"primary", Rect(0, 0, 1440, 900), Rect(0, 70, 1440, 805)});
        // Screens are given with y growing upwards, while window frames count down from the
        // primary screen's top at 900. This visible frame ends at -180 + 1055 = 875, as the
        // primary's does at 70 + 805, so both start at row 25 for windows.
        sim.addScreen({"right", Rect(1440, -180, 1920, 1080), Rect(1440, -180, 1920, 1055)});
        sim.addApplication({.pid = 501, .name = "Editor"});
    }

    // Finds the element by reading the application's window list and comparing window numbers. An
    // unreadable list counts as empty and gives null, as an unknown number does. The lookup is
    // itself an accessibility read, so fetch the element before delaying answers or calling
    // setTrusted(false).
    AXElementRef windowElement(WindowNumber number) {
        auto app = sim.accessibility().applicationElement(501);
        const auto windows = velko::axElementsAttribute(app, ax::windows).value_or(AXElementList{});
        for (const auto& w : windows)
            if (w->windowNumber().value == number) return w;
        return nullptr;
    }

    SimDesktop sim;
};

TEST_F(WindowPlacerTest, PlacingIntoAZoneOnTheSecondScreenEndsAtTheExactFrame) {
    // The window's centre (2000, 500) lies on the second screen, whose visible frame in top-left
    // coordinates is (1440, 25, 1920, 1055).
    auto n = sim.addWindow({.pid = 501, .title = "Doc", .frame = Rect(1700, 300, 600, 400)});
    auto window = windowElement(n);
    velko::placeWindow(window, WindowZone::rightHalf, sim.screens());
    // The right half starts at 1440 + 1920 / 2 = 2400.
    EXPECT_EQ(sim.window(n)->frame, Rect(2400, 25, 960, 1055));

    // Its edges rounded each, 25 + 52.75 and 25 + 1002.25 rows down.
    velko::placeWindow(window, WindowZone::almostMaximize, sim.screens());
    // The rows run from 77.75, rounded to 78, to 1027.25, rounded to 1027, which leaves 949.
    // Rounding the height of 949.5 by itself could give 950 and move the bottom edge. The columns
    // are inset by 5% of 1920, 96 on each side.
    EXPECT_EQ(sim.window(n)->frame, Rect(1536, 78, 1728, 949));

    // A screen handed in wins over the one under the window.
    velko::placeWindow(window, WindowZone::leftHalf, sim.screens(), sim.screens().screens()[0]);
    // The window still lies on the second screen here, so only the screen passed in can bring it
    // to the primary one.
    EXPECT_EQ(sim.window(n)->frame, Rect(0, 25, 720, 805));
}

// A zone's frame has its edges rounded, not its origin and size: zones that meet share their edge to the
// pixel, and none reaches a row or column past the visible frame, whatever its size and wherever it lies.
TEST(ZoneFrameTest, ZonesThatMeetShareTheirEdgeToThePixelAndNoneLeavesTheVisibleFrame) {
    // Edges that fall on a half round away from zero: 527.5 becomes 528, 550.5 becomes 551 and
    // -500.5 becomes -501. So of 1,001 columns starting at -1001 the left half gets 500 and the
    // right half 501. In the thirds, 333.33 and 666.67 become 333 and 667, which leaves 334 for
    // the middle.
    const struct {
        const char* name;
        Rect visible;
        WindowZone zone;
        Rect frame;
    } cases[] = {
        {"jwm's 1,055 rows, ⌃⌥↑", Rect(0, 0, 1920, 1055), WindowZone::topHalf, Rect(0, 0, 1920, 528)},
        {"jwm's 1,055 rows, ⌃⌥↓", Rect(0, 0, 1920, 1055), WindowZone::bottomHalf, Rect(0, 528, 1920, 527)},
        {"awesome's 1,059 rows below its bar", Rect(0, 21, 1920, 1059), WindowZone::bottomRight, Rect(960, 551, 960, 529)},
        {"left of the primary screen, left half", Rect(-1001, 0, 1001, 701), WindowZone::leftHalf, Rect(-1001, 0, 500, 701)},
        {"left of the primary screen, right half", Rect(-1001, 0, 1001, 701), WindowZone::rightHalf, Rect(-501, 0, 501, 701)},
        {"a third of 1,000 columns", Rect(0, 0, 1000, 700), WindowZone::centerThird, Rect(333, 0, 334, 700)},
        {"the centre keeps the window's size", Rect(0, 0, 1001, 701), WindowZone::center, Rect(101, 51, 800, 600)},
    };
    // The window's size of 800 × 600 shows only in the centre's result: (1001 - 800) / 2 = 100.5
    // gives column 101, and (701 - 600) / 2 = 50.5 gives row 51.
    for (const auto& c : cases) EXPECT_EQ(velko::zoneFrame(c.zone, c.visible, {800, 600}), c.frame) << c.name;

    // The last two pairs mix thirds with two-thirds, so the same dividing line has to come out
    // equal when it is reached from zones of different widths.
    const std::pair<WindowZone, WindowZone> meeting[] = {
        {WindowZone::leftHalf, WindowZone::rightHalf},      {WindowZone::topLeft, WindowZone::topRight},
        {WindowZone::bottomLeft, WindowZone::bottomRight},  {WindowZone::leftThird, WindowZone::centerThird},
        {WindowZone::centerThird, WindowZone::rightThird},  {WindowZone::leftTwoThirds, WindowZone::rightThird},
        {WindowZone::leftThird, WindowZone::rightTwoThirds},
    };
    // Odd sizes, negative origins and a single pixel put the dividing lines on fractions. In the 1
    // × 1 frame the halves meet at 0.5, which rounds to 1: the left half takes the whole column
    // and the right half is empty.
    for (const Rect visible : {Rect(0, 0, 1920, 1055), Rect(-1001, -37, 1001, 701), Rect(1440, 25, 1279, 1059),
                               Rect(0, 0, 1, 1)}) {
        for (const auto& [left, right] : meeting) {
            const Rect a = velko::zoneFrame(left, visible, {}), b = velko::zoneFrame(right, visible, {});
            EXPECT_EQ(a.maxX(), b.minX()) << left.rawValue() << " " << right.rawValue() << " in " << visible.size.width;
        }
        EXPECT_EQ(velko::zoneFrame(WindowZone::topHalf, visible, {}).maxY(),
                  velko::zoneFrame(WindowZone::bottomHalf, visible, {}).minY());
        for (const WindowZone zone : WindowZone::allCases()) {
            // The window is larger than each of these frames, so the centre zone, which otherwise
            // keeps the window's size, has to cut it down to stay inside.
            const Rect f = velko::zoneFrame(zone, visible, {5000, 5000});
            EXPECT_TRUE(visible.contains(f)) << zone.rawValue() << " leaves " << visible.size.width << "x" << visible.size.height;
        }
    }
}

TEST_F(WindowPlacerTest, SetWindowFrameWritesPositionSizePosition) {
    auto n = sim.addWindow({.pid = 501, .title = "Doc", .frame = Rect(10, 10, 300, 200)});
    velko::setWindowFrame(windowElement(n), Rect(100, 50, 640, 480));
    const auto writes = sim.writes();
    // Stops the test on a wrong count, since the lines below index the list.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].attribute, "AXPosition");
    EXPECT_EQ(writes[1].attribute, "AXSize");
    // The position is written again because an application may move its window while resizing it.
    EXPECT_EQ(writes[2].attribute, "AXPosition");
    EXPECT_EQ(std::get<AXValue>(writes[0].value), AXValue::point({100, 50}));
    EXPECT_EQ(std::get<AXValue>(writes[1].value), AXValue::size({640, 480}));
    EXPECT_EQ(sim.window(n)->frame, Rect(100, 50, 640, 480));
}

TEST_F(WindowPlacerTest, AnApplicationThatMovesTheWindowWhileResizingStillEndsAtTheOrigin) {
    auto n = sim.addWindow(
        {.pid = 501, .title = "Shifty", .frame = Rect(200, 200, 300, 300), .resizeShift = {-40, 30}});
    velko::placeWindow(windowElement(n), WindowZone::leftHalf, sim.screens());
    // The resize shifts the window from (0, 25) to (-40, 55), and the second position write brings
    // it back.
    EXPECT_EQ(sim.window(n)->frame, Rect(0, 25, 720, 805));
}

TEST_F(WindowPlacerTest, AWindowThatRefusesAWriteStaysWhereItsApplicationPutsIt) {
    auto fixedSize = sim.addWindow(
        {.pid = 501, .title = "Fixed size", .frame = Rect(200, 200, 300, 300), .resizable = false});
    velko::placeWindow(windowElement(fixedSize), WindowZone::maximize, sim.screens());
    // The two properties are refused independently: the move takes effect although the size stays
    // at 300 × 300.
    EXPECT_EQ(sim.window(fixedSize)->frame, Rect(0, 25, 300, 300));

    auto pinned = sim.addWindow({.pid = 501, .title = "Pinned", .frame = Rect(200, 200, 300, 300), .movable = false});
    velko::placeWindow(windowElement(pinned), WindowZone::maximize, sim.screens());
    // The reverse case: the size is applied at the old origin, so the window reaches column 1640,
    // past the screen's right edge at 1440. Nothing shrinks it to fit.
    EXPECT_EQ(sim.window(pinned)->frame, Rect(200, 200, 1440, 805));

    auto small = sim.addWindow(
        {.pid = 501, .title = "Bounded", .frame = Rect(200, 200, 300, 300), .maxSize = {500, 400}});
    velko::placeWindow(windowElement(small), WindowZone::maximize, sim.screens());
    // A window that stops growing short of its zone stays at the zone's top-left corner and isn't
    // centred.
    EXPECT_EQ(sim.window(small)->frame, Rect(0, 25, 500, 400));
}

// The zone's outer edges hold and the excess grows inwards. For the bottom-right quarter, the
// right edge 1440 - 900 gives x 540 and the bottom edge 830 - 500 gives y 330. The middle third
// keeps its left edge at 2080, as 3080 is still inside 3360. A window larger than the screen
// starts at the visible frame's top-left corner and runs over on the right and at the bottom.
TEST_F(WindowPlacerTest, AWindowLargerThanItsZoneStaysOnTheZonesEdgesInsideTheVisibleFrame) {
    // Visible frames in top-left coordinates: the primary (0, 25, 1440, 805), the right one
    // (1440, 25, 1920, 1055).
    struct Case {
        const char* name;
        Rect from;
        WindowZone zone;
        support::Size minSize;
        Rect expected;
    };
    for (const Case& c : std::vector<Case>{
             {"bottom-right quarter", Rect(100, 100, 300, 300), WindowZone::bottomRight, {900, 500}, Rect(540, 330, 900, 500)},
             {"left half keeps its edge", Rect(100, 100, 300, 300), WindowZone::leftHalf, {900, 300}, Rect(0, 25, 900, 805)},
             {"bottom half", Rect(100, 100, 300, 300), WindowZone::bottomHalf, {300, 600}, Rect(0, 230, 1440, 600)},
             {"right third on the second screen", Rect(2000, 300, 400, 300), WindowZone::rightThird, {1000, 200},
              Rect(2360, 25, 1000, 1055)},
             {"middle third", Rect(2000, 300, 400, 300), WindowZone::centerThird, {1000, 200}, Rect(2080, 25, 1000, 1055)},
             {"larger than the screen", Rect(100, 100, 300, 300), WindowZone::bottomRight, {2000, 1000},
              Rect(0, 25, 2000, 1000)},
         }) {
        // Windows of earlier cases stay on the desktop, so each one is looked up by its own
        // number.
        auto n = sim.addWindow({.pid = 501, .title = c.name, .frame = c.from, .minSize = c.minSize});
        velko::placeWindow(windowElement(n), c.zone, sim.screens());
        EXPECT_EQ(sim.window(n)->frame, c.expected) << c.name;
    }
    // The placements of the panel and of snapping, into a visible frame they found.
    velko::InlineBackground background;
    auto n = sim.addWindow({.pid = 501, .title = "Snapped", .frame = Rect(100, 100, 300, 300), .minSize = {900, 500}});
    // The frame is checked straight after the call, so the background has to finish the work
    // before it returns. The right edge holds again: 1440 - 900 = 540.
    velko::placeInVisibleFrame(background, windowElement(n), WindowZone::topRight, Rect(0, 25, 1440, 805));
    EXPECT_EQ(sim.window(n)->frame, Rect(540, 25, 900, 500));
}

TEST_F(WindowPlacerTest, NothingIsWrittenWithoutAFrameOrAScreen) {
    auto n = sim.addWindow({.pid = 501, .title = "Doc", .frame = Rect(10, 10, 300, 200)});
    auto window = windowElement(n);

    // The answer takes longer than the element's timeout of 0.5, so the window's frame can't be
    // read and placing stops before its first write.
    sim.setAnswerDelay(501, 1);
    window->setMessagingTimeout(0.5);
    velko::placeWindow(window, WindowZone::maximize, sim.screens());
    // Answers are prompt again, so that in the next step the lack of screens is the only reason
    // for writing nothing.
    sim.setAnswerDelay(501, 0);
    EXPECT_TRUE(sim.writes().empty());

    sim.removeScreens();
    velko::placeWindow(window, WindowZone::maximize, sim.screens());
    EXPECT_TRUE(sim.writes().empty());
    velko::placeWindow(nullptr, WindowZone::maximize, sim.screens());
    velko::setWindowFrame(nullptr, Rect(0, 0, 1, 1));
    EXPECT_EQ(sim.window(n)->frame, Rect(10, 10, 300, 200));
}

TEST_F(WindowPlacerTest, AWindowOffEveryScreenGoesToTheMainScreen) {
    auto n = sim.addWindow({.pid = 501, .title = "Lost", .frame = Rect(-5000, -5000, 400, 300)});
    sim.setMainScreen(1);
    velko::placeWindow(windowElement(n), WindowZone::center, sim.screens());
    // The spare room is halved: (1920 - 400) / 2 = 760 and (1055 - 300) / 2 = 377.5. The top edge
    // at 402.5 rounds to 403, which is 25 + 378.
    EXPECT_EQ(sim.window(n)->frame, Rect(1440 + 760, 25 + 378, 400, 300));
}

TEST_F(WindowPlacerTest, AttributeReadersGiveNothingForTheWrongTypeOrAFailure) {
    auto n = sim.addWindow({.pid = 501, .title = "Doc", .frame = Rect(10, 20, 300, 200), .minimized = true});
    auto window = windowElement(n);
    EXPECT_EQ(velko::axStringAttribute(window, ax::title), "Doc");
    EXPECT_FALSE(velko::axStringAttribute(window, ax::minimized));
    // A boolean can be read as a number, true being 1, but not as a string. The readers return
    // optionals, and an empty one compares unequal to a value, so a failed read fails the check
    // without being dereferenced.
    EXPECT_EQ(velko::axNumberAttribute(window, ax::minimized), 1.0);
    EXPECT_FALSE(velko::axNumberAttribute(window, ax::title));
    EXPECT_EQ(velko::axValueAttribute(window, ax::position), AXValue::point({10, 20}));
    EXPECT_FALSE(velko::axValueAttribute(window, ax::title));
    EXPECT_TRUE(velko::axElementAttribute(window, ax::closeButton));
    EXPECT_FALSE(velko::axElementAttribute(window, ax::title));
    EXPECT_FALSE(velko::axElementsAttribute(window, ax::title));
    EXPECT_FALSE(velko::axStringAttribute(window, "AXNothing"));
    EXPECT_FALSE(velko::axStringAttribute(nullptr, ax::title));

    EXPECT_EQ(velko::axFrame(window), Rect(10, 20, 300, 200));
    sim.setTrusted(false);
    // Elements fetched earlier stop answering too, and the frame comes back empty, not as zeros.
    EXPECT_FALSE(velko::axFrame(window));
}

// An element that reports what it is told to, to check how a frame is read from odd answers.
class ScriptedElement : public AXElement {
public:
    // Tests fill this directly. An attribute left out answers noValue, which differs from one that
    // holds a value of the wrong type.
    std::map<std::string, AXAttributeValue> attributes;
    AXResult<AXAttributeValue> copyAttributeValue(const std::string& a) override {
        auto it = attributes.find(a);
        if (it == attributes.end()) return AXResult<AXAttributeValue>::failure(AXError::noValue);
        return AXResult<AXAttributeValue>::success(it->second);
    }
    // Records the attribute's name and reports success but stores no value, so later reads still
    // give what the test set.
    AXError setAttributeValue(const std::string& a, const AXAttributeValue&) override {
        written.push_back(a);
        return AXError::success;
    }
    AXError performAction(const std::string&) override { return AXError::success; }
    AXError setMessagingTimeout(double) override { return AXError::success; }
    AXResult<AXElementRef> elementAtPosition(float, float) override {
        return AXResult<AXElementRef>::failure(AXError::noValue);
    }
    AXResult<WindowNumber> windowNumber() override { return AXResult<WindowNumber>::failure(AXError::failure); }
    AXResult<Pid> pid() override { return AXResult<Pid>::failure(AXError::failure); }
    bool isSameElement(const AXElement& o) const override { return &o == this; }
    std::vector<std::string> written;
};

TEST(AXFrameTest, ReadsBothPartsOrNothing) {
    auto e = std::make_shared<ScriptedElement>();
    e->attributes[ax::position] = AXValue::point({5, 6});
    EXPECT_FALSE(velko::axFrame(e));  // a position but no size
    e->attributes[ax::size] = AXValue::size({7, 8});
    EXPECT_EQ(velko::axFrame(e), Rect(5, 6, 7, 8));
    // A value box of the other kind gives zeros for its part.
    e->attributes[ax::position] = AXValue::size({1, 2});
    // The size box's 1 and 2 don't leak into the origin, and the reading still counts as a
    // success.
    EXPECT_EQ(velko::axFrame(e), Rect(0, 0, 7, 8));
    // Not a value box at all: nothing.
    e->attributes[ax::size] = std::string("big");
    EXPECT_FALSE(velko::axFrame(e));

    // Without a size, placing writes nothing.
    SimDesktop sim;
    // With a screen present, the missing size is the only thing that can keep the placement from
    // writing.
    sim.addScreen({"primary", Rect(0, 0, 1440, 900), Rect(0, 70, 1440, 805)});
    e->attributes.erase(ax::size);
    velko::placeWindow(e, WindowZone::maximize, sim.screens());
    EXPECT_TRUE(e->written.empty());
}

TEST(SystemEdgeTilingTest, OnUnlessTheWindowManagerSaysFalse) {
    struct Case {
        std::optional<PlistValue> stored;
        bool unopenable;
        bool expected;
    };
    // Only a stored boolean false turns tiling off. The string "false", the number 0 and a missing
    // key all leave it on, and so does a stored false in preferences that can't be opened.
    const Case cases[] = {
        {std::nullopt, false, true}, {PlistValue(false), false, false}, {PlistValue(true), false, true},
        {PlistValue("false"), false, true}, {PlistValue(0), false, true}, {PlistValue(false), true, true},
    };
    for (const auto& c : cases) {
        // A new desktop for each case keeps a value stored by one from reaching the next.
        SimDesktop sim;
        SimPreferences& prefs = sim.preferences();
        if (c.stored) prefs.writeFromOtherProgram("com.apple.WindowManager", "EnableTilingByEdgeDrag", *c.stored);
        prefs.setUnopenable("com.apple.WindowManager", c.unopenable);
        const platform::EdgeTiling tiling = velko::systemEdgeTilingEnabled(sim.windowManager());
        EXPECT_EQ(tiling.enabled, c.expected);
        EXPECT_EQ(tiling.desktop, platform::TilingDesktop::unknown);
    }
}

TEST(ShowAppExposeTest, PostsTheDocksNotification) {
    SimDesktop sim;
    velko::showAppExpose(sim.workspace());
    // The whole list is compared, so a second notification would fail the test as well as a
    // missing one.
    EXPECT_EQ(sim.dockNotifications(), (std::vector<std::string>{"com.apple.expose.front.awake"}));
}

}  // namespace
