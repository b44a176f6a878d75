/*
 * Builds a grid of picture buttons, one per window zone, from a single table that fixes both where
 * each button sits and where the arrow keys lead. A click, whether by mouse or key, becomes a call
 * of the callback with that button's zone. For an arrow the button reports only the key, and the
 * view finds the neighbouring cell and focuses its button. Buttons are stored by zone value, not
 * by position, and the constructor has to fill that array before focus can move.
 */
#include "Velko_Dock/Views/PlacementPanelView.hpp"

#include <QGridLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "Velko_Dock/App/ModuleKit.hpp"
#include "Velko_Dock/Views/PanelBackground.hpp"
#include "Velko_Dock/Views/PlacementIcon.hpp"

namespace velko {

using mirat::WindowZone;

namespace {

// A button without bezel whose label is the zone's picture with a little room around it; the room
// belongs to the hit area. Only the keyboard gives it the focus (Tab, then the arrows): a click never
// does, and the panel opens with no button chosen. The focused one is ringed in its room, outside the
// picture, so that no zone's picture can pass for the chosen look.
class PlacementButton final : public QAbstractButton {
public:
    // `move` is called without a check, so it must not be empty. The picture is a child without
    // mouse handlers of its own, so presses on it travel up to the button.
    PlacementButton(WindowZone zone, std::function<void(Qt::Key)> move, QWidget* parent)
        : QAbstractButton(parent), move_(std::move(move)) {
        auto* layout = new QVBoxLayout(this);
        const int p = PlacementPanelView::buttonPadding;
        layout->setContentsMargins(p, p, p, p);
        layout->setSpacing(0);
        layout->addWidget(new PlacementIcon(zone, this));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setFixedSize(sizeHint());
        // Keeps clicks from moving the ring; moveFocus() can still focus a button from code, which
        // the policy does not restrict.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::ArrowCursor);
        const QString title = zoneTitle(zone);
        setToolTip(title);
        setAccessibleName(title);
    }

    QSize sizeHint() const override {
        const int p = PlacementPanelView::buttonPadding;
        return {PlacementIcon::areaWidth + 2 * p, PlacementIcon::areaHeight + 2 * p};
    }

protected:
    // The plain style: the picture alone, and the focus ring while the keyboard is on this button.
    void paintEvent(QPaintEvent*) override {
        if (!hasFocus()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(palette().color(QPalette::Highlight));
        pen.setWidthF(PlacementPanelView::focusRingWidth);
        painter.setPen(pen);
        // A pen is centred on its path, so the path goes in by half the width: the 2-point ring
        // then covers the outer 2 of the 4 points of padding.
        const double half = PlacementPanelView::focusRingWidth * 0.5;
        painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 5, 5);
    }

    void keyPressEvent(QKeyEvent* event) override {
        const auto key = static_cast<Qt::Key>(event->key());
        // Keypad arrows carry KeypadModifier, so that one is let through; a key with another
        // modifier, such as Ctrl, goes to the base class.
        if (event->modifiers() & ~Qt::KeypadModifier) {
            QAbstractButton::keyPressEvent(event);
            return;
        }
        // The base class has its own arrow handling, which would compete with the grid's table, so
        // arrows stop here. Space reaches it through the default case and clicks on release.
        switch (key) {
            case Qt::Key_Left:
            case Qt::Key_Right:
            case Qt::Key_Up:
            case Qt::Key_Down: move_(key); return;
            case Qt::Key_Return:
            case Qt::Key_Enter: click(); return;
            default: QAbstractButton::keyPressEvent(event);
        }
    }

    void focusInEvent(QFocusEvent* event) override {
        QAbstractButton::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QAbstractButton::focusOutEvent(event);
        update();
    }

private:
    std::function<void(Qt::Key)> move_;
};

}  // namespace

QString zoneTitle(WindowZone zone) {
    switch (zone) {
        case WindowZone::leftHalf: return localized("Левая половина");
        case WindowZone::rightHalf: return localized("Правая половина");
        case WindowZone::topHalf: return localized("Верхняя половина");
        case WindowZone::bottomHalf: return localized("Нижняя половина");
        case WindowZone::topLeft: return localized("Сверху слева");
        case WindowZone::topRight: return localized("Сверху справа");
        case WindowZone::bottomLeft: return localized("Снизу слева");
        case WindowZone::bottomRight: return localized("Снизу справа");
        case WindowZone::leftThird: return localized("Левая треть");
        case WindowZone::centerThird: return localized("Средняя треть");
        case WindowZone::rightThird: return localized("Правая треть");
        case WindowZone::leftTwoThirds: return localized("Две трети слева");
        case WindowZone::rightTwoThirds: return localized("Две трети справа");
        case WindowZone::maximize: return localized("Весь экран");
        case WindowZone::almostMaximize: return localized("Почти весь экран");
        case WindowZone::center: return localized("По центру");
    }
    // Reached only by a value that matches no case; the result is a null string.
    return {};
}

// Built once, at the first call. Each zone stands in exactly one cell: a repeated one would
// overwrite its earlier button in buttons_, and a missing one would leave a null pointer there.
const PlacementPanelView::Rows& PlacementPanelView::rows() {
    static const Rows table{{
        {WindowZone::leftHalf, WindowZone::rightHalf, WindowZone::topHalf, WindowZone::bottomHalf},
        {WindowZone::topLeft, WindowZone::topRight, WindowZone::bottomLeft, WindowZone::bottomRight},
        {WindowZone::leftThird, WindowZone::centerThird, WindowZone::rightThird, WindowZone::leftTwoThirds},
        {WindowZone::rightTwoThirds, WindowZone::maximize, WindowZone::almostMaximize, WindowZone::center},
    }};
    return table;
}

PlacementPanelView::PlacementPanelView(std::function<void(WindowZone)> place, QWidget* parent)
    : QWidget(parent), place_(std::move(place)) {
    setAttribute(Qt::WA_TranslucentBackground);

    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setHorizontalSpacing(spacing);
    layout->setVerticalSpacing(spacing);
    for (std::size_t row = 0; row < rows().size(); ++row) {
        for (std::size_t column = 0; column < rows()[row].size(); ++column) {
            const WindowZone zone = rows()[row][column];
            auto* button = new PlacementButton(
                zone, [this, row, column](Qt::Key key) { moveFocus(row, column, key); }, grid);
            connect(button, &QAbstractButton::clicked, this, [this, zone] {
                if (place_) place_(zone);
            });
            layout->addWidget(button, static_cast<int>(row), static_cast<int>(column), Qt::AlignCenter);
            // The index is the zone's numeric value, which has to lie below caseCount. The array
            // does not own the buttons; their parent widget does.
            buttons_[static_cast<std::size_t>(static_cast<WindowZone::Value>(zone))] = button;
        }
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(panelBackground(grid, cornerRadius));
    // The panel keeps its ideal size; it is never stretched.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
}

// The coordinates are unsigned, so the tests against 0 keep a decrement from wrapping round. Down
// from row 1, column 2 gives row 2, column 2, the right third; Right from column 3 fails 4 < 4 and
// refocuses the same button.
void PlacementPanelView::moveFocus(std::size_t row, std::size_t column, Qt::Key key) {
    // Within the grid; at its edge the focus stays.
    if (key == Qt::Key_Left && column > 0) --column;
    if (key == Qt::Key_Right && column + 1 < rows()[row].size()) ++column;
    if (key == Qt::Key_Up && row > 0) --row;
    if (key == Qt::Key_Down && row + 1 < rows().size()) ++row;
    button(rows()[row][column])->setFocus(Qt::TabFocusReason);
}

QAbstractButton* PlacementPanelView::button(WindowZone zone) const {
    return buttons_[static_cast<std::size_t>(static_cast<WindowZone::Value>(zone))];
}

// Has to agree with the grid's layout, as the constructor fixes the view to this size. A button is
// 52 by 36, so the width is 4·52 + 3·6 + 2·10 = 246 and the height 4·36 + 3·6 + 2·10 = 182. The 4
// and 3 are buttons and gaps per side and depend on the table's shape.
QSize PlacementPanelView::sizeHint() const {
    const int buttonWidth = PlacementIcon::areaWidth + 2 * buttonPadding;
    const int buttonHeight = PlacementIcon::areaHeight + 2 * buttonPadding;
    return {4 * buttonWidth + 3 * spacing + 2 * padding, 4 * buttonHeight + 3 * spacing + 2 * padding};
}

}  // namespace velko
