/*
 * Ties the fan presets to their stored texts and to speeds within a fan's range, leaving the final
 * bounds to `FanEngine::clampRPM`.
 */
#include "MiratCore/Sensors/FanPreset.hpp"

#include "MiratCore/Sensors/FanEngine.hpp"

namespace mirat {

const std::array<FanPreset, 3>& allFanPresets() {
    static const std::array<FanPreset, 3> all{FanPreset::auto_, FanPreset::boost, FanPreset::max};
    return all;
}

std::string_view rawValue(FanPreset preset) { return support::json::enumName(preset); }

std::optional<FanPreset> fanPreset(std::string_view raw) { return support::json::enumFromName<FanPreset>(raw); }

std::optional<double> targetRPM(FanPreset preset, double minRPM, double maxRPM) {
    switch (preset) {
    case FanPreset::auto_:
        return std::nullopt;
    case FanPreset::boost:
        // Sixty percent of the way up the range, not of the maximum: 1000 to 6000 gives 1000 + 0.6
        // * 5000 = 4000.
        return FanEngine::clampRPM(minRPM + 0.6 * (maxRPM - minRPM), minRPM, maxRPM);
    case FanPreset::max:
        return FanEngine::clampRPM(maxRPM, minRPM, maxRPM);
    }
    return std::nullopt;
}

}  // namespace mirat
