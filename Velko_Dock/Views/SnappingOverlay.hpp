#pragma once
// The translucent blue rectangle that edge snapping shows over the area a dragged window would take.
// It ignores the mouse, so the drag and the release reach the windows below: on X11 it is a window the
// window manager leaves unframed (a frame would take the clicks) with an empty input shape. Where the
// desktop cannot show through a window (no compositing manager), it is drawn as its outline alone, a
// window shaped to that outline, so the windows below stay in sight. One overlay serves a whole drag,
// and the drags soon after it: a window made anew for each zone costs the server, the window manager and
// any compositor far more. It goes a short while after a drag, with its screen-sized image. It covers the zone's whole screen and is shaped to the zone, so that a change
// of zone changes only its shape and the pixels of the two zones: a window resized at each change would
// have its whole image allocated and painted anew.
#include <QRegion>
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
    // The outline's width when it is drawn alone.
    static constexpr double outlineWidth = 4;

    // `frame` on the screen whose frame is `screen`, both in AppKit coordinates.
    SnappingOverlay(const support::Rect& frame, const support::Rect& screen, QWidget* parent = nullptr);

    // The frame it shows, in AppKit coordinates.
    const support::Rect& frame() const { return frame_; }
    // Shows `frame` on the screen whose frame is `screen` (AppKit coordinates), shown or not.
    void setFrame(const support::Rect& frame, const support::Rect& screen);
    // Whether it is drawn as its outline alone.
    bool outlineOnly() const { return outlineOnly_; }

    // Shows it in front without activating the application.
    void orderFront();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The window's shape: the outline's ring, or the zone's rounded rectangle's bounds.
    QRegion shape() const;

    support::Rect frame_;
    // The zone inside the window, in the window's coordinates.
    QRect zone_;
    bool outlineOnly_ = false;
    bool prepared_ = false;
};

}  // namespace velko
