#pragma once
// Decisions of the menu-bar module: which section an icon lies in, where to drop an icon to move it,
// which icons must move to reach a saved arrangement, and whether a layout step took effect. The module
// itself (reading and moving icons) lives outside this library.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Support/Geometry.hpp"
#include "Support/Json.hpp"

namespace mirat::MenuBarLayout {

// Icons left of the always-hidden edge are always hidden, those between it and the hidden edge are
// hidden, the rest are shown.
enum class Section { shown, hidden, alwaysHidden };

SUPPORT_JSON_ENUM(Section, {Section::shown, "shown"}, {Section::hidden, "hidden"},
                  {Section::alwaysHidden, "alwaysHidden"})

inline constexpr std::array<Section, 3> allSections{Section::shown, Section::hidden, Section::alwaysHidden};

enum class Fit { done, wider, narrower };

struct Icon {
    std::string app;
    std::optional<std::string> bundleID;
    std::int32_t pid = 0;
    std::string title;
    support::Rect frame;        // screen coordinates, x growing to the right
    std::int64_t ordinal = 0;   // position among the icons of the same application

    // Identity across launches, e.g. "com.example.App#1"; saved arrangements are keyed by it.
    std::string key() const;
    // "App — Title", or the application name alone when the title is empty or repeats it.
    std::string label() const;

    bool operator==(const Icon&) const = default;
};

Section section(const support::Rect& iconFrame, std::optional<double> hiddenEdge,
                std::optional<double> alwaysHiddenEdge);

// The x coordinate to drop an icon at so that it lands in `wanted`: after `afterShown` for shown,
// before `beforeHidden` for hidden, before `beforeAlwaysHidden` (when there is one) for always hidden.
std::optional<double> moveTarget(Section wanted, const support::Rect& afterShown, const support::Rect& beforeHidden,
                                 const std::optional<support::Rect>& beforeAlwaysHidden);

using Change = std::pair<std::string, Section>;

// Icons of `wanted` that are present in `current` in another section, with their wanted section,
// sorted by key.
std::vector<Change> changes(const std::map<std::string, Section>& current, const std::map<std::string, Section>& wanted);

// `narrower` when every icon of `now` stands (within 2 points) where it stood in `before`; else `wider`
// when some icon of `before` ends at or left of limit + 1; else `done`.
Fit fit(const std::vector<Icon>& before, const std::vector<Icon>& now, double limit);

// The larger of (a, or 0) and b; a on a tie.
double maxOrZero(std::optional<double> a, double b);

// a − b + c, but at least `minimum`.
double offsetAtLeast(double a, double b, double c, double minimum);

}  // namespace mirat::MenuBarLayout

template <>
struct std::hash<mirat::MenuBarLayout::Icon> {
    std::size_t operator()(const mirat::MenuBarLayout::Icon& icon) const noexcept;
};
