#pragma once
// The 16 window layouts of the placement panel, the ⌃⌥ shortcuts and edge snapping, and the pure
// geometry behind them. Frames are in top-left global coordinates (y grows downward).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Support/Geometry.hpp"

namespace mirat {

class WindowZone {
public:
    // Declaration order is the order in which zones are listed and iterated.
    enum Value : std::uint8_t {
        leftHalf,
        rightHalf,
        topHalf,
        bottomHalf,
        topLeft,
        topRight,
        bottomLeft,
        bottomRight,
        leftThird,
        centerThird,
        rightThird,
        leftTwoThirds,
        rightTwoThirds,
        maximize,
        almostMaximize,
        center,
    };
    static constexpr std::size_t caseCount = 16;

    constexpr WindowZone(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    static const std::array<WindowZone, caseCount>& allCases();

    // The case name; constructing from anything but an exact case name gives nothing.
    std::string_view rawValue() const;
    static std::optional<WindowZone> fromRawValue(std::string_view raw);

    // Target frame inside a screen's visible frame. Only `center` uses the window's size.
    support::Rect frame(const support::Rect& visibleFrame, const support::Size& windowSize) const;

    // The zone a pointer at a screen edge selects while a window is dragged; `screenFrame` is the whole
    // screen, not its visible part.
    static std::optional<WindowZone> at(support::Point point, const support::Rect& screenFrame, double edgeMargin,
                                        double cornerMargin);

private:
    Value value_;
};

}  // namespace mirat

// Stored as the case name; any other text is a data error.
template <>
struct nlohmann::adl_serializer<mirat::WindowZone> {
    static void to_json(nlohmann::json& j, mirat::WindowZone zone);
    static mirat::WindowZone from_json(const nlohmann::json& j);
};

template <>
struct std::hash<mirat::WindowZone> {
    std::size_t operator()(mirat::WindowZone z) const noexcept {
        return std::hash<int>()(static_cast<int>(static_cast<mirat::WindowZone::Value>(z)));
    }
};
