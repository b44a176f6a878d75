#pragma once
// One power event worth telling: mains lost on the UPS, the UPS running low, the shutdown threshold
// near, mains back (told or not), or the internal battery running low. Two events are the same event
// when kind and since agree; delivery reports match on exactly those.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct PowerEvent {
    enum class Kind { lost, low, shutdown, back, wasOut, batteryLow };

    Kind kind = Kind::lost;
    std::int64_t percent = 0;
    std::optional<std::int64_t> minutesLeft;
    std::optional<std::int64_t> shutdownPercent;  // never for batteryLow
    bool charging = false;
    support::Date since;  // UPS events: start of the on-battery period; batteryLow: when it was made
    std::optional<support::Date> until;  // back and wasOut: when mains was seen again
    std::int64_t lowest = 0;
    std::optional<support::Date> at;
    std::optional<support::Date> offSince;  // back and wasOut: the last on-battery reading, when long before
    bool operator==(const PowerEvent&) const = default;

    bool sameEvent(const PowerEvent& other) const { return kind == other.kind && since == other.since; }
    // lost, low and shutdown: the events of an outage still going on.
    static bool isOutage(Kind kind) { return kind == Kind::lost || kind == Kind::low || kind == Kind::shutdown; }
};

SUPPORT_JSON_ENUM(PowerEvent::Kind, {PowerEvent::Kind::lost, "lost"}, {PowerEvent::Kind::low, "low"},
                  {PowerEvent::Kind::shutdown, "shutdown"}, {PowerEvent::Kind::back, "back"},
                  {PowerEvent::Kind::wasOut, "wasOut"}, {PowerEvent::Kind::batteryLow, "batteryLow"})

void to_json(nlohmann::json& j, const PowerEvent& e);
void from_json(const nlohmann::json& j, PowerEvent& e);

}  // namespace mirat
