#include "MiratCore/Windows/DockLayout.hpp"

#include <algorithm>

namespace mirat::DockLayout {

std::string_view rawValue(Edge edge) { return support::json::enumName(edge); }

std::optional<Edge> edgeFromRawValue(std::string_view raw) { return support::json::enumFromName<Edge>(raw); }

bool nearDock(Edge edge, support::Point p, const support::Rect& f, double margin) {
    switch (edge) {
        case Edge::bottom: return p.y >= f.maxY() - margin;
        case Edge::left: return p.x <= f.minX() + margin;
        case Edge::right: return p.x >= f.maxX() - margin;
    }
    return false;
}

support::Point panelOrigin(Edge edge, const support::Size& panel, const support::Rect& item,
                           const support::Rect& visible, double gap) {
    const double w = panel.width, h = panel.height;
    support::Point p;
    switch (edge) {
        case Edge::bottom: p = {item.midX() - 0.5 * w, item.maxY() + gap}; break;
        case Edge::left: p = {item.maxX() + gap, item.midY() - 0.5 * h}; break;
        case Edge::right: p = {item.minX() - w - gap, item.midY() - 0.5 * h}; break;
    }
    // Raised to the lower bound first, then lowered to the upper one, so the upper bound wins when the
    // panel does not fit. The lower y bound has no gap: the panel may sit right on the Dock's edge.
    p.x = std::min(std::max(p.x, visible.minX() + gap), visible.maxX() - w - gap);
    p.y = std::min(std::max(p.y, visible.minY()), visible.maxY() - h - gap);
    return p;
}

}  // namespace mirat::DockLayout
