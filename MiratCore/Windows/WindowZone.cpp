/*
 * Turns a window layout into a rectangle, a pointer position into a layout, and a layout into its
 * stored name and back. The two geometry functions share no state: one picks a zone from the
 * pointer and the whole screen, the other sizes a zone inside the visible part. The JSON functions
 * go through the name table and reject text it does not hold.
 */
#include "MiratCore/Windows/WindowZone.hpp"

#include <cmath>
#include <string>

#include "Support/Error.hpp"

namespace mirat {

namespace {

// Each name must stand at the index equal to its enum value: rawValue indexes with the value and
// fromRawValue casts the found index back. Reordering only one side would make stored names load
// as other zones.
constexpr std::array<std::string_view, WindowZone::caseCount> names{
    "leftHalf",    "rightHalf",  "topHalf",       "bottomHalf",     "topLeft",  "topRight",
    "bottomLeft",  "bottomRight", "leftThird",    "centerThird",    "rightThird", "leftTwoThirds",
    "rightTwoThirds", "maximize", "almostMaximize", "center",
};

}  // namespace

const std::array<WindowZone, WindowZone::caseCount>& WindowZone::allCases() {
    static const std::array<WindowZone, caseCount> all{
        leftHalf,  rightHalf,  topHalf,       bottomHalf,     topLeft,  topRight,       bottomLeft, bottomRight,
        leftThird, centerThird, rightThird,   leftTwoThirds,  rightTwoThirds, maximize, almostMaximize, center,
    };
    return all;
}

std::string_view WindowZone::rawValue() const { return names[value_]; }

std::optional<WindowZone> WindowZone::fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < caseCount; ++i)
        if (names[i] == raw) return WindowZone(static_cast<Value>(i));
    return std::nullopt;
}

support::Rect WindowZone::frame(const support::Rect& visible, const support::Size& windowSize) const {
    const double x = visible.origin.x, y = visible.origin.y;
    const double W = visible.size.width, H = visible.size.height;
    // Starts from the full visible frame, so a case sets only what differs and maximize sets
    // nothing.
    double rx = x, ry = y, rw = W, rh = H;
    switch (value_) {
        case leftHalf: rw = W * 0.5; break;
        case rightHalf: rx = x + W * 0.5; rw = W * 0.5; break;
        case topHalf: rh = H * 0.5; break;
        case bottomHalf: ry = y + H * 0.5; rh = H * 0.5; break;
        case topLeft: rw = W * 0.5; rh = H * 0.5; break;
        case topRight: rx = x + W * 0.5; rw = W * 0.5; rh = H * 0.5; break;
        case bottomLeft: ry = y + H * 0.5; rw = W * 0.5; rh = H * 0.5; break;
        case bottomRight: rx = x + W * 0.5; ry = y + H * 0.5; rw = W * 0.5; rh = H * 0.5; break;
        case leftThird: rw = W / 3.0; break;
        case centerThird: rx = x + W / 3.0; rw = W / 3.0; break;
        // With x = 0 and W = 1000 the thirds start at 0, 333 and 667, each 333 wide after
        // rounding, so one point stays free before the last.
        case rightThird: rx = x + (W + W) / 3.0; rw = W / 3.0; break;
        case leftTwoThirds: rw = (W + W) / 3.0; break;
        case rightTwoThirds: rx = x + W / 3.0; rw = (W + W) / 3.0; break;
        case maximize: break;
        case almostMaximize:
            rx = x + W * 0.05; ry = y + H * 0.05; rw = W * 0.9; rh = H * 0.9;
            break;
        case center: {
            // A window larger than the visible area is shrunk to it on that axis.
            const double w = std::min(W, windowSize.width), h = std::min(H, windowSize.height);
            // With W = 1000, a window 600 wide starts at x + 200; one 1200 wide becomes 1000 and
            // starts at x.
            rx = x + (W - w) * 0.5; ry = y + (H - h) * 0.5; rw = w; rh = h;
            break;
        }
    }
    // Each value is rounded on its own, halves away from zero.
    return support::Rect(std::round(rx), std::round(ry), std::round(rw), std::round(rh));
}

std::optional<WindowZone> WindowZone::at(support::Point p, const support::Rect& f, double e, double c) {
    // A pointer pressed against the screen's border may report a point just outside it.
    if (!(f.minX() - 1 <= p.x && p.x < f.maxX() + 1 && f.minY() - 1 <= p.y && p.y < f.maxY() + 1)) return std::nullopt;
    // The side edges are tested first, and corners reach c along them. With minX = minY = 0, maxY
    // = 900, e = 5 and c = 100, (3, 80) gives topLeft and (3, 300) leftHalf.
    if (p.x <= f.minX() + e) {
        if (p.y <= f.minY() + c) return topLeft;
        if (p.y >= f.maxY() - c) return bottomLeft;
        return leftHalf;
    }
    // The last column and row of pixels lie one point inside maxX and maxY.
    if (p.x >= f.maxX() - e - 1) {
        if (p.y <= f.minY() + c) return topRight;
        if (p.y >= f.maxY() - c) return bottomRight;
        return rightHalf;
    }
    if (p.y <= f.minY() + e) {
        if (p.x <= f.minX() + c) return topLeft;
        if (p.x >= f.maxX() - c) return topRight;
        return maximize;
    }
    // Unlike the top edge, the bottom edge selects nothing between its corners and falls through
    // to the last return.
    if (p.y >= f.maxY() - e - 1) {
        if (p.x <= f.minX() + c) return bottomLeft;
        if (p.x >= f.maxX() - c) return bottomRight;
    }
    return std::nullopt;
}

}  // namespace mirat

void nlohmann::adl_serializer<mirat::WindowZone>::to_json(nlohmann::json& j, mirat::WindowZone zone) {
    j = std::string(zone.rawValue());
}

mirat::WindowZone nlohmann::adl_serializer<mirat::WindowZone>::from_json(const nlohmann::json& j) {
    // JSON that is not a string already throws here, from nlohmann's get.
    auto zone = mirat::WindowZone::fromRawValue(j.get<std::string>());
    if (!zone) throw support::Error("unknown window zone " + j.get<std::string>());
    return *zone;
}
