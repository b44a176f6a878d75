// The window switcher on the simulated desktop, driven through its hot keys and the test clock: the
// window selected first, stepping while loading and while shown, switching when ⌥ goes up (before or
// after the list arrives), ⌥Escape, clicks, and where and how big the panel is.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>

#include <deque>

#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/Qt/QtScreensWorld.hpp"
#include "Velko_Dock/ToolsWorld.hpp"
#include "Velko_Dock/Views/WindowSwitcherView.hpp"

namespace {

using namespace platform;
using velko::WindowSwitcher;
using Strings = std::vector<std::string>;
namespace mod = hotKeyModifier;

// Background work that can be held back, so that an opening stays in its loading phase until the
// test lets its window list be read.
class HeldBackground final : public velko::Background {
public:
    void run(Work work) override {
        ++runs;
        if (holding)
            held.push_back(std::move(work));
        else if (work)
            work();
    }
    void release() {
        holding = false;
        while (!held.empty()) {
            Work work = std::move(held.front());
            held.pop_front();
            if (work) work();
        }
    }
    bool holding = false;
    int runs = 0;
    std::deque<Work> held;
};

class WindowSwitcherTest : public ::testing::Test {
protected:
    WindowSwitcherTest() {
        tools.setSwitcher(true);
        world.addApp(editor, "Editor");
        world.addApp(mail, "Mail");
    }

    toolstest::ToolsWorld world;
    HeldBackground background;
    velko::ToolServices services{world.sim.desktop(), world.queue, background, world.hotKeyHandler};
    velko::WindowTools tools{services};
    velko::WindowTools::Scope toolsScope{tools};
    velko::WindowThumbnails thumbnails{services};
    velko::WindowThumbnails::Scope thumbnailsScope{thumbnails};
    WindowSwitcher switcher{services, tools};
    WindowSwitcher::Scope switcherScope{switcher};

    static constexpr Pid editor = 501;
    static constexpr Pid mail = 502;

    // Windows in list order (each one behind the ones before).
    std::vector<WindowNumber> addWindows(int count, Pid pid = editor) {
        std::vector<WindowNumber> numbers;
        for (int i = 0; i < count; ++i)
            numbers.push_back(world.addWindow(pid, "W" + std::to_string(numbers.size()), {100, 100, 800, 600}));
        return numbers;
    }
    void holdOption(bool held) { world.sim.setModifierFlags(held ? modifierFlag::option : 0); }
    // A hot key as the user presses it; what it does runs on the main queue.
    void press(std::uint32_t keyCode, std::uint32_t modifiers = mod::option) {
        ASSERT_TRUE(world.sim.pressHotKey(keyCode, modifiers)) << keyCode;
        world.queue.runPending();
    }
    void tab() { press(48); }
    void shiftTab() { press(48, mod::option | mod::shift); }
    bool panelKeysRegistered() {
        const std::uint32_t keys[] = {53, 123, 124, 126, 125};
        int registered = 0;
        for (std::uint32_t key : keys) registered += world.sim.isHotKeyRegistered(key, mod::option);
        EXPECT_TRUE(registered == 0 || registered == 5) << registered;
        return registered == 5;
    }
    std::vector<WindowNumber> offered() const {
        std::vector<WindowNumber> ids;
        for (const auto& w : switcher.windows()) ids.push_back(w.id);
        return ids;
    }
    // The actions on the desktop since the last call.
    Strings newActions() {
        const Strings all = world.sim.actions();
        Strings fresh(all.begin() + std::ptrdiff_t(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    // The editor starts again with `count` windows and nothing else.
    std::vector<WindowNumber> freshEditor(int count) {
        world.sim.terminateApplication(editor);
        world.addApp(editor, "Editor");
        return addWindows(count);
    }
    // The panel is gone, its keys and watch with it, and nothing was brought forward.
    void expectIdleWithoutSwitching() {
        EXPECT_FALSE(switcher.panel);
        EXPECT_FALSE(switcher.loading);
        EXPECT_FALSE(panelKeysRegistered());
        EXPECT_TRUE(world.sim.actions().empty());
    }

private:
    std::size_t seen_ = 0;
};

TEST_F(WindowSwitcherTest, OptionTabShowsThePanelWithTheSecondWindowSelected) {
    const auto w = addWindows(3);
    holdOption(true);
    tab();
    ASSERT_TRUE(switcher.panel);
    EXPECT_FALSE(switcher.loading);
    EXPECT_EQ(offered(), w);
    EXPECT_EQ(switcher.selection(), 1);
    EXPECT_TRUE(panelKeysRegistered());
    EXPECT_TRUE(world.sim.actions().empty());
    // Pictures are asked for the offered windows once the panel is up, at the size the cards show
    // them: 800 × 600 into 180 × 111.6.
    EXPECT_EQ(thumbnails.images().size(), 3u);
    EXPECT_EQ(thumbnails.images().at(w[0]).size(), QSize(148, 111));
    // The view takes the style of the moment; a grid of three is 3 × 198 by 150, plus the padding.
    auto* view = qobject_cast<velko::WindowSwitcherView*>(switcher.panel->contentView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->style(), WindowSwitcher::Style::grid);
    EXPECT_EQ(view->sizeHint(), QSize(594 + 24, 150 + 24));
    EXPECT_TRUE(switcher.panel->isVisible());
    EXPECT_FALSE(switcher.panel->isActiveWindow());
    EXPECT_EQ(switcher.panel->level(), velko::FloatingPanel::popUpMenuLevel);
}

TEST_F(WindowSwitcherTest, ThePanelIsCentredOnTheScreenUnderThePointerAndKeptInsideIt) {
    world.sim.addScreen(SimScreen{"right", support::Rect(1440, 0, 1000, 700), support::Rect(1440, 0, 1000, 650), 1});
    addWindows(40);
    holdOption(true);
    world.sim.movePointer(support::Point{2000, 300});
    tools.setSwitcherStyle(WindowSwitcher::Style::list);  // 560 × 560 plus padding: fits
    tab();
    ASSERT_TRUE(switcher.panel);
    const support::Rect frame = switcher.panel->frame();
    EXPECT_EQ(frame.size, (support::Size{584, 584}));
    EXPECT_NEAR(frame.midX(), 1940, 0.5);
    EXPECT_NEAR(frame.midY(), 325, 0.5);

    // A grid of 40 is 1212 × 664 with its padding: 40 points narrower and lower than the screen's
    // visible frame at most.
    press(53);
    tools.setSwitcherStyle(WindowSwitcher::Style::grid);
    tab();
    ASSERT_TRUE(switcher.panel);
    EXPECT_EQ(switcher.panel->frame().size, (support::Size{960, 610}));
    EXPECT_NEAR(switcher.panel->frame().midX(), 1940, 0.5);

    // A pointer outside every screen: the main screen.
    press(53);
    world.sim.movePointer(support::Point{-5000, -5000});
    tab();
    ASSERT_TRUE(switcher.panel);
    EXPECT_EQ(switcher.panel->frame().size, (support::Size{1212, 664}));
    EXPECT_NEAR(switcher.panel->frame().midY(), 70 + 805 / 2.0, 0.5);
}

TEST_F(WindowSwitcherTest, WithoutAnyScreenThePanelSizeIsZeroNotNegative) {
    addWindows(2);
    world.sim.removeScreens();
    holdOption(true);
    tab();
    ASSERT_TRUE(switcher.panel);
    EXPECT_EQ(switcher.panel->width(), 0);
    EXPECT_EQ(switcher.panel->height(), 0);
    const support::Size fitting{420, 174};
    EXPECT_EQ(WindowSwitcher::panelSize(fitting, support::Rect()), (support::Size{0, 0}));
    EXPECT_EQ(WindowSwitcher::panelSize(fitting, support::Rect(0, 0, 30, 100)), (support::Size{0, 60}));
    EXPECT_EQ(WindowSwitcher::panelSize(fitting, support::Rect(0, 0, 2000, 1000)), fitting);
}

TEST_F(WindowSwitcherTest, PressesWhileLoadingAreCountedFromTheStartAndWrap) {
    const struct {
        int windows;
        bool backward;         // opened with ⌥⇧Tab
        std::vector<int> more;  // +1 Tab, −1 ⇧Tab while the list loads
        std::int64_t selected;
    } cases[] = {
        {5, false, {+1, +1}, 3},      {3, false, {+1, +1}, 0}, {5, true, {}, 4}, {5, true, {+1}, 0},
        {4, true, {-1, -1, -1}, 0},   {1, false, {+1}, 0},     {2, false, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.windows << (c.backward ? " backward" : " forward"));
        freshEditor(c.windows);
        holdOption(true);
        background.holding = true;
        const int runsBefore = background.runs;
        c.backward ? shiftTab() : tab();
        EXPECT_TRUE(switcher.loading);
        for (int s : c.more) s > 0 ? tab() : shiftTab();
        EXPECT_EQ(background.runs, runsBefore + 1);  // one list for the opening, no second fetch
        EXPECT_FALSE(switcher.panel);
        background.release();
        world.queue.runPending();
        ASSERT_TRUE(switcher.panel);
        EXPECT_EQ(switcher.selection(), c.selected);
        press(53);  // ⌥Escape
    }
}

TEST_F(WindowSwitcherTest, TabShiftTabAndTheArrowsStepAndWrapWhileShown) {
    addWindows(5);
    holdOption(true);
    tab();
    ASSERT_EQ(switcher.selection(), 1);
    const struct {
        std::uint32_t keyCode, modifiers;
        std::int64_t selected;
    } presses[] = {
        {48, mod::option, 2},  {48, mod::option, 3},  {48, mod::option, 4},  {48, mod::option, 0},
        {48, mod::option | mod::shift, 4}, {123, mod::option, 3}, {124, mod::option, 4}, {124, mod::option, 0},
        {50, mod::option, 1},  // ⌥ with the grave-accent key steps like Tab while shown
        {124, mod::option, 2},
        // A grid of five has four columns: a row down from 2 wraps over the whole list to 1.
        {125, mod::option, 1}, {126, mod::option, 2},
    };
    for (const auto& p : presses) {
        press(p.keyCode, p.modifiers);
        EXPECT_EQ(switcher.selection(), p.selected) << p.keyCode;
    }
    EXPECT_TRUE(switcher.panel);
    EXPECT_TRUE(world.sim.actions().empty());

    // The rows follow the style set now, not the one the panel shows.
    tools.setSwitcherStyle(WindowSwitcher::Style::list);
    press(125);
    EXPECT_EQ(switcher.selection(), 3);
    auto* view = qobject_cast<velko::WindowSwitcherView*>(switcher.panel->contentView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->style(), WindowSwitcher::Style::grid);
}

TEST_F(WindowSwitcherTest, AGridOfOneWindowStaysOnItsWindow) {
    addWindows(1);
    holdOption(true);
    tab();
    ASSERT_TRUE(switcher.panel);
    EXPECT_EQ(switcher.selection(), 0);
    for (std::uint32_t key : {125u, 126u, 123u, 124u, 48u}) {
        press(key);
        EXPECT_EQ(switcher.selection(), 0);
    }
}

TEST_F(WindowSwitcherTest, ReleasingOptionSwitchesToTheSelectedWindowWithinOneTick) {
    const auto w = addWindows(2);
    const auto other = world.addWindow(mail, "Inbox", {0, 0, 900, 700});
    world.sim.setFrontmost(editor);
    holdOption(true);
    tab();
    tab();  // the Mail window, third in the list
    ASSERT_EQ(switcher.selection(), 2);
    world.queue.advance(0.09);  // ⌥ still held: the watch keeps looking
    EXPECT_TRUE(switcher.panel);
    EXPECT_TRUE(world.sim.actions().empty());

    holdOption(false);
    world.queue.advance(0.03);
    EXPECT_FALSE(switcher.panel);
    EXPECT_FALSE(panelKeysRegistered());
    EXPECT_EQ(world.sim.actions(), (Strings{"raise window " + std::to_string(other), "activate 502", "activate 502"}));
    EXPECT_EQ(world.sim.windowOrder().front(), other);
    EXPECT_EQ(world.sim.frontmost(), mail);
    EXPECT_EQ(world.queue.scheduledCount(), 0u);  // the watch is gone
    EXPECT_EQ(offered(), (std::vector<WindowNumber>{w[0], w[1], other}));
}

TEST_F(WindowSwitcherTest, OptionReleasedBeforeTheListArrivesSwitchesAtOnceWithoutAPanel) {
    const struct {
        int windows;
        bool backward;
        int selected;
    } cases[] = {{3, false, 1}, {3, true, 2}, {1, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.windows << (c.backward ? " backward" : " forward"));
        const auto w = freshEditor(c.windows);
        newActions();
        holdOption(true);
        background.holding = true;
        c.backward ? shiftTab() : tab();
        holdOption(false);
        background.release();
        world.queue.runPending();
        EXPECT_FALSE(switcher.panel);
        EXPECT_FALSE(switcher.loading);
        EXPECT_FALSE(panelKeysRegistered());
        const WindowNumber chosen = w[std::size_t(c.selected)];
        EXPECT_EQ(newActions(), (Strings{"raise window " + std::to_string(chosen), "activate 501", "activate 501"}));
        EXPECT_EQ(world.sim.windowOrder().front(), chosen);
        world.queue.advance(1);
        EXPECT_TRUE(newActions().empty());  // no watch was left behind
    }
}

TEST_F(WindowSwitcherTest, OptionEscapeClosesWithoutSwitchingAndKeepsTheList) {
    const auto w = addWindows(3);
    holdOption(true);
    tab();
    ASSERT_TRUE(switcher.panel);
    press(53);
    expectIdleWithoutSwitching();
    EXPECT_EQ(offered(), w);
    EXPECT_EQ(world.queue.scheduledCount(), 0u);
    holdOption(false);
    world.queue.advance(1);
    EXPECT_TRUE(world.sim.actions().empty());
    // ⌥Escape is the switcher's only while it is shown.
    EXPECT_FALSE(world.sim.pressHotKey(53, mod::option));
}

TEST_F(WindowSwitcherTest, NoWindowsShowsAndSwitchesNothingAndTheNextPressOpensAnew) {
    holdOption(true);
    tab();
    expectIdleWithoutSwitching();
    EXPECT_TRUE(switcher.windows().empty());

    // The next press opens again (and may find windows now).
    const auto w = addWindows(2);
    background.holding = true;
    tab();
    EXPECT_TRUE(switcher.loading);
    background.release();
    world.queue.runPending();
    EXPECT_EQ(offered(), w);
    press(53);

    // A list that comes back empty leaves the former one in place.
    world.sim.terminateApplication(editor);
    tab();
    expectIdleWithoutSwitching();
    EXPECT_EQ(offered(), w);
}

TEST_F(WindowSwitcherTest, AtMostFortyWindowsAreOfferedInListOrder) {
    const auto w = addWindows(45);
    holdOption(true);
    tab();
    EXPECT_EQ(offered(), std::vector<WindowNumber>(w.begin(), w.begin() + 40));
    shiftTab();
    shiftTab();
    EXPECT_EQ(switcher.selection(), 39);
}

TEST_F(WindowSwitcherTest, TheGraveAccentKeyOffersTheFrontmostApplicationsWindowsOrAllWithoutOne) {
    const auto e = addWindows(2, editor);
    const auto m = addWindows(2, mail);
    holdOption(true);
    world.sim.setFrontmost(mail);
    press(50);
    EXPECT_EQ(offered(), m);
    press(53);
    world.sim.setFrontmost(std::nullopt);
    press(50);
    EXPECT_EQ(offered(), (std::vector<WindowNumber>{e[0], e[1], m[0], m[1]}));
}

TEST_F(WindowSwitcherTest, AMinimizedWindowOfAHiddenApplicationIsRestoredRaisedAndActivated) {
    addWindows(1);
    const auto minimized = world.addWindow(mail, "Draft", {0, 0, 900, 700}, [](SimWindow& sw) { sw.minimized = true; });
    world.sim.setApplicationHidden(mail, true);
    holdOption(true);
    tab();
    ASSERT_EQ(offered().at(1), minimized);
    holdOption(false);
    world.queue.advance(0.03);
    EXPECT_EQ(world.sim.actions(),
              (Strings{"unhide 502", "raise window " + std::to_string(minimized), "activate 502", "activate 502"}));
    ASSERT_FALSE(world.sim.writes().empty());
    EXPECT_EQ(world.sim.writes().front().attribute, "AXMinimized");
    EXPECT_EQ(std::get<bool>(world.sim.writes().front().value), false);
    EXPECT_FALSE(world.sim.window(minimized)->minimized);
    EXPECT_FALSE(world.sim.application(mail)->hidden);
}

TEST_F(WindowSwitcherTest, AWindowOnAnotherSpaceActivatesItsApplicationButRaisesNoWindow) {
    addWindows(1);
    const auto away = world.addWindow(mail, "Elsewhere", {0, 0, 900, 700}, [](SimWindow& sw) { sw.spaces = {2}; });
    holdOption(true);
    tab();
    ASSERT_EQ(offered().at(1), away);
    ASSERT_FALSE(switcher.windows()[1].element);
    holdOption(false);
    world.queue.advance(0.03);
    EXPECT_EQ(world.sim.actions(), (Strings{"activate 502", "activate 502"}));
    EXPECT_EQ(world.sim.frontmost(), mail);
}

TEST_F(WindowSwitcherTest, AClickOnAWindowSelectsAndSwitchesToIt) {
    const auto w = addWindows(4);
    holdOption(true);
    tab();
    ASSERT_TRUE(switcher.panel);
    auto* view = qobject_cast<velko::WindowSwitcherView*>(switcher.panel->contentView());
    ASSERT_NE(view, nullptr);
    QWidget* card = view->item(3);
    ASSERT_NE(card, nullptr);
    const QPointF at(20, 20);
    QMouseEvent down(QEvent::MouseButtonPress, at, card->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent up(QEvent::MouseButtonRelease, at, card->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(card, &down);
    QApplication::sendEvent(card, &up);
    world.queue.runPending();
    EXPECT_EQ(switcher.selection(), 3);
    EXPECT_FALSE(switcher.panel);
    EXPECT_EQ(world.sim.actions(), (Strings{"raise window " + std::to_string(w[3]), "activate 501", "activate 501"}));
}

// On Qt's own screens at whatever device pixel ratio they have: the panel is centred on the screen
// under the pointer as Qt measures it, at the view's size, and kept 40 of Qt's points inside.
class WindowSwitcherAtAnyRatio : public WindowSwitcherTest {
protected:
    qtscreenstest::SimOnQtScreens screens{world.sim};
};

TEST_F(WindowSwitcherAtAnyRatio, ThePanelIsCentredOnTheScreenUnderThePointerInQtsPixels) {
    addWindows(40);
    holdOption(true);
    for (QScreen* s : qtscreenstest::qtScreens()) {
        const QRect available = s->availableGeometry();
        world.sim.movePointer(qtscreenstest::topLeftDevicePoint(QPointF(available.center()), s));
        for (WindowSwitcher::Style style : {WindowSwitcher::Style::list, WindowSwitcher::Style::grid}) {
            SCOPED_TRACE(s->name().toStdString() + " at " + std::to_string(s->devicePixelRatio()) + ", " +
                         std::string(WindowSwitcher::rawValue(style)));
            tools.setSwitcherStyle(style);
            const int captures = world.sim.captureCount();
            tab();
            ASSERT_TRUE(switcher.panel);
            const QSize fitting = switcher.panel->contentView()->sizeHint();
            const QRect panel = switcher.panel->geometry();
            EXPECT_EQ(panel.size(), QSize(std::min(fitting.width(), available.width() - 40),
                                          std::min(fitting.height(), available.height() - 40)));
            EXPECT_NEAR(QRectF(panel).center().x(), QRectF(available).center().x(), 1);
            EXPECT_NEAR(QRectF(panel).center().y(), QRectF(available).center().y(), 1);
            EXPECT_EQ(qtscreenstest::screenOf(*switcher.panel), s);
            // The grid's pictures at its cards' size in the screen's pixels; the list shows none.
            const double r = s->devicePixelRatio();
            if (style == WindowSwitcher::Style::grid)
                EXPECT_EQ(thumbnails.images().begin()->second.size(),
                          QSize(int(800 * 111.6 * r / 600), int(111.6 * r)));
            else
                EXPECT_EQ(world.sim.captureCount(), captures);
            press(53);
        }
    }
}

}  // namespace
