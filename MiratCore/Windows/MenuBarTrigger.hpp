#pragma once
// A rule of the menu-bar module that applies a profile when the machine is in a given state.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace mirat {

struct MenuBarTrigger {
    struct Condition {
        struct BatteryBelow {
            std::int64_t percent = 0;  // stored as "_0"
            bool operator==(const BatteryBelow&) const = default;
        };
        struct OnBattery {
            bool operator==(const OnBattery&) const = default;
        };
        struct Offline {
            bool operator==(const Offline&) const = default;
        };
        struct AppRunning {
            std::string bundleID;
            std::string name;  // for display only
            bool operator==(const AppRunning&) const = default;
        };
        struct ExternalDisplay {
            bool operator==(const ExternalDisplay&) const = default;
        };
        struct NoExternalDisplay {
            bool operator==(const NoExternalDisplay&) const = default;
        };
        // From `from` up to, not including, `to`; a span with to < from runs across midnight.
        struct Hours {
            std::int64_t from = 0;
            std::int64_t to = 0;
            bool operator==(const Hours&) const = default;
        };

        // In declaration order of the cases.
        using Value = std::variant<BatteryBelow, OnBattery, Offline, AppRunning, ExternalDisplay, NoExternalDisplay, Hours>;
        Value value;

        template <class T>
            requires std::is_constructible_v<Value, T>
        Condition(T v) : value(std::move(v)) {}

        static Condition batteryBelow(std::int64_t percent) { return BatteryBelow{percent}; }
        static Condition onBattery() { return OnBattery{}; }
        static Condition offline() { return Offline{}; }
        static Condition appRunning(std::string bundleID, std::string name) {
            return AppRunning{std::move(bundleID), std::move(name)};
        }
        static Condition externalDisplay() { return ExternalDisplay{}; }
        static Condition noExternalDisplay() { return NoExternalDisplay{}; }
        static Condition hours(std::int64_t from, std::int64_t to) { return Hours{from, to}; }

        // The case name, which is also the condition's one member in JSON.
        std::string_view caseName() const;

        bool operator==(const Condition&) const = default;
    };

    // The state of the machine a trigger is tested against.
    struct Context {
        std::optional<std::int64_t> battery;  // percent, when known
        bool onBattery = false;
        bool online = true;
        std::set<std::string> running;  // bundle identifiers of running applications
        std::int64_t externalDisplays = 0;
        std::int64_t hour = 0;  // of the local day
    };

    std::string id;  // UUID text, upper case
    Condition condition;
    bool enabled = true;

    // A new trigger gets a new id and is enabled.
    explicit MenuBarTrigger(Condition condition);
    // Throws support::Error when `id` is no UUID.
    MenuBarTrigger(std::string_view id, Condition condition, bool enabled);

    // A disabled trigger never applies.
    bool matches(const Context& context) const;

    bool operator==(const MenuBarTrigger&) const = default;
};

}  // namespace mirat

// {"batteryBelow": {"_0": 20}}, {"onBattery": {}}, {"appRunning": {"bundleID": "…", "name": "…"}},
// {"hours": {"from": 22, "to": 7}} and so on: one member named after the case. Members that are no
// case name are ignored when reading; other than exactly one case member is an error.
template <>
struct nlohmann::adl_serializer<mirat::MenuBarTrigger::Condition> {
    static void to_json(nlohmann::json& j, const mirat::MenuBarTrigger::Condition& condition);
    static mirat::MenuBarTrigger::Condition from_json(const nlohmann::json& j);
};

// {"id": "<UUID>", "condition": {…}, "enabled": true}; all three members are required.
template <>
struct nlohmann::adl_serializer<mirat::MenuBarTrigger> {
    static void to_json(nlohmann::json& j, const mirat::MenuBarTrigger& trigger);
    static mirat::MenuBarTrigger from_json(const nlohmann::json& j);
};
