/*
 * Converts a power event to and from a JSON object; both functions must use the same keys, or
 * stored events no longer read back.
 */
#include "MiratCore/Power/PowerEvent.hpp"

namespace mirat {

namespace js = support::json;

void to_json(nlohmann::json& j, const PowerEvent& e) {
    j = nlohmann::json::object();
    j["kind"] = e.kind;
    j["percent"] = e.percent;
    js::putOptional(j, "minutesLeft", e.minutesLeft);
    js::putOptional(j, "shutdownPercent", e.shutdownPercent);
    j["charging"] = e.charging;
    j["since"] = e.since;
    js::putOptional(j, "until", e.until);
    j["lowest"] = e.lowest;
    js::putOptional(j, "at", e.at);
    js::putOptional(j, "offSince", e.offSince);
}

// Fills e field by field, so an exception midway leaves it partly changed.
void from_json(const nlohmann::json& j, PowerEvent& e) {
    if (!j.is_object()) throw support::Error("expected an object");
    // at() throws the JSON library's own exception when the key is missing; support::Error here
    // covers only a value of the wrong type.
    if (!j.at("kind").is_string()) throw support::Error("expected a text");
    e.kind = j.at("kind").get<PowerEvent::Kind>();
    js::required(j, "percent", e.percent);
    js::optional(j, "minutesLeft", e.minutesLeft);
    js::optional(j, "shutdownPercent", e.shutdownPercent);
    js::required(j, "charging", e.charging);
    js::required(j, "since", e.since);
    js::optional(j, "until", e.until);
    js::required(j, "lowest", e.lowest);
    js::optional(j, "at", e.at);
    js::optional(j, "offSince", e.offSince);
}

}  // namespace mirat
