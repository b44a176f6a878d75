#pragma once
// The picture on one button of the placement panel: a miniature screen with the zone marked in blue.
#include <QWidget>

#include "MiratCore/Windows/WindowZone.hpp"
#include "Support/Geometry.hpp"

namespace velko {

class PlacementIcon : public QWidget {
    Q_OBJECT
public:
    // The drawing area, in points.
    static constexpr int areaWidth = 44;
    static constexpr int areaHeight = 28;

    explicit PlacementIcon(mirat::WindowZone placement, QWidget* parent = nullptr);

    mirat::WindowZone placement() const { return placement_; }

    // The blue rectangle in a drawing area of that size, in the area's own top-left coordinates: the
    // zone's frame for a window of half the area, one point in from every side.
    static support::Rect zoneRect(mirat::WindowZone placement, support::Size area);

    QSize sizeHint() const override { return {areaWidth, areaHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    mirat::WindowZone placement_;
};

}  // namespace velko
