#include "Velko_Dock/Views/SnappingOverlay.hpp"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Velko_Dock/Qt/QtCoordinates.hpp"
#include "Velko_Dock/Views/PanelDesktop.hpp"

namespace velko {

namespace {

const QColor systemBlue(0, 122, 255);

QPainterPath roundedShape(const QRectF& shape, double radius) {
    QPainterPath path;
    path.addRoundedRect(shape, radius, radius);
    return path;
}

}  // namespace

SnappingOverlay::SnappingOverlay(const support::Rect& frame, const support::Rect& screen, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                          Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus),
      frame_(frame), outlineOnly_(!panelDesktop::translucent()) {
    if (!outlineOnly_) setAttribute(Qt::WA_TranslucentBackground);
    // Every pixel of the shape is painted here: the window's background would be filled first, through
    // the outline's clip, at each change of zone.
    else setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setFrame(frame, screen);
}

void SnappingOverlay::setFrame(const support::Rect& frame, const support::Rect& screen) {
    frame_ = frame;
    const QRect area = wholePixels(appKitToQt(screen));
    const QRect zone = wholePixels(appKitToQt(frame)).translated(-area.topLeft());
    if (area == geometry() && zone == zone_ && !mask().isEmpty()) return;
    const QRect before = zone_;
    zone_ = zone;
    if (area != geometry()) setGeometry(area);
    // The shape follows at once, also while hidden: no frame of the old one shows.
    setMask(shape());
    update(QRegion(before) | QRegion(zone_));
}

QRegion SnappingOverlay::shape() const {
    const QRectF outer = QRectF(zone_).adjusted(inset, inset, -inset, -inset);
    if (outer.isEmpty()) return QRegion(0, 0, 1, 1);  // an empty mask would show the whole window
    if (!outlineOnly_) return QRegion(outer.toAlignedRect());
    const QRectF inner = outer.adjusted(outlineWidth, outlineWidth, -outlineWidth, -outlineWidth);
    QRegion ring(roundedShape(outer, cornerRadius).toFillPolygon().toPolygon());
    if (!inner.isEmpty())
        ring -= QRegion(roundedShape(inner, std::max(0.0, cornerRadius - outlineWidth)).toFillPolygon().toPolygon());
    return ring;
}

void SnappingOverlay::orderFront() {
    if (!prepared_) {
        prepared_ = true;
        // winId() makes the native window, still unmapped: the desktop's marks go on before it shows.
        panelDesktop::beforeFirstShow(static_cast<std::uint64_t>(winId()));
    }
    show();
    raise();
}

void SnappingOverlay::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (outlineOnly_) {
        // The window is the outline's shape: only its thin ring shows, and only that is filled (the
        // whole rectangle would be half a screen at each change of zone).
        for (const QRect& r : event->region() & mask()) painter.fillRect(r, systemBlue);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(zone_).adjusted(inset, inset, -inset, -inset);
    if (shape.isEmpty()) return;
    const QPainterPath path = roundedShape(shape, cornerRadius);
    QColor fill = systemBlue;
    fill.setAlphaF(0.25f);
    painter.fillPath(path, fill);
    QPen edge(systemBlue, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    edge.setMiterLimit(10);
    painter.setPen(edge);
    painter.drawPath(path);
}

}  // namespace velko
