#include "Velko_Dock/Views/PanelBackground.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velko {

PanelBackground::PanelBackground(double cornerRadius, QWidget* parent) : QWidget(parent), cornerRadius_(cornerRadius) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void PanelBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, cornerRadius_, cornerRadius_);
    // Without the platform's blurred material, a nearly opaque fill keeps the content readable over
    // any windows behind the panel.
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.94);
    painter.fillPath(path, fill);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.12);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(path);
}

PanelBackground* panelBackground(QWidget* content, double cornerRadius) {
    auto* background = new PanelBackground(cornerRadius);
    auto* layout = new QVBoxLayout(background);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content) layout->addWidget(content);
    return background;
}

}  // namespace velko
