// The Dock preview's content: its grid of cards, and what a click on a card, its close and minimize
// buttons and "Все окна" do to the windows of the simulated desktop.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>

#include <memory>

#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"
#include "Velko_Dock/Views/DockPreviewView.hpp"
#include "Velko_Dock/Views/WindowCard.hpp"

namespace {

using namespace platform;
using velko::DockPreviewView;
using velko::WindowInfo;

// Sends a left press and its release straight to the widget, both at one point: halfway across and
// 20 points down. sendEvent delivers at once, so the widget's handlers have run when this returns;
// work put on the world's queue waits until a test runs it.
void click(QWidget* widget) {
    const QPointF at(widget->width() / 2.0, 20);
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

bool contains(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// The usual path is to fill the simulated desktop, read it back through listed(), change that list
// where the case needs it, and hand it to makeView(). Mail starts frontmost, so finding Notes in
// front later proves an activation.
class DockPreviewViewTest : public ::testing::Test {
protected:
    static constexpr Pid app = 501, other = 502;

    toolstest::ToolsWorld world;
    velko::WindowThumbnails thumbnails{world.services};
    int doneCalls = 0;
    std::vector<std::string> actionsAtDone;  // what the desktop had seen when `done` ran
    // Declared last so that it is destroyed first: it is built from world.services and thumbnails,
    // which stand above it.
    std::unique_ptr<DockPreviewView> view;

    void SetUp() override {
        world.addApp(app, "Notes");
        world.addApp(other, "Mail");
        world.sim.setFrontmost(other);
    }

    // The application's windows as the listing gives them, with their Accessibility elements.
    std::vector<WindowInfo> listed() {
        std::vector<WindowInfo> list;
        velko::WindowTools::windows(world.services, app, [&](std::vector<WindowInfo> l) { list = std::move(l); });
        // The callback fills `list` by reference, so it has to run before the return; blocking
        // work is inline here, and running the queue is enough to deliver the result.
        world.queue.runPending();
        return list;
    }
    void makeView(std::vector<WindowInfo> windows) {
        view = std::make_unique<DockPreviewView>(
            std::move(windows), app,
            [this] {
                ++doneCalls;
                actionsAtDone = world.sim.actions();
            },
            world.services, thumbnails);
    }
    // Adds windows titled Note 1 to Note n, each 100 points right of the one before, and returns
    // the number of the first; with n = 0 it returns 0.
    WindowNumber addWindows(int n) {
        WindowNumber first = 0;
        for (int i = 1; i <= n; ++i) {
            const WindowNumber w = world.addWindow(app, "Note " + std::to_string(i), {100.0 * i, 100, 600, 400});
            if (i == 1) first = w;
        }
        return first;
    }
};

TEST_F(DockPreviewViewTest, FiveWindowsMakeTwoRowsOfFourAndOneUnderTheApplicationsName) {
    addWindows(5);
    makeView(listed());
    ASSERT_EQ(view->cards().size(), 5u);
    EXPECT_EQ(view->columns(), 4);
    EXPECT_EQ(view->headerText(), QString("Notes"));
    EXPECT_EQ(view->allWindowsButton()->text(), QString("Все окна"));

    const auto& cards = view->cards();
    const int top = cards[0]->y();
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(cards[i]->y(), top);
        EXPECT_EQ(cards[i]->x() - cards[i - 1]->x(), 212 + 4);
    }
    EXPECT_EQ(cards[4]->x(), cards[0]->x());
    EXPECT_EQ(cards[4]->y(), top + cards[0]->height() + 4);
    // An edge of 8 on both sides, four cards of 212 and three gaps of 4: 8 + 848 + 12 + 8 = 876.
    EXPECT_EQ(view->width(), 8 + 4 * 212 + 3 * 4 + 8);
    for (auto* card : cards) {
        EXPECT_EQ(card->cardWidth(), 200);
        EXPECT_FALSE(card->selected());
        EXPECT_FALSE(card->showsApp());
        EXPECT_TRUE(card->actions());
    }
}

TEST_F(DockPreviewViewTest, RightToLeftTheCardsRunFromTheRightUnderTheNameAtTheRight) {
    // Set before the view is built and kept until the test ends, so building and drawing both
    // happen right to left.
    toolstest::RightToLeft rtl;
    addWindows(5);
    makeView(listed());
    const QImage image = view->grab().toImage();
    ASSERT_FALSE(image.isNull());
    const auto& cards = view->cards();
    // A card's own x() is relative to its parent, so the rectangles are mapped into the view
    // before they are compared with its width.
    auto in = [&](QWidget* w) { return QRect(w->mapTo(view.get(), QPoint(0, 0)), w->size()); };
    for (int i = 1; i < 4; ++i) EXPECT_EQ(in(cards[i - 1]).x() - in(cards[i]).x(), 212 + 4) << i;
    EXPECT_GE(in(cards[0]).right(), view->width() - 1 - 8 - (212 - 200));  // in the rightmost column
    EXPECT_EQ(in(cards[4]).x(), in(cards[0]).x());  // the second row starts at the right again
    EXPECT_GT(in(cards[4]).y(), in(cards[0]).y());
    EXPECT_LT(in(view->allWindowsButton()).right(), view->width() / 2);
}

TEST_F(DockPreviewViewTest, ThreeSampleWindowsWithoutElementsDrawStandalone660Wide) {
    std::vector<WindowInfo> samples;
    for (int k = 1; k <= 3; ++k) {
        WindowInfo w;
        // Made-up numbers: this test adds no such window to the simulated desktop, and `element`
        // is left unset.
        w.id = WindowNumber(900000 + k);
        w.pid = app;
        w.app = "Velko Dock";
        w.title = "Window " + std::to_string(k);
        w.frame = support::Rect(0, 0, 800, 500);
        w.minimized = k == 3;
        w.onScreen = true;
        samples.push_back(w);
    }
    makeView(samples);
    // Three cards and two gaps between the edges: 8 + 636 + 8 + 8 = 660.
    EXPECT_EQ(view->width(), 660);
    // The name comes from the windows' `app` text, not from the simulated application with that
    // pid, which is called Notes.
    EXPECT_EQ(view->headerText(), QString("Velko Dock"));
    EXPECT_EQ(view->columns(), 3);
    // Without an element a card offers no buttons.
    for (auto* card : view->cards()) EXPECT_FALSE(card->actions());
    // The view has not been shown, so isVisible() would be false; isVisibleTo() asks whether the
    // badge would show if its card did.
    EXPECT_TRUE(view->cards()[2]->minimizedBadge()->isVisibleTo(view->cards()[2]));
    const QImage image = view->grab().toImage();
    EXPECT_EQ(image.width(), 660);
    EXPECT_GT(image.height(), 150);
}

TEST_F(DockPreviewViewTest, ClosingTakesTheCardAwayAndTheLastOneTakesThePanel) {
    const WindowNumber first = addWindows(3);
    makeView(listed());
    const WindowNumber second = view->windows()[1].id;

    view->cards()[1]->closeButton()->click();
    EXPECT_FALSE(world.sim.window(second).has_value());
    EXPECT_TRUE(contains(world.sim.actions(), "press close button of window " + std::to_string(second)));
    EXPECT_EQ(view->windows().size(), 2u);
    EXPECT_EQ(view->cards().size(), 2u);
    EXPECT_EQ(view->columns(), 2);
    EXPECT_EQ(view->width(), 8 + 2 * 212 + 4 + 8);
    EXPECT_EQ(doneCalls, 0);

    // Closing the first entry moves the next one to index 0, so the same line twice empties the
    // list. `done` runs on the second call, when no card is left.
    view->closeWindow(view->windows()[0]);
    view->closeWindow(view->windows()[0]);
    EXPECT_TRUE(view->cards().empty());
    EXPECT_EQ(doneCalls, 1);
    EXPECT_FALSE(world.sim.window(first).has_value());
}

TEST_F(DockPreviewViewTest, AWindowWhoseCloseButtonCannotBeReadStaysOpenButLosesItsCard) {
    // With closable off the window survives the request, yet its card goes; as it was the only
    // card, `done` runs too.
    const WindowNumber stubborn =
        world.addWindow(app, "Stubborn", {0, 0, 600, 400}, [](SimWindow& w) { w.closable = false; });
    makeView(listed());
    view->closeWindow(view->windows()[0]);
    EXPECT_TRUE(world.sim.window(stubborn).has_value());
    EXPECT_TRUE(view->cards().empty());
    EXPECT_EQ(doneCalls, 1);
}

TEST_F(DockPreviewViewTest, MinimisingKeepsThePanelAndALaterClickBringsTheWindowBack) {
    addWindows(2);
    makeView(listed());
    const WindowNumber second = view->windows()[1].id;
    view->cards()[1]->minimizeButton()->click();
    EXPECT_TRUE(world.sim.window(second)->minimized);
    EXPECT_TRUE(view->windows()[1].minimized);
    EXPECT_TRUE(view->card(second)->window().minimized);
    EXPECT_FALSE(view->card(second)->minimizeButton()->isEnabled());
    EXPECT_EQ(doneCalls, 0);

    // Forgets the writes made by minimizing, so that front() below is the first write caused by
    // the click.
    world.sim.clearWrites();
    click(view->card(second));
    EXPECT_EQ(doneCalls, 1);
    EXPECT_FALSE(world.sim.window(second)->minimized);
    ASSERT_FALSE(world.sim.writes().empty());
    EXPECT_EQ(world.sim.writes().front().attribute, ax::minimized);
    EXPECT_EQ(world.sim.windowOrder().front(), second);
    EXPECT_EQ(world.sim.frontmost(), std::optional<Pid>(app));
}

TEST_F(DockPreviewViewTest, ClickingACardOfAHiddenApplicationUnhidesRaisesAndActivatesAfterThePanelWent) {
    addWindows(2);
    auto list = listed();  // listed while the application shows
    // Hidden after listing, so the view works from a list made while the application was showing
    // and still has to unhide it on the click.
    world.sim.setApplicationHidden(app, true);
    makeView(list);
    const WindowNumber second = view->windows()[1].id;
    click(view->card(second));
    EXPECT_EQ(doneCalls, 1);
    // The snapshot was taken inside `done`. Neither action is in it, so both came later.
    EXPECT_FALSE(contains(actionsAtDone, "unhide 501"));
    EXPECT_FALSE(contains(actionsAtDone, "raise window " + std::to_string(second)));
    const auto actions = world.sim.actions();
    // Gives an entry's position, or the list's size when it is missing. A missing raise would
    // therefore pass the order check below, which is why both entries are asserted first.
    auto at = [&](const std::string& a) { return std::find(actions.begin(), actions.end(), a) - actions.begin(); };
    ASSERT_TRUE(contains(actions, "unhide 501"));
    ASSERT_TRUE(contains(actions, "raise window " + std::to_string(second)));
    EXPECT_LT(at("unhide 501"), at("raise window " + std::to_string(second)));
    EXPECT_FALSE(world.sim.application(app)->hidden);
    EXPECT_EQ(world.sim.frontmost(), std::optional<Pid>(app));
    EXPECT_EQ(world.sim.windowOrder().front(), second);
}

TEST_F(DockPreviewViewTest, AWindowWithoutAnElementIsOnlyBroughtForwardByActivatingItsApplication) {
    addWindows(1);
    auto list = listed();
    list[0].element = nullptr;
    makeView(list);
    EXPECT_FALSE(view->cards()[0]->actions());
    click(view->cards()[0]);
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(world.sim.frontmost(), std::optional<Pid>(app));
    // rfind with position 0 tests for a prefix, so this rules out a raise of any window, whatever
    // its number.
    for (const auto& action : world.sim.actions()) EXPECT_EQ(action.rfind("raise window", 0), std::string::npos);
}

TEST_F(DockPreviewViewTest, AllWindowsActivatesTheApplicationAndAQuarterSecondLaterShowsAppExpose) {
    addWindows(2);
    makeView(listed());
    view->allWindowsButton()->click();
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(world.sim.frontmost(), std::optional<Pid>(app));
    // The view may go with the panel; the request still comes.
    view.reset();
    // 0.24 and then 0.02 bracket the quarter second: nothing at 0.24, the notification by 0.26.
    world.queue.advance(0.24);
    EXPECT_TRUE(world.sim.dockNotifications().empty());
    world.queue.advance(0.02);
    EXPECT_EQ(world.sim.dockNotifications(), std::vector<std::string>{"com.apple.expose.front.awake"});
}

TEST_F(DockPreviewViewTest, AnApplicationThatHasQuitIsNeitherActivatedNorUnhidden) {
    addWindows(1);
    makeView(listed());
    // The application quits after the view is built, so the card and the button act on a pid that
    // no longer runs. Both still call `done`, hence 2, and Mail stays in front.
    world.sim.terminateApplication(app);
    click(view->cards()[0]);
    view->allWindowsButton()->click();
    EXPECT_EQ(doneCalls, 2);
    EXPECT_EQ(world.sim.frontmost(), std::optional<Pid>(other));
    // Moves past the quarter-second delay, so anything still waiting runs while the world and the
    // view exist.
    world.queue.advance(1);
}

}  // namespace
