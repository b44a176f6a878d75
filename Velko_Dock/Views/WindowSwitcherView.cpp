/*
 * Draws the switcher's windows as cards or list rows inside a scroll area on a rounded panel, and
 * reports clicks by index. The constructors end in one private constructor, whose build() makes
 * the fixed frame once and then calls buildItems(), which can run again whenever the windows or
 * the layout direction change. Item i stands for window i throughout, and clicks, highlighting and
 * scrolling all rely on that shared order. A selection change keeps the items and only moves the
 * highlight and the scroll position, while a window change replaces the items.
 */
#include "Velko_Dock/Views/WindowSwitcherView.hpp"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "MiratCore/Windows/WindowSwitcherOrder.hpp"
#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Views/PanelBackground.hpp"
#include "Velko_Dock/Views/WindowCard.hpp"

namespace velko {

namespace {

using Style = WindowSwitcher::Style;

// Thin bars that take as little room from the content as the platform's overlay bars: a grid of six
// columns (6 × 192 + 5 × 6 = 1182) still fits beside one in its 1188-point frame.
constexpr int scrollBarWidth = 6;
// The 6px here has to agree with scrollBarWidth, which buildItems() subtracts from the list's
// width when the bar appears.
constexpr const char* scrollBarStyle =
    "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; border: none; }"
    "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 140); border-radius: 3px; min-height: 24px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }";

// With the 24-point icon as the tallest part, a row is 5 + 24 + 5 = 34 high; the 2-point list
// spacing brings that to the 36 of listRowPitch, which frameSize() counts with.
constexpr double rowPaddingX = 8;
constexpr double rowPaddingY = 5;
constexpr double rowSpacing = 8;

std::int64_t gridColumns(std::size_t count) {
    return mirat::WindowSwitcherOrder::columns(static_cast<std::int64_t>(count), WindowSwitcherView::gridMaxColumns);
}

// The scroll view, asking for exactly its frame but willing to shrink (and scroll) when the panel is
// kept smaller than that on a small screen.
class FramedScrollArea final : public QScrollArea {
public:
    FramedScrollArea(QSize frame, QWidget* parent) : QScrollArea(parent), frame_(frame) {
        setFrameShape(QFrame::NoFrame);
        // Preferred lets the layout go below the size hint; together with the zero minimum, the
        // area shrinks and scrolls instead of forcing the panel larger.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    void setFrame(QSize frame) {
        frame_ = frame;
        // The layout caches size hints, so it has to be told that sizeHint() now gives another
        // value.
        updateGeometry();
    }
    QSize sizeHint() const override { return frame_; }
    QSize minimumSizeHint() const override { return QSize(0, 0); }

private:
    QSize frame_;
};

// One row of the list: the application's icon, the window's title and, dimmed, the application's
// name; the selected row on a blue rounded rectangle.
class SwitcherRow final : public QWidget {
public:
    SwitcherRow(const WindowInfo& window, QImage icon, bool selected, QWidget* parent)
        : QWidget(parent),
          title_(QString::fromStdString(window.title)),
          app_(QString::fromStdString(window.app)),
          icon_(std::move(icon)),
          selected_(selected) {
        // The font is set here, before buildItems() asks for naturalWidth(), so that measuring and
        // painting use the same metrics.
        QFont body = font();
        body.setPixelSize(13);
        setFont(body);
    }

    void setSelected(bool selected) {
        // showSelection() calls this on every row; leaving early means that only the rows losing
        // or gaining the highlight repaint.
        if (selected_ == selected) return;
        selected_ = selected;
        update();
    }
    bool selected() const { return selected_; }

    // The same for every row, with or without an icon, so that the list keeps its pitch.
    double rowHeight() const { return rowPaddingY + std::max(listIconSize(), textHeight()) + rowPaddingY; }
    // The row's width with nothing cut.
    double naturalWidth() const {
        const QFontMetricsF metrics(font());
        return fixedWidth() + std::ceil(metrics.horizontalAdvance(title_)) + std::ceil(metrics.horizontalAdvance(app_));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (selected_) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), WindowSwitcherView::listRowCornerRadius,
                                 WindowSwitcherView::listRowCornerRadius);
            painter.fillPath(shape, QColor(0, 122, 255, int(0.45 * 255)));
        }

        // Title and application name share the room left; the name gives way first, down to 40 %.
        const QFontMetricsF metrics(font());
        const double titleWidth = std::ceil(metrics.horizontalAdvance(title_));
        const double appWidth = std::ceil(metrics.horizontalAdvance(app_));
        // What is left after paddings, icon and gaps, held at zero for a row narrower than those
        // parts.
        const double room = std::max(0.0, width() - fixedWidth());
        double appShown = appWidth, titleShown = titleWidth;
        if (titleWidth + appWidth > room) {
            // With 504 of room, a title of 400 and a name of 300, the name gets max(104, 201.6) =
            // 201.6 and the title the remaining 302.4. A name of 100 beside a title of 600 stays
            // whole, since it is below the 40 % share, and the title is cut to 404.
            appShown = std::min(appWidth, std::max(room - titleWidth, room * 0.4));
            titleShown = std::min(titleWidth, room - appShown);
        }
        const QRectF row(QPointF(0, 0), QSizeF(size()));
        auto place = [&](const QRectF& r) {
            // Positions are worked out left to right and mirrored only here: in a row 300 wide,
            // the icon at 8 to 32 lands at 268 to 292.
            return isRightToLeft() ? QRectF(row.width() - r.right(), r.top(), r.width(), r.height()) : r;
        };
        double x = rowPaddingX;
        if (!icon_.isNull()) {
            const QRectF iconRect(x, (height() - listIconSize()) / 2, listIconSize(), listIconSize());
            painter.drawImage(place(iconRect), icon_);
            x += listIconSize() + rowSpacing;
        }
        const Qt::Alignment align = Qt::AlignVCenter | (isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft);
        painter.setPen(palette().color(QPalette::WindowText));
        // The extra half point for eliding and the extra point in the rectangle keep a text that
        // fits exactly from being shortened by rounding.
        painter.drawText(place(QRectF(x, 0, titleShown + 1, height())), align | Qt::TextSingleLine,
                         metrics.elidedText(title_, Qt::ElideRight, titleShown + 0.5));
        x += titleShown + rowSpacing;
        QColor secondary = palette().color(QPalette::WindowText);
        secondary.setAlphaF(0.5);
        painter.setPen(secondary);
        painter.drawText(place(QRectF(x, 0, appShown + 1, height())), align | Qt::TextSingleLine,
                         metrics.elidedText(app_, Qt::ElideRight, appShown + 0.5));
    }

private:
    static double listIconSize() { return WindowSwitcherView::listIconSize; }
    double textHeight() const { return std::ceil(QFontMetricsF(font()).height()); }
    // Paddings, the icon and the gaps between the parts.
    double fixedWidth() const {
        // With an icon this is 16 + 32 + 8 = 56, without one 24. naturalWidth() adds the texts to
        // it and paintEvent() subtracts it from the width, so what is counted here must match the
        // steps x takes while painting.
        return 2 * rowPaddingX + (icon_.isNull() ? 0 : listIconSize() + rowSpacing) + rowSpacing;
    }

    QString title_;
    QString app_;
    QImage icon_;
    bool selected_;
};

}  // namespace

// The delegated constructor has already built the items from the switcher's current state, so the
// connections only deal with later changes. With `this` as their context they end with the view. A
// change of windows also changes sizeHint(), hence the updateGeometry().
WindowSwitcherView::WindowSwitcherView(WindowSwitcher& switcher, WindowSwitcher::Style style, Pick pick,
                                       WindowThumbnails& thumbnails, platform::Workspace& workspace, QWidget* parent)
    : WindowSwitcherView(&switcher, switcher.windows(), switcher.selection(), style, std::move(pick), thumbnails,
                         workspace, parent) {
    connect(&switcher, &WindowSwitcher::windowsChanged, this, [this] {
        windows_ = switcher_->windows();
        selection_ = switcher_->selection();
        buildItems();
        updateGeometry();
    });
    // The items stay valid here, so they are only restyled. The index is copied first because both
    // calls read selection_.
    connect(&switcher, &WindowSwitcher::selectionChanged, this, [this] {
        selection_ = switcher_->selection();
        showSelection();
        scrollToSelection();
    });
}

// The null switcher marks a standalone view: nothing is connected, appIcon() uses its own cache,
// and the empty pick makes clicks do nothing.
WindowSwitcherView::WindowSwitcherView(std::vector<WindowInfo> windows, std::int64_t selection,
                                       WindowSwitcher::Style style, WindowThumbnails& thumbnails,
                                       platform::Workspace& workspace, QWidget* parent)
    : WindowSwitcherView(nullptr, std::move(windows), selection, style, {}, thumbnails, workspace, parent) {}

WindowSwitcherView::WindowSwitcherView(WindowSwitcher* switcher, std::vector<WindowInfo> windows,
                                       std::int64_t selection, WindowSwitcher::Style style, Pick pick,
                                       WindowThumbnails& thumbnails, platform::Workspace& workspace, QWidget* parent)
    : QWidget(parent),
      switcher_(switcher),
      style_(style),
      pick_(std::move(pick)),
      thumbnails_(thumbnails),
      workspace_(workspace),
      windows_(std::move(windows)),
      selection_(selection) {
    // Runs last, once the members are set, because it reads the style, the windows and the
    // selection.
    build();
}

WindowSwitcherView::~WindowSwitcherView() = default;

// The frame is counted in cells, while buildItems() sizes the content from the items themselves.
// Three carousel windows give 3 × 320 = 960; four would give 1280 and are held at 1100. A list of
// ten is 360 high, and one of sixteen is cut from 576 to 560 and scrolls.
QSize WindowSwitcherView::frameSize(WindowSwitcher::Style style, std::size_t count) {
    const double n = static_cast<double>(count);
    switch (style) {
        case Style::grid: {
            const std::int64_t columns = gridColumns(count);
            const double rows = std::ceil(n / static_cast<double>(columns));
            return QSize(int(double(columns) * gridCellWidth), int(std::min(gridMaxHeight, rows * gridCellHeight)));
        }
        case Style::carousel:
            return QSize(int(std::min(carouselMaxWidth, n * carouselCellWidth)), int(carouselHeight));
        case Style::list:
            return QSize(int(listWidth), int(std::min(listMaxHeight, n * listRowPitch)));
    }
    return QSize(0, 0);
}

QSize WindowSwitcherView::fittingSize(WindowSwitcher::Style style, std::size_t count) {
    // Padding on both sides adds 24 each way, so a 960 × 240 carousel frame makes a view of 984 ×
    // 264.
    const int pad = int(2 * padding);
    return frameSize(style, count) + QSize(pad, pad);
}

QSize WindowSwitcherView::sizeHint() const { return fittingSize(style_, windows_.size()); }

QSize WindowSwitcherView::minimumSizeHint() const { return QSize(0, 0); }

void WindowSwitcherView::build() {
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    const int pad = int(padding);
    innerLayout->setContentsMargins(pad, pad, pad, pad);
    innerLayout->setSpacing(0);

    scroll_ = new FramedScrollArea(frameSize(style_, windows_.size()), inner);
    // The content keeps the size buildItems() fixes for it; when that is smaller than the frame,
    // the centre alignment places it in the middle.
    scroll_->setWidgetResizable(false);
    scroll_->setAlignment(Qt::AlignCenter);
    scroll_->viewport()->setAutoFillBackground(false);
    // Hiding the bar leaves its range and value working, so scrollToSelection() can still move the
    // carousel through it.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The carousel scrolls sideways without indicators; the grid and the list show a vertical bar.
    scroll_->setVerticalScrollBarPolicy(style_ == Style::carousel ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    scroll_->verticalScrollBar()->setStyleSheet(scrollBarStyle);
    innerLayout->addWidget(scroll_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(panelBackground(inner, cornerRadius));

    content_ = new QWidget;
    scroll_->setWidget(content_);
    content_->setAutoFillBackground(false);  // the scroll view turned it on

    // The animations drive the bars' own "value" property, one for each axis, and are reused for
    // every scroll. scrollToSelection() finds the bar again through the animation's target.
    horizontalScroll_ = new QPropertyAnimation(scroll_->horizontalScrollBar(), "value", this);
    verticalScroll_ = new QPropertyAnimation(scroll_->verticalScrollBar(), "value", this);
    for (QPropertyAnimation* animation : {horizontalScroll_, verticalScroll_}) {
        animation->setDuration(scrollMilliseconds);
        animation->setEasingCurve(QEasingCurve::OutCubic);
    }
    buildItems();
}

QImage WindowSwitcherView::appIcon(platform::Pid pid) {
    // An observing view leaves icons to the switcher; the cache below serves only a standalone
    // view.
    if (switcher_) return switcher_->appIcon(pid);
    auto found = icons_.find(pid);
    if (found != icons_.end()) return found->second;
    QImage icon;
    if (workspace_.runningApplication(pid))
        if (auto image = workspace_.icon(pid)) icon = WindowThumbnails::toQImage(*image);
    // A null image is stored too, so a process that is not running or has no icon is looked up
    // just once.
    icons_.emplace(pid, icon);
    return icon;
}

void WindowSwitcherView::buildItems() {
    // Deleting an item also takes it out of content_ and drops its event filter, so the list can
    // be rebuilt from nothing.
    for (QWidget* item : items_) delete item;
    items_.clear();
    // scroll_ is declared as a plain QScrollArea because its real class is local to this source;
    // build() is the one place that assigns it, which makes the cast below valid.
    const QSize frame = frameSize(style_, windows_.size());
    // The frame follows the list (a panel keeps the size it was shown with).
    static_cast<FramedScrollArea*>(scroll_)->setFrame(frame);

    const auto count = static_cast<std::int64_t>(windows_.size());
    QSize contentSize(0, 0);
    if (style_ == Style::list) {
        // Rows as wide as their content, at the leading edge, 2 apart; none wider than the view.
        double y = 0;
        // Two passes are needed: the total height decides whether the bar appears, and only then
        // is the width for the rows known. Sixteen rows of 34 come to 544 + 30 = 574, more than
        // the 560 frame, so rows may be 554 wide; fifteen come to 538 in a frame of 540 and keep
        // the full 560.
        std::vector<SwitcherRow*> rows;
        for (std::int64_t i = 0; i < count; ++i) {
            const WindowInfo& window = windows_[std::size_t(i)];
            auto* row = new SwitcherRow(window, appIcon(window.pid), i == selection_, content_);
            rows.push_back(row);
            items_.push_back(row);
        }
        double height = 0;
        for (SwitcherRow* row : rows) height += row->rowHeight();
        // The max keeps an empty list at height 0 instead of minus one gap.
        height += listSpacing * std::max<double>(0, double(count) - 1);
        const bool scrolls = height > frame.height();
        const double width = std::max(0, frame.width() - (scrolls ? scrollBarWidth : 0));
        for (SwitcherRow* row : rows) {
            const double rowWidth = std::min(width, row->naturalWidth());
            const double x = isRightToLeft() ? width - rowWidth : 0;
            row->setGeometry(int(std::round(x)), int(std::round(y)), int(std::ceil(rowWidth)),
                             int(std::round(row->rowHeight())));
            y += row->rowHeight() + listSpacing;
        }
        contentSize = QSize(int(width), int(std::ceil(height)));
    } else {
        const bool grid = style_ == Style::grid;
        const double cardWidth = grid ? gridCardWidth : carouselCardWidth;
        std::vector<WindowCard*> cards;
        for (std::int64_t i = 0; i < count; ++i) {
            const WindowInfo& window = windows_[std::size_t(i)];
            auto* card = new WindowCard(window, cardWidth, i == selection_, true, thumbnails_, workspace_, false, {}, {},
                                        content_, appIcon(window.pid));
            cards.push_back(card);
            items_.push_back(card);
        }
        // The first card's size stands for all of them in the placement below, and an empty list
        // gives zero.
        const QSize card = cards.empty() ? QSize(0, 0) : cards.front()->size();
        if (grid) {
            // Fixed columns of 192 with 6 between them and between rows; cards centred in their cell.
            const std::int64_t columns = gridColumns(windows_.size());
            // Integer division rounded up: 8 windows in 6 columns give 13 / 6 = 2 rows.
            const std::int64_t rows = (count + columns - 1) / columns;
            for (std::int64_t i = 0; i < count; ++i) {
                // With 6 columns, window 7 falls in column 1 of row 1; a card 180 wide then starts
                // at 198 + 6 = 204.
                const double x = double(i % columns) * (gridColumnWidth + gridSpacing) + (gridColumnWidth - card.width()) / 2;
                const double y = double(i / columns) * (card.height() + gridSpacing);
                cards[std::size_t(i)]->move(int(std::round(x)), int(std::round(y)));
            }
            // Counts only columns that hold a card, so a short row gets no empty space beside it.
            const std::int64_t usedColumns = std::min(columns, count);
            contentSize = QSize(int(double(usedColumns) * gridColumnWidth + double(std::max<std::int64_t>(0, usedColumns - 1)) * gridSpacing),
                                int(double(rows) * card.height() + double(std::max<std::int64_t>(0, rows - 1)) * gridSpacing));
        } else {
            // One row, 8 apart.
            for (std::int64_t i = 0; i < count; ++i)
                cards[std::size_t(i)]->move(int(double(i) * (card.width() + carouselSpacing)), 0);
            // Four cards 300 wide need 1200 + 24 = 1224 and scroll in the 1100 frame; three need
            // 916 and are centred in 960.
            contentSize = QSize(int(double(count) * card.width() + double(std::max<std::int64_t>(0, count - 1)) * carouselSpacing),
                                card.height());
        }
        // Right to left, the first window sits at the right edge and the order runs leftward; the
        // scroll view then shows that edge first.
        if (isRightToLeft())
            for (WindowCard* c : cards) c->move(contentSize.width() - c->x() - c->width(), c->y());
    }
    // Children added to a parent that is already visible stay hidden until shown, which matters
    // when the items are rebuilt on screen.
    for (QWidget* item : items_) {
        item->installEventFilter(this);
        item->show();
    }
    // The bars' ranges follow from this size, and scrollToSelection() clamps to those ranges.
    content_->setFixedSize(contentSize);
}

QWidget* WindowSwitcherView::item(std::int64_t index) const {
    // A selection outside the list gives null, which scrollToSelection() takes as nothing to
    // scroll to.
    if (index < 0 || index >= static_cast<std::int64_t>(items_.size())) return nullptr;
    return items_[std::size_t(index)];
}

void WindowSwitcherView::showSelection() {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const bool selected = static_cast<std::int64_t>(i) == selection_;
        // buildItems() creates either cards or rows, so an item that is not a WindowCard must be a
        // SwitcherRow and the static cast holds.
        if (auto* card = qobject_cast<WindowCard*>(items_[i]))
            card->setSelected(selected);
        else
            static_cast<SwitcherRow*>(items_[i])->setSelected(selected);
    }
}

void WindowSwitcherView::scrollToSelection() {
    QWidget* selected = item(selection_);
    if (!selected) return;
    // The selected item's centre to the middle of the scroll view, as far as the content reaches.
    const QPointF centre = QRectF(selected->geometry()).center();
    const QSizeF viewport = scroll_->viewport()->size();
    QScrollBar* horizontal = scroll_->horizontalScrollBar();
    QScrollBar* vertical = scroll_->verticalScrollBar();
    // Right to left, the horizontal value counts from the content's right edge.
    const double fromLeading = isRightToLeft() ? content_->width() - centre.x() : centre.x();
    // Ten cards 300 wide make 3072 of content in a viewport of 1100. Window 5 has its centre at
    // 1690 and scrolls to 1140; window 0 would give -400 and stays at 0; window 9 would give 2372
    // and stops at the maximum, 1972.
    const QPoint target(
        std::clamp(int(std::lround(fromLeading - viewport.width() / 2)), horizontal->minimum(), horizontal->maximum()),
        std::clamp(int(std::lround(centre.y() - viewport.height() / 2)), vertical->minimum(), vertical->maximum()));
    scrollTarget_ = target;
    const std::pair<QPropertyAnimation*, int> moves[] = {{horizontalScroll_, target.x()}, {verticalScroll_, target.y()}};
    for (const auto& [animation, value] : moves) {
        // A scroll still running is stopped first, and the next one starts from wherever the bar
        // is, so quick steps do not jump back.
        animation->stop();
        auto* bar = static_cast<QScrollBar*>(animation->targetObject());
        // Nobody can see a hidden view move, so its bar takes the final value at once.
        if (!isVisible()) {
            bar->setValue(value);
            continue;
        }
        animation->setStartValue(bar->value());
        animation->setEndValue(value);
        animation->start();
    }
}

QAbstractAnimation* WindowSwitcherView::scrollAnimation() const {
    if (!scrollTarget_) return nullptr;
    // Picks the axis by overflow: content taller than the viewport means the vertical scroll,
    // otherwise the horizontal one.
    return scroll_->verticalScrollBar()->maximum() > 0 ? verticalScroll_ : horizontalScroll_;
}

void WindowSwitcherView::changeEvent(QEvent* event) {
    // Item positions are computed for one direction when they are placed, so a change of direction
    // needs a new layout.
    if (event->type() == QEvent::LayoutDirectionChange) buildItems();
    QWidget::changeEvent(event);
}

bool WindowSwitcherView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        const auto found = std::find(items_.begin(), items_.end(), widget);
        // The release must be the left button's and still inside the item, so pressing a window
        // and dragging off it before letting go picks nothing.
        if (found != items_.end() && mouse->button() == Qt::LeftButton &&
            widget->rect().contains(mouse->position().toPoint())) {
            const auto index = static_cast<std::int64_t>(found - items_.begin());
            // Calling an empty std::function would throw, and a standalone view has no pick.
            if (pick_) pick_(index);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QImage WindowSwitcherView::render() {
    resize(sizeHint());
    // Applies the new size to the child widgets now, without waiting for the event loop or for the
    // view to be shown.
    if (layout()) layout()->activate();
    return grab().toImage();
}

}  // namespace velko
