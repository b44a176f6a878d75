#pragma once
// The translucent blue rectangle that edge snapping shows over the area a dragged window would take.
// It ignores the mouse, so the drag and the release reach the windows below: on X11 it is a window the
// window manager leaves unframed (a frame would take the clicks) with an empty input shape. Where the
// desktop cannot show through a window (no compositing manager), it is drawn as its outline alone, a
// window shaped to that outline, so the windows below stay in sight. One overlay serves a whole drag,
// and the drags after it: it is moved and resized as the zone changes, and hidden between zones, since
// a window made anew for each zone costs the server, the window manager and any compositor far more.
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

    // `frame` in AppKit coordinates.
    explicit SnappingOverlay(const support::Rect& frame, QWidget* parent = nullptr);

    // The frame it shows, in AppKit coordinates.
    const support::Rect& frame() const { return frame_; }
    // Moves and resizes it over `frame` (AppKit coordinates), shown or not.
    void setFrame(const support::Rect& frame);
    // Whether it is drawn as its outline alone.
    bool outlineOnly() const { return outlineOnly_; }

    // Shows it in front without activating the application.
    void orderFront();

protected:
    void paintEvent(QPaintEvent* event) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QRegion outline() const;

    support::Rect frame_;
    bool outlineOnly_ = false;
    bool prepared_ = false;
};

}  // namespace velko
