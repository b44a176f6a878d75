#include "Velko_Dock/Views/PanelBackground.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Velko_Dock/Views/PanelDesktop.hpp"

namespace velko {

PanelBackground::PanelBackground(double cornerRadius, QWidget* parent) : QWidget(parent), cornerRadius_(cornerRadius) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void PanelBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Where nothing draws the desktop through transparent pixels they come out black: square corners
    // and an opaque fill there.
    const bool translucent = panelDesktop::translucent();
    const double radius = translucent ? cornerRadius_ : 0;
    QPainterPath path;
    path.addRoundedRect(shape, radius, radius);
    // Without the platform's blurred material, a nearly opaque fill keeps the content readable over
    // any windows behind the panel.
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(translucent ? 0.94 : 1.0);
    if (translucent)
        painter.fillPath(path, fill);
    else
        painter.fillRect(rect(), fill);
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
