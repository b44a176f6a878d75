#pragma once
// The number badges of the Dock numbers: small blue circles with a white number, drawn on one canvas
// that lies over the Dock's icons. The canvas is laid out left to right whatever the application's
// text direction, so each badge stays on its icon.
#include <QWidget>

#include <cstdint>
#include <vector>

#include "Support/Geometry.hpp"

namespace velko {

struct DockBadge {
    std::int64_t number = 0;
    support::Point centre;  // on the canvas: origin top-left, y downward
    bool operator==(const DockBadge&) const = default;
};

class DockBadgeView : public QWidget {
    Q_OBJECT
public:
    static constexpr double badgeSize = 20;
    static constexpr int fontSize = 13;

    DockBadgeView(std::vector<DockBadge> badges, const support::Size& size, QWidget* parent = nullptr);

    const std::vector<DockBadge>& badges() const { return badges_; }
    // The circle of a badge on the canvas.
    static QRectF badgeRect(const DockBadge& badge);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<DockBadge> badges_;
};

}  // namespace velko
