#include "Velko_Dock/Views/SnappingOverlay.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Velko_Dock/Qt/QtScreens.hpp"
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

SnappingOverlay::SnappingOverlay(const support::Rect& frame, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                          Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus),
      frame_(frame), outlineOnly_(!panelDesktop::translucent()) {
    if (!outlineOnly_) setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setFrame(frame);
}

void SnappingOverlay::setFrame(const support::Rect& frame) {
    frame_ = frame;
    const QRectF r = appKitToQt(frame);
    const QRect geometry(static_cast<int>(std::lround(r.x())), static_cast<int>(std::lround(r.y())),
                         static_cast<int>(std::lround(r.width())), static_cast<int>(std::lround(r.height())));
    if (geometry == this->geometry() && !mask().isEmpty() == outlineOnly_) return;
    setGeometry(geometry);
    // The outline follows the size at once, also while hidden: no frame of the old shape shows.
    if (outlineOnly_) setMask(outline());
}

void SnappingOverlay::resizeEvent(QResizeEvent*) {
    if (outlineOnly_) setMask(outline());
}

QRegion SnappingOverlay::outline() const {
    const QRectF outer = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const QRectF inner = outer.adjusted(outlineWidth, outlineWidth, -outlineWidth, -outlineWidth);
    if (outer.isEmpty()) return {};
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

void SnappingOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (outlineOnly_) {
        // The window is the outline's shape: it is filled whole.
        painter.fillRect(rect(), systemBlue);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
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
