#pragma once
// The owner's alerts: the rules, how long each condition must last before it is told, and the short
// detail text of a rule whose condition holds in a snapshot. A class rather than a bare enumeration so
// that a rule carries its hold, raw text and detail with it; the cases are its constants.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.hpp"

namespace mirat {

struct MiratSnapshot;

class AlertRule {
public:
    enum class Case : std::uint8_t { cpuBusy, memoryPressure, hot, batteryLow, deviceBattery, offline, drive };

    static const AlertRule cpuBusy;
    static const AlertRule memoryPressure;
    static const AlertRule hot;
    static const AlertRule batteryLow;
    static const AlertRule deviceBattery;
    static const AlertRule offline;
    static const AlertRule drive;
    // Every rule, in the order they are evaluated and reported.
    static const std::vector<AlertRule>& allCases();
    // The two rules a caller may treat together; nothing in the library reads it.
    static const std::set<AlertRule>& cpuAndOffline();

    // cpuBusy until decoded into.
    constexpr AlertRule() = default;
    constexpr explicit AlertRule(Case c) : case_(c) {}
    constexpr Case value() const { return case_; }

    // The raw text ("cpuBusy", …), and back: exactly those texts; nothing for any other.
    std::string_view rawValue() const;
    static std::optional<AlertRule> fromRaw(std::string_view raw);

    // Seconds the condition must last before the rule fires: 120, 30, 60, else 0.
    std::int64_t hold() const;

    // The detail text while the condition holds in the snapshot, nothing otherwise; always nothing for
    // `drive`, whose events come from the drives' own state.
    std::optional<std::string> detail(const MiratSnapshot& snapshot) const;

    constexpr bool operator==(const AlertRule&) const = default;
    constexpr auto operator<=>(const AlertRule&) const = default;

private:
    Case case_ = Case::cpuBusy;
};

inline constexpr AlertRule AlertRule::cpuBusy{AlertRule::Case::cpuBusy};
inline constexpr AlertRule AlertRule::memoryPressure{AlertRule::Case::memoryPressure};
inline constexpr AlertRule AlertRule::hot{AlertRule::Case::hot};
inline constexpr AlertRule AlertRule::batteryLow{AlertRule::Case::batteryLow};
inline constexpr AlertRule AlertRule::deviceBattery{AlertRule::Case::deviceBattery};
inline constexpr AlertRule AlertRule::offline{AlertRule::Case::offline};
inline constexpr AlertRule AlertRule::drive{AlertRule::Case::drive};

// Stored as the raw text; decoding any other text throws.
void to_json(nlohmann::json& j, const AlertRule& rule);
void from_json(const nlohmann::json& j, AlertRule& rule);

}  // namespace mirat

template <>
struct std::hash<mirat::AlertRule> {
    std::size_t operator()(const mirat::AlertRule& rule) const noexcept {
        return std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(rule.value()));
    }
};
