/*
 * Computes icon sections, drop points and layout verdicts purely from the arguments, keeping no
 * state between calls. Icon::key links the parts: changes compares two arrangements by it, and fit
 * uses it to find the same icon in two readings. section reads a position as a section, while
 * moveTarget goes the other way and gives a position for a wanted section.
 */
#include "MiratCore/Windows/MenuBarLayout.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace mirat::MenuBarLayout {

std::string Icon::key() const { return bundleID.value_or(app) + "#" + std::to_string(ordinal); }

std::string Icon::label() const {
    if (!title.empty() && title != app) return app + " — " + title;
    return app;
}

Section section(const support::Rect& frame, std::optional<double> hiddenEdge, std::optional<double> alwaysHiddenEdge) {
    const double middle = frame.midX();
    // Tested first, because an icon left of both edges would otherwise pass as merely hidden. With
    // the always-hidden edge at 300 and the hidden edge at 500, a middle of 200 is always hidden,
    // 400 is hidden and 500 is shown.
    if (alwaysHiddenEdge && *alwaysHiddenEdge > middle) return Section::alwaysHidden;
    if (!hiddenEdge) return Section::shown;
    // An icon whose middle lies exactly on the edge counts as right of it.
    return *hiddenEdge > middle ? Section::hidden : Section::shown;
}

std::optional<double> moveTarget(Section wanted, const support::Rect& afterShown, const support::Rect& beforeHidden,
                                 const std::optional<support::Rect>& beforeAlwaysHidden) {
    switch (wanted) {
        // The drop point lies 2 points beyond the reference frame: one ending at 600 gives 602
        // here, and one starting at 600 gives 598 in the cases below.
        case Section::shown: return afterShown.maxX() + 2;
        case Section::hidden: return beforeHidden.minX() - 2;
        case Section::alwaysHidden:
            if (!beforeAlwaysHidden) return std::nullopt;
            return beforeAlwaysHidden->minX() - 2;
    }
    return std::nullopt;
}

std::vector<Change> changes(const std::map<std::string, Section>& current, const std::map<std::string, Section>& wanted) {
    std::vector<Change> result;
    for (const auto& [key, section] : wanted) {
        auto it = current.find(key);
        // A saved key with no icon at present is skipped, as there is nothing to move.
        if (it != current.end() && it->second != section) result.emplace_back(key, section);
    }
    // Already in key order when walking the map; sorted anyway so the order never hangs on the container.
    std::stable_sort(result.begin(), result.end(), [](const Change& a, const Change& b) { return a.first < b.first; });
    return result;
}

Fit fit(const std::vector<Icon>& before, const std::vector<Icon>& now, double limit) {
    std::unordered_map<std::string, double> leftEdges;
    for (const Icon& icon : before) leftEdges.emplace(icon.key(), icon.frame.minX());  // the first one wins
    // all_of holds for an empty range, so without the emptiness test a reading with no icons would
    // count as unmoved. An icon absent from the earlier reading, or shifted by exactly 2 points,
    // makes this false.
    const bool unmoved = !now.empty() && std::all_of(now.begin(), now.end(), [&](const Icon& icon) {
        auto it = leftEdges.find(icon.key());
        return it != leftEdges.end() && std::abs(icon.frame.minX() - it->second) < 2;
    });
    if (unmoved) return Fit::narrower;
    // Looks at the earlier reading, not the new one. With a limit of 100, an icon ending at 101
    // still gives wider, one ending at 102 does not.
    if (std::any_of(before.begin(), before.end(), [&](const Icon& icon) { return icon.frame.maxX() <= limit + 1; }))
        return Fit::wider;
    return Fit::done;
}

double maxOrZero(std::optional<double> a, double b) {
    const double first = a.value_or(0);
    return first >= b ? first : b;
}

double offsetAtLeast(double a, double b, double c, double minimum) {
    const double value = a - b + c;
    return value < minimum ? minimum : value;
}

}  // namespace mirat::MenuBarLayout

namespace {

// The shifted seed makes the result depend on the order of the calls, so equal values in different
// fields do not simply cancel out as under a plain xor.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// Zero of either sign hashes alike, as the two compare equal.
std::size_t hashDouble(double v) { return std::hash<double>()(v == 0 ? 0.0 : v); }

}  // namespace

std::size_t std::hash<mirat::MenuBarLayout::Icon>::operator()(const mirat::MenuBarLayout::Icon& icon) const noexcept {
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>()(icon.app));
    // Presence is mixed in by itself, so a missing identifier and an empty one feed different
    // values into the hash.
    combine(seed, icon.bundleID ? 1 : 0);
    if (icon.bundleID) combine(seed, std::hash<std::string>()(*icon.bundleID));
    combine(seed, std::hash<std::int32_t>()(icon.pid));
    combine(seed, std::hash<std::string>()(icon.title));
    // Frames that standardize to the same rectangle hash alike, however their origin and size were
    // given.
    const support::Rect r = icon.frame.standardized();
    combine(seed, hashDouble(r.origin.x));
    combine(seed, hashDouble(r.origin.y));
    combine(seed, hashDouble(r.size.width));
    combine(seed, hashDouble(r.size.height));
    combine(seed, std::hash<std::int64_t>()(icon.ordinal));
    return seed;
}
