/*
 * Supplies the texts, drawn symbols and label styles that the application's windows have in
 * common. Symbols are painted from proportions of the square's side, so one set of drawing steps
 * serves each icon size. The label helpers change the label they are given, and they share one
 * event filter type that realigns the text when the layout direction changes. Colours and font
 * sizes are read at the time of the call, so a text should have its final style before a symbol is
 * placed beside it.
 */
#include "Velko_Dock/App/ModuleKit.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace velko {

QString localized(const char* text) { return QCoreApplication::translate("Velko", text); }

namespace {

// Draws the symbol into a square of side `s`, strokes about s/12 wide.
void drawSymbol(QPainter& p, const QString& name, double s, const QColor& color) {
    const double w = s / 12.0;
    QPen pen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (name == "dock.rectangle") {
        const QRectF outer(s * 0.08, s * 0.16, s * 0.84, s * 0.68);
        p.drawRoundedRect(outer, s * 0.1, s * 0.1);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.22, s * 0.62, s * 0.56, s * 0.1), s * 0.04, s * 0.04);
    } else if (name == "square.grid.2x2") {
        // Cell, gap and margin as shares of the side; the margin is what is left over, halved. For
        // a side of 100 the cells are 36, the gap 10 and the margin (100 - 72 - 10) / 2 = 9.
        const double c = s * 0.36, g = s * 0.1, o = (s - 2 * c - g) / 2;
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 2; ++k) p.drawRoundedRect(QRectF(o + k * (c + g), o + r * (c + g), c, c), s * 0.06, s * 0.06);
    } else if (name == "link") {
        // The two links are drawn lying flat around the centre and tilted by the painter. They
        // overlap between -0.06 and 0.06 of the side, which makes them look joined. Restoring the
        // painter undoes the move and the rotation.
        p.save();
        p.translate(s / 2, s / 2);
        p.rotate(-45);
        const QRectF left(-s * 0.44, -s * 0.14, s * 0.5, s * 0.28);
        const QRectF right(-s * 0.06, -s * 0.14, s * 0.5, s * 0.28);
        p.drawRoundedRect(left, s * 0.14, s * 0.14);
        p.drawRoundedRect(right, s * 0.14, s * 0.14);
        p.restore();
    } else if (name == "exclamationmark.triangle") {
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.1);
        triangle.lineTo(s * 0.92, s * 0.86);
        triangle.lineTo(s * 0.08, s * 0.86);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.62));
        // With the round cap set above, a point comes out as a dot as wide as the strokes.
        p.drawPoint(QPointF(s * 0.5, s * 0.75));
    } else if (name == "photo") {
        p.drawRoundedRect(QRectF(s * 0.08, s * 0.18, s * 0.84, s * 0.64), s * 0.08, s * 0.08);
        QPainterPath hills;
        hills.moveTo(s * 0.16, s * 0.74);
        hills.lineTo(s * 0.4, s * 0.46);
        hills.lineTo(s * 0.58, s * 0.64);
        hills.lineTo(s * 0.68, s * 0.54);
        hills.lineTo(s * 0.84, s * 0.74);
        p.drawPath(hills);
        p.drawEllipse(QPointF(s * 0.68, s * 0.34), s * 0.06, s * 0.06);
    } else {
        p.drawRect(QRectF(s * 0.15, s * 0.15, s * 0.7, s * 0.7));
    }
}

}  // namespace

QIcon symbolIcon(const QString& name, const QColor& color) {
    QIcon icon;
    // Each size is drawn afresh, so the icon has a sharp image to pick from instead of scaling
    // one.
    for (int side : {16, 22, 32, 44, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        drawSymbol(painter, name, side, color);
        // Painting has to be finished before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    icon.setIsMask(true);
    return icon;
}

QColor secondaryTextColor(const QLabel& label) {
    QColor c = label.palette().color(QPalette::WindowText);
    // The alpha is set, not multiplied, so asking again for a label that already has this colour
    // gives the same result.
    c.setAlphaF(0.5f);
    return c;
}

QColor warningColor() { return QColor(255, 149, 0); }

namespace {

// Watches a label and sets its alignment again whenever its layout direction changes.
class LeadingEdge final : public QObject {
public:
    using QObject::QObject;
    static void apply(QLabel& label) {
        const Qt::Alignment vertical = label.alignment() & Qt::AlignVertical_Mask;
        // Without the absolute flag Qt would mirror left and right itself in a right-to-left
        // layout and undo the choice made here. The vertical part is carried over unchanged.
        label.setAlignment(Qt::AlignAbsolute | (label.isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft) | vertical);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The cast relies on the filter being installed on labels only, as alignToLeadingEdge
        // does.
        if (event->type() == QEvent::LayoutDirectionChange) apply(*static_cast<QLabel*>(watched));
        // Returning false lets the label handle the event itself as well.
        return false;
    }
};

}  // namespace

void alignToLeadingEdge(QLabel& label) {
    LeadingEdge::apply(label);
    // The filter is a child of the label and is deleted with it. A second call on the same label
    // adds another filter that sets the same alignment.
    label.installEventFilter(new LeadingEdge(&label));
}

namespace {
void styleCallout(QLabel& label, const QColor& color) {
    QFont font = label.font();
    // A font sized in pixels reports -1 points and keeps its size. Each call takes off one more
    // point, so a label should be styled once.
    if (font.pointSizeF() > 1) font.setPointSizeF(font.pointSizeF() - 1);
    label.setFont(font);
    label.setWordWrap(true);
    alignToLeadingEdge(label);
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, color);
    label.setPalette(palette);
}
}  // namespace

void styleCaption(QLabel& label) { styleCallout(label, secondaryTextColor(label)); }
void styleWarning(QLabel& label) { styleCallout(label, warningColor()); }

QWidget* symbolLabel(QWidget* parent, const QString& symbol, QLabel* text) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(widget);
    // The symbol is as tall as one line of the text and sits at the top of the row, so it stays
    // beside the first line when the text wraps.
    const int side = text->fontMetrics().height();
    icon->setPixmap(symbolIcon(symbol, text->palette().color(QPalette::WindowText)).pixmap(side, side));
    icon->setFixedSize(side, side);
    text->setParent(widget);
    text->setWordWrap(true);
    // Markup in the text is shown literally instead of being interpreted.
    text->setTextFormat(Qt::PlainText);
    alignToLeadingEdge(*text);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    return widget;
}

}  // namespace velko
