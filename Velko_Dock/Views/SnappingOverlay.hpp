#pragma once
// The translucent blue rectangle that edge snapping shows over the area a dragged window would take.
// It ignores the mouse, so the drag and the release reach the windows below.
#include <QWidget>

#include "Support/Geometry.hpp"

namespace velko {

class SnappingOverlay : public QWidget {
    Q_OBJECT
public:
    // The shape's inset from the window's edges, its corner radius and its edge width, in points.
    static constexpr double inset = 4;
    static constexpr double cornerRadius = 12;
    static constexpr double lineWidth = 2;

    // `frame` in AppKit coordinates.
    explicit SnappingOverlay(const support::Rect& frame, QWidget* parent = nullptr);

    // The frame it was made for, in AppKit coordinates.
    const support::Rect& frame() const { return frame_; }

    // Shows it in front without activating the application.
    void orderFront();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    support::Rect frame_;
};

}  // namespace velko
