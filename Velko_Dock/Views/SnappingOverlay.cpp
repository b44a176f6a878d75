#include "Velko_Dock/Views/SnappingOverlay.hpp"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Velko_Dock/Qt/QtScreens.hpp"

namespace velko {

namespace {

const QColor systemBlue(0, 122, 255);

}  // namespace

SnappingOverlay::SnappingOverlay(const support::Rect& frame, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus),
      frame_(frame) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    const QRectF r = appKitToQt(frame);
    setGeometry(QRect(static_cast<int>(std::lround(r.x())), static_cast<int>(std::lround(r.y())),
                      static_cast<int>(std::lround(r.width())), static_cast<int>(std::lround(r.height()))));
}

void SnappingOverlay::orderFront() {
    show();
    raise();
}

void SnappingOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    if (shape.isEmpty()) return;
    QPainterPath path;
    path.addRoundedRect(shape, cornerRadius, cornerRadius);
    QColor fill = systemBlue;
    fill.setAlphaF(0.25f);
    painter.fillPath(path, fill);
    QPen edge(systemBlue, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    edge.setMiterLimit(10);
    painter.setPen(edge);
    painter.drawPath(path);
}

}  // namespace velko
