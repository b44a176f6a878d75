/*
 * Lays out and paints one card from a window record, with the picture taken from a shared
 * thumbnail store. Layout and painting are separate: updateChildren() places the buttons and the
 * badge and stores the measured title row, and paintEvent() draws from that stored row. A change
 * of window, hover, size or font therefore has to pass through updateChildren(), while a change of
 * selection or an arriving thumbnail needs only a repaint. Clicks on the two buttons go out
 * through the callbacks; the card itself closes and minimizes nothing.
 */
#include "Velko_Dock/Views/WindowCard.hpp"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Velko_Dock/Tools/WindowThumbnails.hpp"

namespace velko {

namespace {

constexpr double buttonSize = 20;  // the third title text style
constexpr double buttonPadding = 4;
constexpr double appIconSize = 14;
constexpr double badgeSize = 11;

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(alpha);
    return color;
}

// A round symbol button without a bezel: the close (red, ×) and minimize (yellow, −) buttons.
class SymbolButton final : public QAbstractButton {
public:
    enum class Symbol { close, minimize };
    SymbolButton(Symbol symbol, QWidget* parent) : QAbstractButton(parent), symbol_(symbol) {
        setFixedSize(int(buttonSize), int(buttonSize));
        setCursor(Qt::ArrowCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!isEnabled()) painter.setOpacity(0.4);
        // One point of margin keeps the smoothed edge inside the widget. The circle is 18 wide, so
        // the symbol reaches 18·0.22, about 4 points, from the centre along each axis it uses.
        const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(symbol_ == Symbol::close ? QColor(255, 59, 48) : QColor(255, 204, 0));
        painter.drawEllipse(circle);
        painter.setPen(QPen(symbol_ == Symbol::close ? Qt::white : QColor(90, 60, 0), 1.8, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = circle.center();
        const double r = circle.width() * 0.22;
        if (symbol_ == Symbol::close) {
            painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
            painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
        } else {
            painter.drawLine(c + QPointF(-r, 0), c + QPointF(r, 0));
        }
    }

private:
    Symbol symbol_;
};

// The minimized badge: a dimmed square with a minus in it.
class MinimizedBadge final : public QWidget {
public:
    explicit MinimizedBadge(QWidget* parent) : QWidget(parent) { setFixedSize(int(badgeSize), int(badgeSize)); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor secondary = withAlpha(palette().color(QPalette::WindowText), 0.5);
        painter.setPen(QPen(secondary, 1.1));
        // Leaves a 9-point square in the 11-point widget; the minus, set in 2.5 from both sides,
        // is 4 long.
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        painter.drawRoundedRect(box, 2, 2);
        painter.drawLine(QPointF(box.left() + 2.5, box.center().y()), QPointF(box.right() - 2.5, box.center().y()));
    }
};

}  // namespace

// The thumbnail store and the workspace are kept as references and must outlive the card. The
// buttons and the badge are made before the size is set, because a resize runs updateChildren(),
// which uses all three. The icon is settled before that too, as it decides the title row.
WindowCard::WindowCard(const WindowInfo& window, double width, bool selected, bool showsApp,
                       WindowThumbnails& thumbnails, platform::Workspace& workspace, bool actions,
                       std::function<void()> onClose, std::function<void()> onMinimize, QWidget* parent,
                       std::optional<QImage> icon)
    : QWidget(parent),
      window_(window),
      width_(width),
      selected_(selected),
      showsApp_(showsApp),
      thumbnails_(thumbnails),
      workspace_(workspace),
      actions_(actions),
      onClose_(std::move(onClose)),
      onMinimize_(std::move(onMinimize)) {
    setAttribute(Qt::WA_Hover);
    closeButton_ = new SymbolButton(SymbolButton::Symbol::close, this);
    closeButton_->setToolTip(tr("Закрыть окно"));
    minimizeButton_ = new SymbolButton(SymbolButton::Symbol::minimize, this);
    minimizeButton_->setToolTip(tr("Свернуть окно"));
    connect(closeButton_, &QAbstractButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    connect(minimizeButton_, &QAbstractButton::clicked, this, [this] {
        if (onMinimize_) onMinimize_();
    });
    badge_ = new MinimizedBadge(this);
    badge_->setToolTip(tr("Свёрнуто"));
    // A picture that arrives replaces the icon without the container rebuilding the card.
    connect(&thumbnails_, &WindowThumbnails::imagesChanged, this, [this](platform::WindowNumber changed) {
        // Number 0 repaints the card whatever its window; another number counts only when it is
        // this window's.
        if (changed == 0 || changed == window_.id) update();
    });
    if (icon)
        icon_ = std::move(*icon);
    else
        readIcon();
    setFixedSize(sizeHint());
    updateChildren();
}

WindowCard::~WindowCard() = default;

void WindowCard::setWindow(const WindowInfo& window) {
    // Compared before window_ is overwritten. The icon is read again only for another process, and
    // before updateChildren(), since the title row leaves room for an icon only if there is one.
    const bool otherApp = window.pid != window_.pid;
    window_ = window;
    if (otherApp) readIcon();
    updateChildren();
    update();
}

void WindowCard::setSelected(bool selected) {
    selected_ = selected;
    update();
}

// Cleared first, so that a process that is not running or has no icon leaves a null image, not the
// previous application's.
void WindowCard::readIcon() {
    icon_ = QImage();
    if (!workspace_.runningApplication(window_.pid)) return;
    if (auto icon = workspace_.icon(window_.pid)) icon_ = WindowThumbnails::toQImage(*icon);
}

// Measuring and painting both use this font; a different one in either would make the cut title
// too long or too short for its place.
QFont WindowCard::captionFont() const {
    QFont font = this->font();
    font.setPixelSize(12);
    return font;
}

// Counts the icon's height even when no icon was found, so cards with the same settings and font
// are equally high.
double WindowCard::titleRowHeight() const {
    const double text = std::ceil(QFontMetricsF(captionFont()).height());
    return std::max(text, showsApp_ ? appIconSize : 0.0);
}

QRectF WindowCard::pictureRect() const { return QRectF(padding, padding, width_, width_ * pictureRatio); }

// For a width of 180 and a title row of 15: 180 + 12 = 192 wide, and 6 + 111.6 + 4 + 15 + 6 =
// 142.6, rounded up to 143 high.
QSize WindowCard::sizeHint() const {
    const double height = padding + width_ * pictureRatio + spacing + titleRowHeight() + padding;
    return QSize(int(std::ceil(width_ + 2 * padding)), int(std::ceil(height)));
}

WindowCard::Picture WindowCard::picture() const {
    if (thumbnails_.images().count(window_.id)) return Picture::thumbnail;
    if (!icon_.isNull()) return Picture::appIcon;
    return Picture::nothing;
}

void WindowCard::setHovering(bool hovering) {
    if (hovering_ == hovering) return;
    hovering_ = hovering;
    updateChildren();
    update();
}

void WindowCard::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    setHovering(true);
}

// Qt sends the card no leave event when the pointer moves onto one of its child buttons, so they
// stay visible while they are used.
void WindowCard::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setHovering(false);
}

void WindowCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateChildren();
}

void WindowCard::updateChildren() {
    const QRectF picture = pictureRect();
    const bool showButtons = actions_ && hovering_;
    closeButton_->move(int(picture.left() + buttonPadding), int(picture.top() + buttonPadding));
    // With the picture at 6, the close button starts at x = 10 and this one at 6 + 4 + 20 + 4 =
    // 34.
    minimizeButton_->move(int(picture.left() + buttonPadding + buttonSize + spacing), int(picture.top() + buttonPadding));
    closeButton_->setVisible(showButtons);
    minimizeButton_->setVisible(showButtons);
    minimizeButton_->setEnabled(!window_.minimized);
    badge_->setVisible(window_.minimized);
    // Measured again before the badge is moved, since the badge's place follows the title's width;
    // painting reads the same result, so the two line up.
    row_ = titleRow();
    const TitleRow& row = row_;
    if (row.badgeX) badge_->move(int(std::round(*row.badgeX)), int(std::round(row.top + (row.height - badgeSize) / 2)));
    update();
}

void WindowCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) updateChildren();
}

void WindowCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // Background: the selection wins over the hover.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    if (selected_)
        painter.fillPath(shape, QColor(0, 122, 255, int(0.45 * 255)));
    else if (hovering_)
        painter.fillPath(shape, withAlpha(palette().color(QPalette::WindowText), 0.1));

    // Picture: the thumbnail, else the application's icon inset by a fifth of the width.
    const QRectF area = pictureRect();
    // The dimming of a minimized window covers the picture only; restore() brings full opacity
    // back for the title.
    painter.save();
    painter.setOpacity(window_.minimized ? 0.6 : 1.0);
    // Scales up as well as down and centres the result: a 400 × 200 image in a 200 × 124 frame
    // becomes 200 × 100, 12 below the frame's top.
    auto fit = [](const QSizeF& image, const QRectF& frame) {
        QSizeF size = image.scaled(frame.size(), Qt::KeepAspectRatio);
        return QRectF(frame.center().x() - size.width() / 2, frame.center().y() - size.height() / 2, size.width(),
                      size.height());
    };
    auto thumbnail = thumbnails_.images().find(window_.id);
    if (thumbnail != thumbnails_.images().end() && !thumbnail->second.isNull()) {
        const QImage& image = thumbnail->second;
        const QRectF fitted = fit(image.size(), area);
        // A picture taken at the size shown goes on pixel for pixel: scaling it by a fraction of a pixel
        // would only blur it, at the cost of a smooth scaling on every paint.
        const double ratio = devicePixelRatioF();
        const QSizeF asTaken = QSizeF(image.size()) / ratio;
        if (std::abs(asTaken.width() - fitted.width()) < 1 && std::abs(asTaken.height() - fitted.height()) < 1) {
            // The corner is rounded in device pixels: at a ratio of 2, 10.3 becomes 20.6, then 21,
            // then 10.5. Off the pixel grid, even an unscaled image would be smoothed.
            const QPointF corner(std::round((fitted.center().x() - asTaken.width() / 2) * ratio) / ratio,
                                 std::round((fitted.center().y() - asTaken.height() / 2) * ratio) / ratio);
            painter.drawImage(QRectF(corner, asTaken), image);
        } else {
            painter.drawImage(fitted, image);
        }
    } else if (!icon_.isNull()) {
        // The inset applies vertically as well: at width 200 it is 40, which leaves 120 × 44, so a
        // square icon is drawn 44 × 44.
        const double inset = width_ * 0.2;
        const QRectF frame = area.adjusted(inset, inset, -inset, -inset);
        if (frame.width() > 0 && frame.height() > 0) painter.drawImage(fit(icon_.size(), frame), icon_);
    }
    painter.restore();

    // Title row: [icon] title [badge].
    const TitleRow& row = row_;
    if (row.iconX) painter.drawImage(QRectF(*row.iconX, row.top + (row.height - appIconSize) / 2, appIconSize, appIconSize), icon_);
    painter.setFont(captionFont());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRectF(row.titleX, row.top, row.titleWidth + 1, row.height),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, row.title);
}

WindowCard::TitleRow WindowCard::titleRow() const {
    // Centred in the row, 4 apart; the title gives way (cut in the middle) so the card never grows.
    TitleRow row;
    row.top = pictureRect().bottom() + spacing;
    row.height = titleRowHeight();
    const bool icon = showsApp_ && !icon_.isNull();
    const QFontMetricsF metrics(captionFont());
    double others = 0;
    if (icon) others += appIconSize + spacing;
    if (window_.minimized) others += spacing + badgeSize;
    // A card narrower than its icon and badge gives the title 0, not a negative width.
    const double room = std::max(0.0, width_ - others);
    row.title = metrics.elidedText(QString::fromStdString(window_.title), Qt::ElideMiddle, room);
    row.titleWidth = std::min(room, std::ceil(metrics.horizontalAdvance(row.title)));
    // With width 200, an icon and a badge, others = 18 + 15 = 33. A title 100 wide gives x = 6 +
    // (200 − 133) / 2 = 39.5, so the icon goes to 39.5, the title to 57.5 and the badge to 161.5.
    double x = padding + (width_ - (others + row.titleWidth)) / 2;
    if (icon) {
        row.iconX = x;
        x += appIconSize + spacing;
    }
    row.titleX = x;
    x += row.titleWidth;
    if (window_.minimized) row.badgeX = x + spacing;
    return row;
}

}  // namespace velko
