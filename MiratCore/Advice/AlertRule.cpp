/*
 * Tells for each alert rule whether its condition holds in one snapshot, and words the detail if
 * it does. Nothing is remembered between calls, so the caller has to time how long a condition
 * lasts and compare that with hold(). Absent sensors or extras count as a condition that does not
 * hold. The raw texts double as the stored form, and decoding searches them through allCases().
 */
#include "MiratCore/Advice/AlertRule.hpp"

#include <cmath>
#include <limits>

#include "MiratCore/Advice/Assessment.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"
#include "Support/Error.hpp"

namespace mirat {

namespace {

// A figure of a stored snapshot may be anything: halves away from zero, clamped, never undefined.
std::int64_t whole(double value) {
    // Infinities go to the ends of the range here, before the value reaches roundedWhole().
    if (std::isinf(value))
        return value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return roundedWhole(value);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

}  // namespace

// fromRaw() searches this list, so a rule left out of it could be written to JSON but not read
// back.
const std::vector<AlertRule>& AlertRule::allCases() {
    static const std::vector<AlertRule> all{cpuBusy, memoryPressure, hot, batteryLow, deviceBattery, offline, drive};
    return all;
}

const std::set<AlertRule>& AlertRule::cpuAndOffline() {
    static const std::set<AlertRule> rules{cpuBusy, offline};
    return rules;
}

std::string_view AlertRule::rawValue() const {
    switch (case_) {
        case Case::cpuBusy: return "cpuBusy";
        case Case::memoryPressure: return "memoryPressure";
        case Case::hot: return "hot";
        case Case::batteryLow: return "batteryLow";
        case Case::deviceBattery: return "deviceBattery";
        case Case::offline: return "offline";
        case Case::drive: return "drive";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

std::optional<AlertRule> AlertRule::fromRaw(std::string_view raw) {
    for (const auto& rule : allCases())
        if (rule.rawValue() == raw) return rule;
    return std::nullopt;
}

std::int64_t AlertRule::hold() const {
    switch (case_) {
        case Case::cpuBusy: return 120;
        case Case::memoryPressure: return 30;
        case Case::hot: return 60;
        default: return 0;
    }
}

std::optional<std::string> AlertRule::detail(const MiratSnapshot& s) const {
    switch (case_) {
        case Case::cpuBusy: {
            const double u = s.metrics.cpu.usage;
            // Written as a negated comparison so that NaN, which fails every comparison, raises no
            // alert. A usage of 0.934 gives "93 %".
            if (!(u >= 0.9)) return std::nullopt;
            return std::to_string(whole(u * 100)) + " %";
        }
        case Case::memoryPressure:
            if (s.metrics.memory.pressure != "critical") return std::nullopt;
            return "critical";
        case Case::hot: {
            if (!s.sensors) return std::nullopt;
            // The hottest reading is preferred, and the general CPU temperature serves only when
            // it is absent.
            const auto t = s.sensors->cpuMaxCelsius ? s.sensors->cpuMaxCelsius : s.sensors->cpuCelsius;
            if (!t || !(*t >= 95)) return std::nullopt;
            return std::to_string(whole(*t)) + " \u00B0C";
        }
        case Case::batteryLow: {
            if (!s.sensors || !s.sensors->battery) return std::nullopt;
            const auto& b = *s.sensors->battery;
            // Any external power silences the rule, even when the battery is not charging. 20 %
            // still alerts, 21 % does not.
            if (b.charging || b.onAC || b.percent > 20) return std::nullopt;
            return std::to_string(b.percent) + " %";
        }
        case Case::deviceBattery: {
            if (!s.extras || !s.extras->devices) return std::nullopt;
            std::vector<std::string> parts;
            for (const auto& device : *s.extras->devices) {
                const auto lowest = device.lowest();
                // A device with no reading is passed over. Two low ones are told together, as in
                // "Mouse: 12 %, Keyboard: 9 %".
                if (lowest && *lowest < 16) parts.push_back(device.name + ": " + std::to_string(*lowest) + " %");
            }
            if (parts.empty()) return std::nullopt;
            return joined(parts);
        }
        case Case::offline:
            if (!s.extras || !s.extras->latency || s.extras->latency->failures < 3) return std::nullopt;
            // Names all the targets, not the ones that failed.
            return joined(Latency::targets());
        case Case::drive: return std::nullopt;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& j, const AlertRule& rule) { j = std::string(rule.rawValue()); }

void from_json(const nlohmann::json& j, AlertRule& rule) {
    // The type is tested first because get_ref would throw its own error on a non-string. The rule
    // is assigned only after a match, so a failed decode leaves it unchanged.
    const auto rule_ = j.is_string() ? AlertRule::fromRaw(j.get_ref<const std::string&>()) : std::nullopt;
    if (!rule_) throw support::Error("not an alert rule");
    rule = *rule_;
}

}  // namespace mirat
