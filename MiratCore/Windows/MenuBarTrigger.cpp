/*
 * Evaluates a trigger's condition against a context and converts triggers to and from JSON. The
 * condition is a variant: on writing, its index picks the name in caseNames, and on reading, the
 * position of the name found picks the factory, so the variant, the names and the switch in
 * from_json must keep one order. Reading is strict and throws on a bad id, a missing member or a
 * number that is not whole.
 */
#include "MiratCore/Windows/MenuBarTrigger.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "MiratCore/Windows/RecordId.hpp"
#include "Support/Error.hpp"

namespace mirat {

namespace {

using Condition = MenuBarTrigger::Condition;

// Joins several lambdas into one callable, since std::visit takes a single visitor that must
// accept each alternative. The using line brings the inherited call operators into one overload
// set.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the template arguments be deduced from the braces; the types of lambdas cannot be written
// out by hand.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Indexed like Condition::Value.
constexpr std::array<std::string_view, 7> caseNames{
    "batteryBelow", "onBattery", "offline", "appRunning", "externalDisplay", "noExternalDisplay", "hours",
};

// Gives back the canonical form, which is what the trigger stores, and throws when the text is no
// UUID.
std::string checkedId(std::string_view text) {
    auto id = canonicalUuid(text);
    if (!id) throw support::Error("Attempted to decode UUID from invalid UUID string.");
    return *id;
}

// A whole number that fits 64 bits; fractions, booleans and out-of-range values are type errors
// rather than being cut to fit.
std::int64_t readInteger(const nlohmann::json& object, const char* label) {
    const nlohmann::json& v = object.at(label);
    // Must come before the is_number_integer test, which is true for unsigned values as well.
    // There, a value above the signed maximum would be converted without the range check.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw support::Error(std::string("Number does not fit in Int: ") + label);
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // A float is accepted when nothing is lost: 20.0 is read as 20, while 20.5 throws. The
        // range is tested before the cast because converting a double outside the target's range
        // is undefined.
        const double d = v.get<double>();
        // 2^63 itself is out of range; -2^63 is the smallest value.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        throw support::Error(std::string("Number is not a whole Int: ") + label);
    }
    throw support::Error(std::string("Expected to decode Int but found another type: ") + label);
}

std::string readText(const nlohmann::json& object, const char* label) { return object.at(label).get<std::string>(); }

}  // namespace

std::string_view MenuBarTrigger::Condition::caseName() const { return caseNames[value.index()]; }

MenuBarTrigger::MenuBarTrigger(Condition condition) : id(newRecordId()), condition(std::move(condition)) {}

MenuBarTrigger::MenuBarTrigger(std::string_view id, Condition condition, bool enabled)
    : id(checkedId(id)), condition(std::move(condition)), enabled(enabled) {}

bool MenuBarTrigger::matches(const Context& c) const {
    if (!enabled) return false;
    // An unknown battery level does not match BatteryBelow, and the comparison is strict: with a
    // percent of 20, a level of 19 matches and 20 does not.
    return std::visit(
        Overloaded{
            [&](const Condition::BatteryBelow& b) { return c.battery.has_value() && *c.battery < b.percent; },
            [&](const Condition::OnBattery&) { return c.onBattery; },
            [&](const Condition::Offline&) { return !c.online; },
            [&](const Condition::AppRunning& a) { return c.running.count(a.bundleID) > 0; },
            [&](const Condition::ExternalDisplay&) { return c.externalDisplays > 0; },
            [&](const Condition::NoExternalDisplay&) { return c.externalDisplays == 0; },
            [&](const Condition::Hours& h) {
                // The start hour is included and the end hour is not: 9 to 17 matches hours 9
                // through 16. Equal hours give an empty range that matches nothing, not a whole
                // day.
                if (h.to >= h.from) return h.from <= c.hour && c.hour < h.to;
                // From 22 to 6 matches 22, 23 and 0 through 5. Either test is enough, as the range
                // is the day's two ends.
                return c.hour >= h.from || c.hour < h.to;  // across midnight
            },
        },
        condition.value);
}

}  // namespace mirat

using mirat::MenuBarTrigger;

void nlohmann::adl_serializer<MenuBarTrigger::Condition>::to_json(nlohmann::json& j,
                                                                  const MenuBarTrigger::Condition& condition) {
    using C = MenuBarTrigger::Condition;
    // The generic lambda takes the alternatives without a branch of their own. A new alternative
    // that carries data needs its own branch, or it would compile and be written without its
    // values.
    nlohmann::json values = std::visit(
        mirat::Overloaded{
            [](const C::BatteryBelow& b) { return nlohmann::json{{"_0", b.percent}}; },
            [](const C::AppRunning& a) { return nlohmann::json{{"bundleID", a.bundleID}, {"name", a.name}}; },
            [](const C::Hours& h) { return nlohmann::json{{"from", h.from}, {"to", h.to}}; },
            [](const auto&) { return nlohmann::json::object(); },
        },
        condition.value);
    j = nlohmann::json::object();
    // The case name is the sole key, with the values nested under it: hours from 22 to 6 becomes
    // {"hours": {"from": 22, "to": 6}}.
    j[std::string(condition.caseName())] = std::move(values);
}

MenuBarTrigger::Condition nlohmann::adl_serializer<MenuBarTrigger::Condition>::from_json(const nlohmann::json& j) {
    using C = MenuBarTrigger::Condition;
    if (!j.is_object()) throw support::Error("Expected to decode a condition object but found another type.");
    std::size_t found = 0;
    std::size_t index = 0;
    const nlohmann::json* values = nullptr;
    // Searches for the known names instead of walking the object, so unknown keys beside a known
    // one are ignored, while two known names are counted and refused below.
    for (std::size_t i = 0; i < mirat::caseNames.size(); ++i) {
        auto it = j.find(std::string(mirat::caseNames[i]));
        if (it == j.end()) continue;
        ++found;
        index = i;
        values = &*it;
    }
    // Has to precede the next test, because values is still null when no name was found.
    if (found != 1) throw support::Error("Invalid number of keys found, expected one.");
    if (!values->is_object()) throw support::Error("Expected to decode the values of " +
                                                   std::string(mirat::caseNames[index]) + " as an object.");
    const nlohmann::json& v = *values;
    switch (index) {
        case 0: return C::batteryBelow(mirat::readInteger(v, "_0"));
        case 1: return C::onBattery();
        case 2: return C::offline();
        case 3: return C::appRunning(mirat::readText(v, "bundleID"), mirat::readText(v, "name"));
        case 4: return C::externalDisplay();
        case 5: return C::noExternalDisplay();
        // Stands for index 6, the last name; the loop above cannot produce a larger one.
        default: return C::hours(mirat::readInteger(v, "from"), mirat::readInteger(v, "to"));
    }
}

void nlohmann::adl_serializer<MenuBarTrigger>::to_json(nlohmann::json& j, const MenuBarTrigger& trigger) {
    j = nlohmann::json::object();
    j["id"] = trigger.id;
    j["condition"] = trigger.condition;
    j["enabled"] = trigger.enabled;
}

MenuBarTrigger nlohmann::adl_serializer<MenuBarTrigger>::from_json(const nlohmann::json& j) {
    const auto id = j.at("id").get<std::string>();
    auto condition = j.at("condition").get<MenuBarTrigger::Condition>();
    // There is no default: a trigger stored without this member is refused, not taken as enabled.
    const bool enabled = j.at("enabled").get<bool>();
    return MenuBarTrigger(id, std::move(condition), enabled);
}
