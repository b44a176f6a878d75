// The switcher view drawn offscreen: the sizes of the grid, carousel and list for their window counts,
// the selected window's highlight, list rows with and without an application icon, following the
// switcher's changes, scrolling the selection into the middle, and clicks handing back an index.
#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QApplication>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>

#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"
#include "Velko_Dock/Views/WindowCard.hpp"
#include "Velko_Dock/Views/WindowSwitcherView.hpp"

namespace {

using namespace platform;
using velko::WindowInfo;
using velko::WindowSwitcher;
using velko::WindowSwitcherView;
using Style = WindowSwitcher::Style;

// Opaque, and easy to tell from the highlight: its blue, 0x40, is below its green, 0xC0, so
// blueish() is false for it.
constexpr QRgb iconColor = 0xFF20C040;
constexpr Pid running = 501;
constexpr Pid gone = 777;  // no such application

// Registers one application with an icon of a known colour, so that a single pixel shows whether
// the icon was drawn. The tests on this fixture build a view from a fixed list, render it to an
// image, and use the items' geometry to find the pixels to read.
class SwitcherViewTest : public ::testing::Test {
protected:
    SwitcherViewTest() {
        SimApplication app;
        app.pid = running;
        app.name = "Editor";
        app.iconColor = iconColor;
        world.sim.addApplication(app);
    }

    toolstest::ToolsWorld world;
    velko::WindowThumbnails thumbnails{world.services};

    // Makes windows that exist only in this list, numbered from 900001 and without elements; the
    // third is minimized, and a count of 0 gives an empty list.
    static std::vector<WindowInfo> sample(std::size_t count, Pid pid = running) {
        std::vector<WindowInfo> windows;
        for (std::size_t k = 1; k <= count; ++k) {
            WindowInfo w;
            w.id = WindowNumber(900000 + k);
            w.pid = pid;
            w.app = "Editor";
            w.title = "Window " + std::to_string(k);
            w.frame = support::Rect(0, 0, 800, 500);
            w.minimized = k == 3;
            w.onScreen = true;
            windows.push_back(w);
        }
        return windows;
    }
    std::unique_ptr<WindowSwitcherView> view(Style style, std::vector<WindowInfo> windows, std::int64_t selection = 0) {
        return std::make_unique<WindowSwitcherView>(std::move(windows), selection, style, thumbnails,
                                                    world.sim.workspace());
    }
    static QRgb at(const QImage& image, QPoint p) { return image.pixel(p); }
    // Asks for blue to lead red by more than 60 and green by more than 30, instead of naming one
    // exact shade.
    static bool blueish(QRgb c) { return qBlue(c) > qRed(c) + 60 && qBlue(c) > qGreen(c) + 30; }
    // Where a point of an item lies in the view.
    static QPoint inView(WindowSwitcherView& v, std::int64_t index, QPoint p) { return v.item(index)->mapTo(&v, p); }
};

// Grid sizes are columns of 198 by rows of 150: 9 windows give 5 × 198 = 990 and two rows, 300. 25
// windows in 6 columns need five rows, 750, so the height stops at 640 and the view scrolls.
// Carousel cards take 320 each up to 1100: four would need 1280. List rows take 36 each up to 560:
// 15 need 540 and fit, 20 need 720 and scroll.
TEST_F(SwitcherViewTest, EachStyleTakesTheSizeOfItsFormulaPlusThePadding) {
    const struct {
        Style style;
        std::size_t count;
        int width, height;
        bool scrolls;
    } cases[] = {
        {Style::grid, 1, 198, 150, false},     {Style::grid, 4, 594, 300, false},
        {Style::grid, 9, 990, 300, false},     {Style::grid, 20, 1188, 600, false},
        {Style::grid, 13, 1188, 450, false},   {Style::grid, 25, 1188, 640, true},
        {Style::grid, 40, 1188, 640, true},    {Style::carousel, 1, 320, 240, false},
        {Style::carousel, 3, 960, 240, false}, {Style::carousel, 4, 1100, 240, true},
        {Style::carousel, 40, 1100, 240, true}, {Style::list, 5, 560, 180, false},
        {Style::list, 15, 560, 540, false},     {Style::list, 20, 560, 560, true},
        {Style::list, 0, 560, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << velko::WindowSwitcher::rawValue(c.style) << " of " << c.count);
        auto v = view(c.style, sample(c.count));
        EXPECT_EQ(WindowSwitcherView::frameSize(c.style, c.count), QSize(c.width, c.height));
        const QImage image = v->render();
        EXPECT_EQ(image.size(), QSize(c.width + 24, c.height + 24));
        QScrollArea* scroll = v->scrollArea();
        EXPECT_EQ(QRect(scroll->mapTo(v.get(), QPoint(0, 0)), scroll->size()), QRect(12, 12, c.width, c.height));
        // Judges by the bars' range and not by their visibility, because a hidden bar can still
        // have somewhere to scroll.
        const bool scrolls = scroll->verticalScrollBar()->maximum() > 0 || scroll->horizontalScrollBar()->maximum() > 0;
        // Written as i + 1 < count because count - 1 would wrap round for the empty list.
        EXPECT_EQ(scrolls, c.scrolls);
        // Every item lies inside the scroll view's content, side by side without overlapping.
        for (std::size_t i = 0; i + 1 < c.count; ++i)
            EXPECT_FALSE(v->item(std::int64_t(i))->geometry().intersects(v->item(std::int64_t(i + 1))->geometry())) << i;
    }
}

TEST_F(SwitcherViewTest, GridAndCarouselShowCardsWithTheApplicationAndTheSelectionHighlighted) {
    for (Style style : {Style::grid, Style::carousel}) {
        auto v = view(style, sample(4), 1);
        const QImage image = v->render();
        auto* selected = qobject_cast<velko::WindowCard*>(v->item(1));
        auto* other = qobject_cast<velko::WindowCard*>(v->item(0));
        ASSERT_TRUE(selected && other);
        EXPECT_EQ(selected->cardWidth(), style == Style::grid ? 180 : 300);
        EXPECT_TRUE(selected->selected());
        EXPECT_FALSE(other->selected());
        EXPECT_TRUE(selected->showsApp());
        EXPECT_FALSE(selected->actions());
        // Without pictures the cards show the application's icon in the middle of the picture area.
        EXPECT_EQ(selected->picture(), velko::WindowCard::Picture::appIcon);
        // The picture rectangle is taken from the selected card but the pixel from card 0: both
        // are cards of one style and width, so the same point is the middle of either picture.
        EXPECT_EQ(at(image, inView(*v, 0, selected->pictureRect().center().toPoint())), iconColor);
        // The selected card's padding is blue, the others' is not.
        EXPECT_TRUE(blueish(at(image, inView(*v, 1, QPoint(3, 40)))));
        EXPECT_FALSE(blueish(at(image, inView(*v, 0, QPoint(3, 40)))));
    }
}

TEST_F(SwitcherViewTest, ListRowsShowIconTitleAndApplicationAndLeaveTheIconOutForAGoneApplication) {
    std::vector<WindowInfo> windows = sample(3);
    windows[2].pid = gone;
    auto v = view(Style::list, windows, 1);
    const QImage image = v->render();
    const QRect first = v->item(0)->geometry();
    const QRect withoutIcon = v->item(2)->geometry();
    // 34-point rows, 2 apart, at the leading edge.
    EXPECT_EQ(first.height(), 34);
    EXPECT_EQ(v->item(1)->geometry().top(), 36);
    EXPECT_EQ(withoutIcon.top(), 72);
    EXPECT_EQ(withoutIcon.height(), 34);
    EXPECT_EQ(first.left(), 0);
    EXPECT_LT(first.width(), 560);  // as wide as its content
    EXPECT_LT(withoutIcon.width(), first.width());
    // The point is 20 points in from the row's leading edge and half way down its 34 points.
    EXPECT_EQ(at(image, inView(*v, 0, QPoint(8 + 12, 17))), iconColor);
    EXPECT_NE(at(image, inView(*v, 2, QPoint(8 + 12, 17))), iconColor);
    EXPECT_TRUE(blueish(at(image, inView(*v, 1, QPoint(3, 17)))));
    EXPECT_FALSE(blueish(at(image, inView(*v, 0, QPoint(3, 17)))));

    // A title too long for the view is cut: the row stays inside the 560 points.
    windows[0].title = std::string(400, 'W');
    auto wide = view(Style::list, windows);
    wide->render();
    EXPECT_EQ(wide->item(0)->geometry().width(), 560);
}

// Right to left every layout is mirrored: the first window at the right, the selection in view and
// highlighted where its card is drawn.
TEST_F(SwitcherViewTest, RightToLeftEachLayoutRunsFromTheRightWithTheSelectionInView) {
    toolstest::RightToLeft rtl;
    for (Style style : {Style::grid, Style::carousel, Style::list}) {
        SCOPED_TRACE(int(style));
        // With eight windows the carousel's content is far wider than its 1100 points, so the
        // first card is in view only if the view opens at the right end of the content.
        auto v = view(style, sample(8), 1);
        const QImage image = v->render();
        const QRect viewport(v->scrollArea()->viewport()->mapTo(v.get(), QPoint(0, 0)),
                             v->scrollArea()->viewport()->size());
        auto box = [&](std::int64_t i) { return QRect(inView(*v, i, QPoint(0, 0)), v->item(i)->size()); };
        // The first and the selected item are whole in the scroll view; the first is at its right.
        EXPECT_TRUE(viewport.contains(box(0))) << box(0).x() << " in " << viewport.x() << "+" << viewport.width();
        EXPECT_TRUE(viewport.contains(box(1)));
        // Together with the contains() check above, a slack of 0 means the carousel and the list
        // touch the right edge exactly; a grid card may stand up to 12 points inside it.
        EXPECT_GE(box(0).right(), viewport.right() - (style == Style::grid ? 12 : 0));
        if (style == Style::list) {
            EXPECT_EQ(box(0).right(), box(1).right());  // rows at the leading edge
            EXPECT_LT(box(1).top(), box(2).top());
            EXPECT_TRUE(blueish(at(image, box(1).topRight() + QPoint(-3, 17))));
            EXPECT_EQ(at(image, box(0).topRight() + QPoint(-8 - 12, 17)), iconColor);  // icon at the right
        } else {
            EXPECT_GT(box(0).x(), box(1).x());
            EXPECT_GT(box(1).x(), box(2).x());
            EXPECT_TRUE(blueish(at(image, box(1).topRight() + QPoint(-3, 40))));
            EXPECT_FALSE(blueish(at(image, box(0).topRight() + QPoint(-3, 40))));
        }
        if (style == Style::grid) {
            // The second row starts under the first window again, at the right.
            EXPECT_EQ(box(4).x(), box(0).x());
            EXPECT_GT(box(4).y(), box(0).y());
        }
    }
}

// Adds a live switcher for the view to follow. Base members are built first, so `tools` and
// `switcher` can take world.services; the views are locals of the tests and go before the switcher
// they were given.
class SwitcherViewObservingTest : public SwitcherViewTest {
protected:
    velko::WindowTools tools{world.services};
    WindowSwitcher switcher{world.services, tools};
    std::vector<std::int64_t> picked;

    // Shows the view at its preferred size and lets pending events run, so the first display is
    // over before a test changes the selection. Indices handed back by clicks land in `picked`.
    std::unique_ptr<WindowSwitcherView> observing(Style style) {
        auto v = std::make_unique<WindowSwitcherView>(switcher, style, [this](std::int64_t i) { picked.push_back(i); },
                                                      thumbnails, world.sim.workspace());
        v->resize(v->sizeHint());
        v->show();
        QApplication::processEvents();
        return v;
    }
    // Jumps the animation to its end instead of waiting out its 100 milliseconds. Call it after a
    // selection change that starts a scroll, as it expects an animation to exist.
    static void finishScrolling(WindowSwitcherView& v) {
        ASSERT_NE(v.scrollAnimation(), nullptr);
        EXPECT_EQ(v.scrollAnimation()->duration(), 100);
        v.scrollAnimation()->setCurrentTime(v.scrollAnimation()->duration());
    }
    // Takes press and release points separately, so a test can let go outside the widget. Both
    // events go to the same widget, as Qt does while a button is held.
    static void click(QWidget* widget, QPoint press, QPoint release) {
        QMouseEvent down(QEvent::MouseButtonPress, press, widget->mapToGlobal(press), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        QMouseEvent up(QEvent::MouseButtonRelease, release, widget->mapToGlobal(release), Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
        QApplication::sendEvent(widget, &down);
        QApplication::sendEvent(widget, &up);
    }
};

TEST_F(SwitcherViewObservingTest, FollowsTheSwitchersWindowsAndSelection) {
    switcher.setWindows(sample(2));
    switcher.setSelection(0);
    auto v = observing(Style::grid);
    EXPECT_EQ(v->sizeHint(), QSize(396 + 24, 150 + 24));
    // No events are processed after this, so the view has to take over the new list within the
    // call.
    switcher.setWindows(sample(5));
    EXPECT_EQ(v->windows().size(), 5u);
    EXPECT_EQ(v->sizeHint(), QSize(4 * 198 + 24, 2 * 150 + 24));
    ASSERT_NE(v->item(4), nullptr);
    switcher.setSelection(3);
    EXPECT_TRUE(qobject_cast<velko::WindowCard*>(v->item(3))->selected());
    EXPECT_FALSE(qobject_cast<velko::WindowCard*>(v->item(0))->selected());
}

TEST_F(SwitcherViewObservingTest, MovingTheSelectionScrollsItIntoTheMiddleButTheFirstDisplayDoesNot) {
    switcher.setWindows(sample(20));
    switcher.setSelection(15);
    auto v = observing(Style::list);
    QScrollBar* bar = v->scrollArea()->verticalScrollBar();
    const int viewport = v->scrollArea()->viewport()->height();
    ASSERT_EQ(viewport, 560);
    // Twenty rows of 36 without the gap after the last make 718; less the 560 in view, that leaves
    // 158.
    ASSERT_EQ(bar->maximum(), 20 * 36 - 2 - 560);
    // Row 15 was selected before the display and its centre, 557, is far below the middle, yet the
    // bar stays at 0.
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(v->scrollTarget());

    switcher.setSelection(10);  // centre 10 × 36 + 17 = 377 goes to 280
    EXPECT_EQ(v->scrollTarget(), QPoint(0, 377 - 280));
    finishScrolling(*v);
    EXPECT_EQ(bar->value(), 97);
    // QRectF gives the true middle, 377, where QRect::center() would round down to 376.
    EXPECT_EQ(QRectF(v->item(10)->geometry()).center().y() - bar->value(), 280);

    // Centre 701 - 280 = 421 is past the maximum of 158, so the bar stops there. For row 0 below,
    // 17 - 280 is negative and the bar stops at 0.
    switcher.setSelection(19);  // as far as the content reaches
    finishScrolling(*v);
    EXPECT_EQ(bar->value(), bar->maximum());
    switcher.setSelection(0);
    finishScrolling(*v);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(SwitcherViewObservingTest, TheCarouselScrollsSideways) {
    switcher.setWindows(sample(6));
    auto v = observing(Style::carousel);
    QScrollBar* bar = v->scrollArea()->horizontalScrollBar();
    EXPECT_FALSE(v->scrollArea()->horizontalScrollBar()->isVisible());
    // Cards are 312 wide with 8 between them: 1920 - 8 - 1100 = 812, so the 566 wanted below is
    // within reach.
    ASSERT_EQ(bar->maximum(), 6 * 320 - 8 - 1100);
    switcher.setSelection(3);  // centre 3 × 320 + 156 = 1116 goes to 550
    EXPECT_EQ(v->scrollTarget(), QPoint(1116 - 550, 0));
    finishScrolling(*v);
    EXPECT_EQ(bar->value(), 566);
}

TEST_F(SwitcherViewObservingTest, RightToLeftTheCarouselOpensAtItsRightEdgeAndCentresLaterSelections) {
    toolstest::RightToLeft rtl;
    switcher.setWindows(sample(8));
    switcher.setSelection(1);
    auto v = observing(Style::carousel);
    QWidget* viewport = v->scrollArea()->viewport();
    auto box = [&](std::int64_t i) { return QRect(v->item(i)->mapTo(viewport, QPoint(0, 0)), v->item(i)->size()); };
    // The first display does not scroll: windows 1 to 3 whole, the first at the right edge.
    EXPECT_FALSE(v->scrollTarget());
    for (std::int64_t i : {0, 1, 2}) EXPECT_TRUE(viewport->rect().contains(box(i))) << i;
    EXPECT_EQ(box(0).right(), viewport->width() - 1);
    EXPECT_FALSE(viewport->rect().intersects(box(5)));

    // The content is 2552 wide, which leaves 1452 to scroll. Counted from the right, card 5 has
    // its centre at 1756 and needs 1206, so it is centred; card 7 needs 1846 and stops at the left
    // end; card 2 needs 246; card 0 would need less than nothing and stops at the right end.
    for (std::int64_t selected : {5, 7, 2, 0}) {
        switcher.setSelection(selected);
        finishScrolling(*v);
        const QRect b = box(selected);
        // In the middle of the row, as far as the content reaches.
        EXPECT_TRUE(viewport->rect().contains(b)) << selected;
        // One point of slack for integer rounding: a 312-point card centred in 1100 spans 394 to
        // 705, whose QRect centre is 549, not 550.
        if (selected == 5) { EXPECT_NEAR(b.center().x(), viewport->width() / 2, 1); }
        if (selected == 7) { EXPECT_EQ(b.left(), 0); }
        if (selected == 0) { EXPECT_EQ(b.right(), viewport->width() - 1); }
    }
}

TEST_F(SwitcherViewObservingTest, AClickOnAWindowHandsBackItsIndex) {
    switcher.setWindows(sample(4));
    for (Style style : {Style::grid, Style::list}) {
        // `picked` belongs to the fixture and would carry the last style's index into this round.
        picked.clear();
        auto v = observing(style);
        // Press and release are 2 points apart but both lie on the item, so this still counts as a
        // click.
        click(v->item(2), QPoint(10, 10), QPoint(12, 12));
        EXPECT_EQ(picked, std::vector<std::int64_t>{2});
        // Let go outside the window: no pick.
        click(v->item(1), QPoint(10, 10), QPoint(-30, -30));
        EXPECT_EQ(picked, std::vector<std::int64_t>{2});
        // The view never changes the selection itself.
        EXPECT_EQ(switcher.selection(), 0);
    }
}

}  // namespace
