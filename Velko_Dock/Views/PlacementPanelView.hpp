#pragma once
// The content of the placement panel: the 16 window zones as a grid of four by four buttons on the
// shared panel background. It can be built and drawn on its own (the render mode draws it with a
// `place` that does nothing).
#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <array>
#include <cstddef>
#include <functional>

#include "MiratCore/Windows/WindowZone.hpp"

namespace velko {

// The zone's Russian title, looked up as an interface text.
QString zoneTitle(mirat::WindowZone zone);

class PlacementPanelView : public QWidget {
    Q_OBJECT
public:
    using Rows = std::array<std::array<mirat::WindowZone, 4>, 4>;
    static const Rows& rows();

    // Layout, in points.
    static constexpr int buttonPadding = 4;
    static constexpr int spacing = 6;
    static constexpr int padding = 10;
    static constexpr double cornerRadius = 12;
    // The ring of the button the keyboard is on, drawn in the button's padding.
    static constexpr double focusRingWidth = 2;

    // `place` runs with the chosen zone.
    explicit PlacementPanelView(std::function<void(mirat::WindowZone)> place, QWidget* parent = nullptr);

    // The button of a zone (every zone has one).
    QAbstractButton* button(mirat::WindowZone zone) const;

    QSize sizeHint() const override;

private:
    void moveFocus(std::size_t row, std::size_t column, Qt::Key key);

    std::function<void(mirat::WindowZone)> place_;
    std::array<QAbstractButton*, mirat::WindowZone::caseCount> buttons_{};
};

}  // namespace velko
