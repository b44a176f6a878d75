#pragma once
// The three fan speed presets, stored as their raw texts ("auto", "boost", "max").
#include <array>
#include <optional>
#include <string_view>

#include "Support/Json.hpp"

namespace mirat {

// `auto` is a keyword: its case carries a trailing underscore, its raw text stays "auto".
enum class FanPreset { auto_, boost, max };

SUPPORT_JSON_ENUM(FanPreset, {FanPreset::auto_, "auto"}, {FanPreset::boost, "boost"}, {FanPreset::max, "max"})

const std::array<FanPreset, 3>& allFanPresets();
std::string_view rawValue(FanPreset preset);
// Exactly the three raw texts; nothing for any other.
std::optional<FanPreset> fanPreset(std::string_view raw);

// The preset's speed for a fan ranging from `minRPM` to `maxRPM`, bounded as the fan engine bounds a
// request; nothing for auto, which leaves the fan to the controller.
std::optional<double> targetRPM(FanPreset preset, double minRPM, double maxRPM);

}  // namespace mirat
