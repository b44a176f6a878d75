// Dock previews on the simulated desktop, driven by the test clock: the pointer rests on a Dock icon,
// the Dock is asked what lies under it, the preview shows after its delay, switches between icons,
// and goes when the pointer has left it or another application is pressed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>

#include <deque>
#include <memory>
#include <optional>

#include "Velko_Dock/Tools/DockPreviews.hpp"
#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"
#include "Velko_Dock/Views/DockPreviewView.hpp"
#include "Velko_Dock/Views/FloatingPanel.hpp"
#include "Velko_Dock/Views/WindowCard.hpp"
#include "sim/PreferencesSim.hpp"

namespace {

using namespace platform;
using velko::DockPreviews;
using velko::WindowTools;

// Background work held until the test lets it run: shows what happens while a Dock read is under way.
class HeldBackground final : public velko::Background {
public:
    void run(Work work) override { held.push_back(std::move(work)); }
    std::size_t runAll() {
        std::size_t n = 0;
        while (!held.empty()) {
            Work work = std::move(held.front());
            held.pop_front();
            work();
            ++n;
        }
        return n;
    }
    std::deque<Work> held;
};

constexpr double iconY = 830;  // a bottom Dock of 64-point icons on the 900-point screen
const support::Rect safariIcon{600, iconY, 64, 64};
const support::Rect mailIcon{664, iconY, 64, 64};
const support::Rect separator{728, iconY, 10, 64};
const support::Rect goneIcon{738, iconY, 64, 64};
const support::Rect folderIcon{802, iconY, 64, 64};

support::Point centre(const support::Rect& r) { return {r.midX(), r.midY()}; }

class DockPreviewsTest : public ::testing::Test {
protected:
    toolstest::ToolsWorld world;
    HeldBackground held;
    velko::InlineBackground inline_;
    // Blocking work runs at once unless a test holds it.
    struct SwitchableBackground final : velko::Background {
        velko::Background* target = nullptr;
        void run(Work work) override { target->run(std::move(work)); }
    } background;
    velko::ToolServices services{world.sim.desktop(), world.queue, background, world.hotKeyHandler};

    std::unique_ptr<WindowTools> tools;
    std::unique_ptr<velko::WindowThumbnails> thumbnails;
    std::unique_ptr<DockPreviews> previews;
    std::optional<WindowTools::Scope> toolsScope;
    std::optional<velko::WindowThumbnails::Scope> thumbnailsScope;
    std::optional<DockPreviews::Scope> previewsScope;

    static constexpr Pid safari = 501, mail = 502, quiet = 503;

    void SetUp() override {
        background.target = &inline_;
        world.addApp(safari, "Safari");
        world.addApp(mail, "Mail");
        world.addApp(quiet, "Quiet");
        world.addWindow(safari, "Start", {100, 100, 800, 500});
        world.addWindow(safari, "News", {150, 150, 800, 500});
        world.addWindow(mail, "Inbox", {200, 120, 900, 600});
        world.sim.setDockItems({
            {"Safari", ax::applicationDockItemSubrole, "file:///Applications/App501.app/", safariIcon},
            {"Mail", ax::applicationDockItemSubrole, "file:///Applications/App502.app", mailIcon},
            {"", ax::separatorDockItemSubrole, std::nullopt, separator},
            {"Gone", ax::applicationDockItemSubrole, "file:///Applications/Gone.app/", goneIcon},
            {"Documents", ax::folderDockItemSubrole, "file:///Users/me/Documents/", folderIcon},
        });
        world.defaults().setBool(WindowTools::previewsKey, true);
        makeTools();
    }

    void makeTools() {
        previewsScope.reset();
        thumbnailsScope.reset();
        toolsScope.reset();
        previews.reset();
        thumbnails.reset();
        tools = std::make_unique<WindowTools>(services);
        thumbnails = std::make_unique<velko::WindowThumbnails>(services);
        previews = std::make_unique<DockPreviews>(services, *tools);
        toolsScope.emplace(*tools);
        thumbnailsScope.emplace(*thumbnails);
        previewsScope.emplace(*previews);
        previews->start();
    }

    void TearDown() override {
        previewsScope.reset();
        previews.reset();
        world.queue.runPending();  // panels closed on the way go now
    }

    // The pointer moves there; the moves' work runs.
    void moveTo(support::Point p) {
        world.sim.movePointer(p);
        world.sim.postEvent(EventType::mouseMoved);
        world.queue.runPending();
    }
    // Moves onto the icon after enough time for a new Dock lookup.
    void hoverIcon(const support::Rect& icon) {
        world.queue.advance(0.11);
        moveTo(centre(icon));
    }
    void advance(double seconds) { world.queue.advance(seconds); }

    bool shown() const { return previews->panel() != nullptr; }
    std::vector<std::string> shownTitles() const {
        std::vector<std::string> titles;
        if (auto* view = previews->view())
            for (const auto& w : view->windows()) titles.push_back(w.title);
        return titles;
    }
    // Hovers Safari's icon and waits the whole default delay.
    void showSafari() {
        hoverIcon(safariIcon);
        advance(0.36);
        ASSERT_TRUE(shown());
    }
    // The panel's frame in top-left coordinates of the simulated screen.
    support::Rect panelTopLeft() const {
        const support::Rect f = previews->panel()->frame();
        return support::Rect(f.minX(), 900 - f.maxY(), f.width(), f.height());
    }
};

TEST_F(DockPreviewsTest, RestingOnAnIconShowsItsWindowsAfterThePreviewDelayAndNotBefore) {
    hoverIcon(safariIcon);
    EXPECT_EQ(previews->hoveredURL(), std::optional<std::string>("file:///Applications/App501.app/"));
    EXPECT_TRUE(previews->isShowPending());
    advance(0.34);
    EXPECT_FALSE(shown());
    advance(0.02);
    ASSERT_TRUE(shown());
    EXPECT_EQ(shownTitles(), (std::vector<std::string>{"Start", "News"}));
    EXPECT_EQ(previews->shownPid(), std::optional<Pid>(safari));
    EXPECT_EQ(previews->panel()->level(), 25);
    EXPECT_TRUE(previews->panel()->isVisible());
    EXPECT_TRUE(previews->isWatching());
    EXPECT_FALSE(previews->isShowPending());
    // Above its icon, centred on it, inside the visible frame.
    const support::Rect panel = panelTopLeft();
    EXPECT_DOUBLE_EQ(panel.midX(), safariIcon.midX());
    EXPECT_LE(panel.maxY(), 900 - 70);
    EXPECT_EQ(previews->anchor(), support::Rect(600, 6, 64, 64));
    // The pictures were asked for.
    EXPECT_EQ(thumbnails->images().size(), 2u);

    // Resting there longer changes nothing.
    hoverIcon(safariIcon);
    advance(1);
    EXPECT_EQ(shownTitles(), (std::vector<std::string>{"Start", "News"}));
}

TEST_F(DockPreviewsTest, TheDelayIsTheSettingReadWhenTheIconIsHovered) {
    tools->setPreviewDelay(0.7);
    hoverIcon(safariIcon);
    tools->setPreviewDelay(0.15);  // too late for this preview
    advance(0.69);
    EXPECT_FALSE(shown());
    advance(0.02);
    EXPECT_TRUE(shown());
}

TEST_F(DockPreviewsTest, MovingToAnotherIconSwitchesThePreviewAfterTheShortDelay) {
    showSafari();
    velko::FloatingPanel* first = previews->panel();
    hoverIcon(mailIcon);
    advance(0.07);
    EXPECT_EQ(previews->panel(), first);
    EXPECT_EQ(shownTitles(), (std::vector<std::string>{"Start", "News"}));
    advance(0.02);
    ASSERT_TRUE(shown());
    EXPECT_NE(previews->panel(), first);
    EXPECT_EQ(shownTitles(), std::vector<std::string>{"Inbox"});
    EXPECT_EQ(previews->shownPid(), std::optional<Pid>(mail));
}

TEST_F(DockPreviewsTest, LeavingTheDockBeforeTheDelayShowsNothing) {
    hoverIcon(safariIcon);
    advance(0.2);
    moveTo({700, 400});
    EXPECT_FALSE(previews->isShowPending());
    EXPECT_EQ(previews->hoveredURL(), std::nullopt);
    advance(1);
    EXPECT_FALSE(shown());
}

TEST_F(DockPreviewsTest, ThePanelGoesOnlyAfterThePointerHasBeenOutsideForTheLeaveTime) {
    showSafari();  // shown 0.01 s ago; the watch ticks 0.12 s after the show and every 0.12 s on
    advance(0.05);
    moveTo({100, 300});
    advance(0.07);  // tick 1: the excursion starts
    ASSERT_TRUE(previews->outsideSince().has_value());
    advance(0.24);  // ticks 2 and 3: 0.24 s outside
    EXPECT_TRUE(shown());
    advance(0.10);
    EXPECT_TRUE(shown());
    advance(0.02);  // tick 4: 0.36 s outside
    EXPECT_FALSE(shown());
    EXPECT_EQ(previews->hoveredURL(), std::nullopt);
    EXPECT_FALSE(previews->isWatching());
}

TEST_F(DockPreviewsTest, ComingBackIntoThePanelOrThroughTheCorridorKeepsIt) {
    showSafari();
    const support::Rect panel = panelTopLeft();
    // Out for 0.3 s, then back into the panel: the excursion ends.
    moveTo({100, 300});
    advance(0.3);
    ASSERT_TRUE(previews->outsideSince().has_value());
    moveTo({panel.midX(), panel.midY()});
    advance(0.12);
    EXPECT_EQ(previews->outsideSince(), std::nullopt);
    // A fresh excursion counts from zero.
    moveTo({100, 300});
    advance(0.3);
    EXPECT_TRUE(shown());

    // Within 10 points of the panel's edge still counts as inside.
    moveTo({panel.maxX() + 9, panel.midY()});
    advance(1);
    EXPECT_TRUE(shown());
    EXPECT_EQ(previews->outsideSince(), std::nullopt);

    // The corridor between icon and panel (beside the icon, below the panel): neither in nor out.
    moveTo({100, 300});
    advance(0.13);
    ASSERT_TRUE(previews->outsideSince().has_value());
    const support::Date since = *previews->outsideSince();
    ASSERT_GT(safariIcon.midY(), panel.maxY() + 10);
    moveTo({panel.minX() + 1, safariIcon.midY()});
    advance(1);
    EXPECT_TRUE(shown());
    EXPECT_EQ(previews->outsideSince(), std::optional<support::Date>(since));
    // Leaving the corridor after such a long excursion: the panel goes at the next tick.
    moveTo({100, 300});
    advance(0.12);
    EXPECT_FALSE(shown());
}

TEST_F(DockPreviewsTest, APressInAnotherApplicationClosesThePanelAndCancelsAPendingShow) {
    showSafari();
    world.sim.postEvent(EventType::leftMouseDown, /*toOwnApplication=*/true);
    EXPECT_TRUE(shown());  // presses on our own panel never reach the monitor
    world.sim.postEvent(EventType::leftMouseDown);
    EXPECT_FALSE(shown());

    hoverIcon(mailIcon);
    world.sim.postEvent(EventType::leftMouseDown);
    EXPECT_FALSE(previews->isShowPending());
    advance(1);
    EXPECT_FALSE(shown());
}

TEST_F(DockPreviewsTest, AnIconOfAnApplicationThatIsNotRunning) {
    // With no panel: nothing happens, and the icon stays the hovered one.
    hoverIcon(goneIcon);
    EXPECT_EQ(previews->hoveredURL(), std::optional<std::string>("file:///Applications/Gone.app/"));
    EXPECT_FALSE(previews->isShowPending());
    advance(1);
    EXPECT_FALSE(shown());

    // With a panel: it closes at once.
    showSafari();
    hoverIcon(goneIcon);
    EXPECT_FALSE(shown());
    EXPECT_EQ(previews->hoveredURL(), std::nullopt);
}

TEST_F(DockPreviewsTest, AnItemThatIsNoApplicationCancelsThePendingShowButLeavesThePanel) {
    showSafari();
    auto item = [](const char* subrole, std::optional<std::string> url, bool isApp) {
        velko::DockItems::Item i;
        i.title = subrole;
        i.frame = folderIcon;
        i.isApp = isApp;
        i.url = std::move(url);
        return std::optional<velko::DockItems::Item>(i);
    };
    const std::optional<velko::DockItems::Item> items[] = {
        item("folder", "file:///Users/me/Documents/", false),
        item("separator", std::nullopt, false),
        item("application without location", std::nullopt, true),
        std::nullopt,
    };
    for (const auto& other : items) {
        SCOPED_TRACE(other ? other->title : "no item");
        hoverIcon(mailIcon);  // the switch is 0.08 s away
        ASSERT_TRUE(previews->isShowPending());
        previews->hover(other);
        EXPECT_FALSE(previews->isShowPending());
        EXPECT_EQ(previews->hoveredURL(), std::nullopt);
        advance(0.1);
        EXPECT_EQ(previews->shownPid(), std::optional<Pid>(safari));
    }
}

TEST_F(DockPreviewsTest, AnApplicationWithoutWindowsShowsNoPanelAndClosesTheOneShown) {
    world.sim.setDockItems({
        {"Safari", ax::applicationDockItemSubrole, "file:///Applications/App501.app/", safariIcon},
        {"Quiet", ax::applicationDockItemSubrole, "file:///Applications/App503.app/", mailIcon},
    });
    hoverIcon(mailIcon);
    advance(1);
    EXPECT_FALSE(shown());

    showSafari();
    hoverIcon(mailIcon);
    advance(0.1);
    EXPECT_FALSE(shown());
    // The icon stays hovered: resting on it asks nothing again.
    EXPECT_EQ(previews->hoveredURL(), std::optional<std::string>("file:///Applications/App503.app/"));
}

TEST_F(DockPreviewsTest, FifteenWindowsShowTwelveCardsAndGetFifteenPictures) {
    for (int i = 0; i < 13; ++i) world.addWindow(safari, "Extra " + std::to_string(i), {0, 0, 400, 300});
    showSafari();
    ASSERT_EQ(previews->view()->cards().size(), 12u);
    EXPECT_EQ(previews->view()->columns(), 4);
    EXPECT_EQ(thumbnails->images().size(), 15u);
}

TEST_F(DockPreviewsTest, TurningPreviewsOffRemovesTheMonitorsAndThePanelAndCancelsThePendingShow) {
    EXPECT_EQ(world.sim.monitorCount(), 2u);
    showSafari();
    hoverIcon(mailIcon);
    ASSERT_TRUE(previews->isShowPending());
    tools->setPreviews(false);
    EXPECT_EQ(world.sim.monitorCount(), 0u);
    EXPECT_TRUE(previews->monitors().empty());
    EXPECT_FALSE(shown());
    EXPECT_FALSE(previews->isShowPending());
    advance(1);
    EXPECT_FALSE(shown());
    hoverIcon(safariIcon);  // no monitor sees it
    advance(1);
    EXPECT_FALSE(shown());

    tools->setPreviews(true);
    EXPECT_EQ(world.sim.monitorCount(), 2u);
    showSafari();

    // Turned off while the Dock is being read: its answer shows nothing.
    background.target = &held;
    hoverIcon(mailIcon);
    ASSERT_EQ(held.held.size(), 1u);
    tools->setPreviews(false);
    held.runAll();
    world.queue.runPending();
    EXPECT_FALSE(previews->isAsking());
    EXPECT_FALSE(previews->isShowPending());
    advance(1);
    EXPECT_FALSE(shown());
}

TEST_F(DockPreviewsTest, ClickingACardClosesThePanelRaisesTheWindowAndActivatesItsApplication) {
    showSafari();
    velko::WindowCard* card = previews->view()->cards().at(1);
    const WindowNumber news = card->window().id;
    world.sim.setFrontmost(mail);
    world.sim.clearWrites();
    const QPointF at(10, 10);
    QMouseEvent press(QEvent::MouseButtonPress, at, card->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(card, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, card->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(card, &release);
    EXPECT_FALSE(shown());
    EXPECT_EQ(world.sim.windowOrder().front(), news);
    EXPECT_EQ(world.sim.frontmost(), std::optional<Pid>(safari));
    world.queue.runPending();
}

TEST_F(DockPreviewsTest, ClosingCardsShrinksThePanelInPlaceAndTheLastOneClosesIt) {
    showSafari();
    const support::Rect before = previews->panel()->frame();
    previews->view()->cards().at(0)->closeButton()->click();
    ASSERT_TRUE(shown());
    const support::Rect after = previews->panel()->frame();
    EXPECT_EQ(after.origin, before.origin);
    EXPECT_EQ(after.width(), before.width() - 212 - 4);
    EXPECT_EQ(after.height(), before.height());
    previews->view()->cards().at(0)->closeButton()->click();
    EXPECT_FALSE(shown());
    EXPECT_EQ(previews->hoveredURL(), std::nullopt);
}

TEST_F(DockPreviewsTest, LookupsRunOneAtATimeSpacedAndUseTheLocationWhereTheyStarted) {
    background.target = &held;
    hoverIcon(safariIcon);
    ASSERT_EQ(held.held.size(), 1u);
    EXPECT_TRUE(previews->isAsking());
    // While the read runs, further moves start no other.
    advance(0.5);
    moveTo(centre(mailIcon));
    EXPECT_EQ(held.held.size(), 1u);
    // The answer is for where the lookup started.
    held.runAll();
    world.queue.runPending();
    EXPECT_FALSE(previews->isAsking());
    EXPECT_EQ(previews->hoveredURL(), std::optional<std::string>("file:///Applications/App501.app/"));

    // Not more often than every 0.1 s from the start of the last one, even when it has answered.
    hoverIcon(mailIcon);
    ASSERT_EQ(held.runAll(), 1u);
    world.queue.runPending();
    moveTo(centre(mailIcon));
    advance(0.09);
    moveTo(centre(mailIcon));
    EXPECT_EQ(held.held.size(), 0u);
    advance(0.02);
    moveTo(centre(mailIcon));
    EXPECT_EQ(held.held.size(), 1u);
    held.runAll();
    world.queue.runPending();
}

TEST_F(DockPreviewsTest, APointerThatNoScreenHoldsChangesNothing) {
    hoverIcon(safariIcon);
    moveTo({5000, 5000});
    EXPECT_TRUE(previews->isShowPending());
    advance(0.4);
    EXPECT_TRUE(shown());
}

// The Dock on each edge: lookups start only within 130 points of that edge, and the panel stands
// beside the icon, 6 points off, on the screen's side.
TEST_F(DockPreviewsTest, TheDockOnTheLeftRightAndBottomEdges) {
    const struct Case {
        const char* orientation;
        support::Rect icon;
        support::Point near, far;
    } cases[] = {
        {"bottom", {600, 830, 64, 64}, {632, 900 - 130}, {632, 900 - 131}},
        {"left", {2, 400, 64, 64}, {130, 432}, {131, 432}},
        {"right", {1374, 400, 64, 64}, {1440 - 130, 432}, {1440 - 131, 432}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        world.sim.preferences().writeFromOtherProgram("com.apple.dock", "orientation", PlistValue(c.orientation));
        // The item stretches from the icon to the pointers so that both lie on it.
        support::Rect item = c.icon.unionWith(support::Rect(c.far, support::Size{1, 1}));
        world.sim.setDockItems({{"Safari", ax::applicationDockItemSubrole, "file:///Applications/App501.app/", item}});
        previews->start();

        background.target = &held;
        advance(0.2);
        moveTo(c.far);
        EXPECT_TRUE(held.held.empty());
        moveTo(c.near);
        EXPECT_EQ(held.held.size(), 1u);
        background.target = &inline_;
        held.runAll();
        world.queue.runPending();
        advance(0.4);
        ASSERT_TRUE(shown());

        const support::Rect panel = panelTopLeft();
        const std::string edge = c.orientation;
        if (edge == "bottom") {
            EXPECT_DOUBLE_EQ(panel.midX(), item.midX());
            EXPECT_LE(panel.maxY(), item.minY() - 6);
        } else if (edge == "left") {
            EXPECT_DOUBLE_EQ(panel.minX(), item.maxX() + 6);
            EXPECT_NEAR(panel.midY(), item.midY(), 0.5);
        } else {
            EXPECT_DOUBLE_EQ(panel.maxX(), item.minX() - 6);
            EXPECT_NEAR(panel.midY(), item.midY(), 0.5);
        }
    }
}

TEST(DockPreviewsLocationTest, DockLocationsAndBundlesAreComparedAsFiles) {
    const struct {
        const char* given;
        std::optional<std::string> standardized;
    } cases[] = {
        {"file:///Applications/Safari.app/", "/Applications/Safari.app"},
        {"/Applications/Safari.app", "/Applications/Safari.app"},
        {"file:///Applications/Visual%20Studio%20Code.app/", "/Applications/Visual Studio Code.app"},
        {"file://localhost/Applications/./Mail.app/", "/Applications/Mail.app"},
        {"/Applications/Utilities/../Mail.app/", "/Applications/Mail.app"},
        {"file://server/Applications/Safari.app/", std::nullopt},
        {"https://example.com/Safari.app/", std::nullopt},
        {"Safari.app", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DockPreviews::standardizedLocation(c.given), c.standardized) << c.given;
}

}  // namespace
