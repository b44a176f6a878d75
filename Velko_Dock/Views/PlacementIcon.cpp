/*
 * Paints a small picture of a screen with the placement's zone filled in blue. paintEvent draws
 * the faint screen first and the zone over it, taking the zone from zoneRect, which applies the
 * placement's own frame calculation to the miniature area.
 */
#include "Velko_Dock/Views/PlacementIcon.hpp"

#include <QPainter>
#include <QPainterPath>

namespace velko {

namespace {

const QColor systemBlue(0, 122, 255);

}  // namespace

PlacementIcon::PlacementIcon(mirat::WindowZone placement, QWidget* parent) : QWidget(parent), placement_(placement) {
    // A picture of a screen: it never mirrors, also in a right-to-left interface.
    setLayoutDirection(Qt::LeftToRight);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(areaWidth, areaHeight);
}

support::Rect PlacementIcon::zoneRect(mirat::WindowZone placement, support::Size area) {
    // The area starts at 0, 0, so the result can be painted as it is once the painter has been
    // moved to the area's corner.
    const support::Rect zone =
        placement.frame(support::Rect(0, 0, area.width, area.height), {area.width * 0.5, area.height * 0.5});
    // One unit comes off each side, leaving a rim of the screen visible: a zone 14 by 10 becomes
    // 12 by 8.
    return zone.insetBy(1, 1);
}

void PlacementIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The area is centred in whatever frame the widget gets.
    const QPointF offset((width() - areaWidth) * 0.5, (height() - areaHeight) * 0.5);
    painter.translate(offset);

    QPainterPath screen;
    screen.addRoundedRect(QRectF(0, 0, areaWidth, areaHeight), 3, 3);
    QColor screenColor = palette().color(QPalette::WindowText);
    screenColor.setAlphaF(0.15f);
    painter.fillPath(screen, screenColor);

    const support::Rect r = zoneRect(placement_, {double(areaWidth), double(areaHeight)});
    // A placement that yields no rectangle shows the bare screen.
    if (r.isNull()) return;
    QPainterPath zone;
    zone.addRoundedRect(QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height), 2, 2);
    painter.fillPath(zone, systemBlue);
}

}  // namespace velko
