/*
 * Draws a fixed set of badges, given once at construction, on a canvas sized to hold them.
 * paintEvent takes each circle from badgeRect, so a caller asking for a badge's place gets the one
 * that is painted.
 */
#include "Velko_Dock/Views/DockBadgeView.hpp"

#include <QPainter>

#include <cmath>
#include <utility>

namespace velko {

DockBadgeView::DockBadgeView(std::vector<DockBadge> badges, const support::Size& size, QWidget* parent)
    : QWidget(parent), badges_(std::move(badges)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Badges sit on their icons, which the Dock does not mirror.
    setLayoutDirection(Qt::LeftToRight);
    // Rounded up so that no edge is cut off: a width of 300.2 gives 301.
    setFixedSize(int(std::ceil(size.width)), int(std::ceil(size.height)));
}

QRectF DockBadgeView::badgeRect(const DockBadge& badge) {
    return QRectF(badge.centre.x - badgeSize / 2, badge.centre.y - badgeSize / 2, badgeSize, badgeSize);
}

void DockBadgeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = this->font();
    font.setPixelSize(fontSize);
    font.setBold(true);
    painter.setFont(font);
    for (const DockBadge& badge : badges_) {
        const QRectF circle = badgeRect(badge);
        // Reset for each badge, since the number of the one before left the pen white.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 122, 255));  // the system blue
        painter.drawEllipse(circle);
        painter.setPen(Qt::white);
        painter.drawText(circle, Qt::AlignCenter, QString::number(badge.number));
    }
}

}  // namespace velko
