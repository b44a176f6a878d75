// The window card drawn offscreen at the widths its users give it, with and without a picture, and
// its hover buttons, minimized badge and selection.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QImage>

#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"
#include "Velko_Dock/Views/PanelBackground.hpp"
#include "Velko_Dock/Views/WindowCard.hpp"

namespace {

using namespace platform;
using velko::WindowCard;
using velko::WindowInfo;

// Both colours are opaque and solid, so a single sampled pixel tells whether the picture or the
// icon was drawn there.
constexpr QRgb windowColor = 0xFFE03020;
constexpr QRgb iconColor = 0xFF2060E0;

class WindowCardTest : public ::testing::Test {
protected:
    // Registers pid 501 and one window of it. The number that comes back is what info() uses as
    // the id, which ties every card and every captured picture to this window.
    WindowCardTest() {
        SimApplication app;
        app.pid = 501;
        app.name = "Editor";
        app.iconColor = iconColor;
        world.sim.addApplication(app);
        number = world.addWindow(501, "Notes.txt", {0, 0, 1280, 800}, [](SimWindow& w) { w.color = windowColor; });
    }

    // Describes the simulated window as a card receives it. The minimized and onScreen flags are
    // set as opposites, so a test can't ask for a window that is both.
    WindowInfo info(bool minimized = false, std::string title = "Notes.txt") const {
        WindowInfo w;
        w.id = number;
        w.pid = 501;
        w.app = "Editor";
        w.title = std::move(title);
        w.frame = support::Rect(0, 0, 1280, 800);
        w.minimized = minimized;
        w.onScreen = !minimized;
        return w;
    }
    // load() only queues the work, and running the queue delivers the picture. The size stays 1 on
    // repeated calls, as the same window is loaded each time. A failed ASSERT here returns from
    // this helper, not from the calling test.
    void capture() {
        thumbnails.load({info()}, 640);
        world.queue.runPending();
        ASSERT_EQ(thumbnails.images().size(), 1u);
    }
    // Drawn on a transparent image, so that what the card leaves clear stays clear.
    static QImage render(QWidget& card) {
        QImage image(card.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // DrawChildren alone leaves out DrawWindowBackground, so the palette's background can't
        // hide pixels the card leaves clear.
        card.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image.convertToFormat(QImage::Format_ARGB32);
    }
    // Truncates to whole pixels. The point has to be inside the image, in the card's own
    // coordinates.
    static QRgb at(const QImage& image, QPointF p) { return image.pixel(int(p.x()), int(p.y())); }

    // Delivers the event synchronously, so the hover state can be checked right after the call,
    // without a real pointer.
    static void hover(QWidget& widget, bool inside) {
        if (inside) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(&widget, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(&widget, &leave);
        }
    }

    // Cards live in a window of their own, as they do in their panels.
    WindowCard& makeCard(const WindowInfo& window, double width, bool selected, bool showsApp, velko::WindowThumbnails& cache,
                     bool actions = false, std::function<void()> onClose = {}, std::function<void()> onMinimize = {}) {
        // The host is the parent and deletes the cards, so tests keep only references.
        return *new WindowCard(window, width, selected, showsApp, cache, world.sim.workspace(), actions,
                               std::move(onClose), std::move(onMinimize), &host);
    }

    toolstest::ToolsWorld world;
    velko::WindowThumbnails thumbnails{world.services};
    WindowNumber number = 0;
    // Declared last so that it is destroyed first: its cards go while the thumbnails and the world
    // they were given still exist.
    QWidget host;
};

TEST_F(WindowCardTest, SizesOfThePictureAreaAndTheCardAtEachWidth) {
    for (double width : {180.0, 200.0, 300.0}) {
        WindowCard& card = makeCard(info(), width, false, true, thumbnails);
        EXPECT_EQ(card.pictureRect(), QRectF(6, 6, width, width * 0.62)) << width;
        // The 12 is the padding of 6 on both sides.
        EXPECT_EQ(card.width(), int(width) + 12);
        // Padding, picture, spacing and one caption line.
        EXPECT_GE(card.height(), int(6 + width * 0.62 + 4 + 14 + 6));
        // The caption line may be 14 to 24 high, which leaves room for different fonts. At width
        // 180 the picture is 111.6 high, so the card may be 141 to 151.
        EXPECT_LE(card.height(), int(6 + width * 0.62 + 4 + 24 + 6));
        const QImage image = render(card);
        EXPECT_EQ(image.size(), card.size());
    }
}

TEST_F(WindowCardTest, TheIconStandsInUntilThePictureArrives) {
    for (double width : {180.0, 200.0, 300.0}) {
        WindowCard& card = makeCard(info(), width, false, false, thumbnails);
        const QRectF area = card.pictureRect();
        // The cache is shared by the whole loop and capture() fills it, so this branch runs on the
        // first pass, at width 180. There the icon's inset is 36, and the side probe sits at 34.
        if (thumbnails.images().empty()) {
            EXPECT_EQ(card.picture(), WindowCard::Picture::appIcon);
            const QImage image = render(card);
            EXPECT_EQ(at(image, area.center()), iconColor) << width;
            // Inset by a fifth of the width on every side: nothing drawn near the area's edges.
            EXPECT_NE(at(image, area.topLeft() + QPointF(width * 0.2 - 2, area.height() / 2)), iconColor) << width;
            EXPECT_NE(at(image, QPointF(area.center().x(), area.top() + 2)), iconColor) << width;
        }
        capture();
        // The card was made before the capture, so it has to pick up the new picture without being
        // created again.
        EXPECT_EQ(card.picture(), WindowCard::Picture::thumbnail);
        const QImage image = render(card);
        // 1280 × 800 fits the 0.62 frame by its width: the picture fills it nearly edge to edge.
        EXPECT_EQ(at(image, area.center()), windowColor) << width;
        // At width 200 the area is 200 × 124. A whole 1280 × 800 picture 124 high is 198.4 wide,
        // leaving under a pixel at each side, so a probe 2 pixels in still meets it.
        EXPECT_EQ(at(image, area.topLeft() + QPointF(2, area.height() / 2)), windowColor) << width;
    }
}

TEST_F(WindowCardTest, AWindowOfAnApplicationThatQuitShowsNothing) {
    // Nothing has been captured either, so the card has neither a picture nor an icon to fall back
    // on.
    world.sim.terminateApplication(501);
    WindowCard& card = makeCard(info(), 200, false, true, thumbnails);
    EXPECT_EQ(card.picture(), WindowCard::Picture::nothing);
    const QImage image = render(card);
    EXPECT_EQ(qAlpha(at(image, card.pictureRect().center())), 0);
}

TEST_F(WindowCardTest, ButtonsShowOnlyWhileHoveredWhenTheCardOffersActions) {
    int closes = 0, minimizes = 0;
    WindowCard& card = makeCard(info(), 200, false, false, thumbnails, true, [&] { ++closes; }, [&] { ++minimizes; });
    // The host is never shown, so isVisible() would be false throughout. isVisibleTo(&host)
    // ignores that, but still needs the card itself to be shown.
    card.show();
    EXPECT_FALSE(card.closeButton()->isVisibleTo(&host));
    hover(card, true);
    EXPECT_TRUE(card.hovering());
    ASSERT_TRUE(card.closeButton()->isVisibleTo(&host));
    ASSERT_TRUE(card.minimizeButton()->isVisibleTo(&host));
    EXPECT_EQ(card.closeButton()->toolTip(), QString("Закрыть окно"));
    EXPECT_EQ(card.minimizeButton()->toolTip(), QString("Свернуть окно"));
    // At the picture's top-left corner, close first.
    EXPECT_EQ(card.closeButton()->pos(), QPoint(10, 10));
    // One step of 24 to the right of the close button, which is itself 4 inside the picture's
    // corner at 6.
    EXPECT_EQ(card.minimizeButton()->pos(), QPoint(34, 10));
    card.closeButton()->click();
    card.minimizeButton()->click();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(minimizes, 1);
    hover(card, false);
    EXPECT_FALSE(card.closeButton()->isVisibleTo(&host));

    // The same hover on a card without actions: hovering alone must not bring up the buttons.
    WindowCard& plain = makeCard(info(), 180, false, true, thumbnails);
    plain.show();
    hover(plain, true);
    EXPECT_FALSE(plain.closeButton()->isVisibleTo(&host));
}

TEST_F(WindowCardTest, AMinimizedWindowIsDimmedBadgedAndCannotBeMinimizedAgain) {
    // With the picture loaded, both cards draw the same solid colour at the centre, so their alpha
    // differs only by the dimming.
    capture();
    WindowCard& normal = makeCard(info(false), 200, false, false, thumbnails, true);
    WindowCard& minimized = makeCard(info(true), 200, false, false, thumbnails, true);
    normal.show();
    minimized.show();
    EXPECT_FALSE(normal.minimizedBadge()->isVisibleTo(&host));
    ASSERT_TRUE(minimized.minimizedBadge()->isVisibleTo(&host));
    EXPECT_EQ(minimized.minimizedBadge()->toolTip(), QString("Свёрнуто"));
    EXPECT_GT(minimized.minimizedBadge()->x(), 6);
    // The picture ends at 6 + 124 = 130, so the badge sits lower, beside the caption.
    EXPECT_GT(minimized.minimizedBadge()->y(), minimized.pictureRect().bottom());
    // The picture at 0.6 opacity.
    const QPointF centre = normal.pictureRect().center();
    EXPECT_EQ(at(render(normal), centre), windowColor);
    // 0.6 × 255 is 153, and the tolerance of 2 absorbs rounding.
    EXPECT_NEAR(qAlpha(at(render(minimized), centre)), 0.6 * 255, 2);

    hover(minimized, true);
    // The button is disabled, while closing stays possible for a minimized window.
    EXPECT_FALSE(minimized.minimizeButton()->isEnabled());
    EXPECT_TRUE(minimized.closeButton()->isEnabled());
}

TEST_F(WindowCardTest, TheSelectionColourWinsOverTheHoverAndALongTitleNeverGrowsTheCard) {
    WindowCard& selected = makeCard(info(), 180, true, true, thumbnails);
    WindowCard& hovered = makeCard(info(), 180, false, true, thumbnails);
    hover(selected, true);
    hover(hovered, true);
    // x = 2 is in the padding left of the picture, where only the card's own fill shows. Half the
    // height keeps clear of the corners.
    const QPointF edge(2, selected.height() / 2.0);
    const QRgb selection = at(render(selected), edge);
    EXPECT_GT(qBlue(selection), qRed(selection));
    // About 115 of 255. The card is hovered too, so this also shows that the hover doesn't change
    // the selection's strength.
    EXPECT_NEAR(qAlpha(selection), 0.45 * 255, 2);
    EXPECT_NE(at(render(hovered), edge), selection);

    const std::string longTitle(400, 'x');
    WindowCard& longCard = makeCard(info(false, longTitle), 180, false, true, thumbnails);
    // Comparing the whole size catches both a wider card and a caption that wraps to a second
    // line.
    EXPECT_EQ(longCard.size(), selected.size());
}

TEST(PanelBackgroundTest, FillsARoundedShapeBehindItsContent) {
    auto* content = new QWidget;
    content->setMinimumSize(246, 182);
    std::unique_ptr<velko::PanelBackground> background(velko::panelBackground(content, 12));
    EXPECT_EQ(background->cornerRadius(), 12);
    // No layout sizes a background without a parent, so the test does. The hint equals the
    // content's minimum size, which means no margins are added.
    background->resize(background->sizeHint());
    EXPECT_EQ(background->size(), QSize(246, 182));
    QImage image(background->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    background->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // With radius 12 the corner's circle is centred at (12, 12), about 16 from this pixel, so even
    // a smoothed edge can't reach it.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);      // outside the rounded corner
    // The threshold of 200 accepts a slightly translucent fill.
    EXPECT_GT(qAlpha(image.pixel(123, 91)), 200);  // filled inside
}

}  // namespace
