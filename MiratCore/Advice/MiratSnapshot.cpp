/*
 * Turns a snapshot into a JSON object and back under the same ten keys, so a field added to one
 * function has to be added to the other or it is lost on the round trip.
 */
#include "MiratCore/Advice/MiratSnapshot.hpp"

namespace mirat {

namespace js = support::json;

void to_json(nlohmann::json& j, const MiratSnapshot& s) {
    j = nlohmann::json::object();
    j["metrics"] = s.metrics;
    j["assessment"] = s.assessment;
    j["processes"] = s.processes;
    j["apps"] = s.apps;
    j["aiTasks"] = s.aiTasks;
    js::putOptional(j, "sensors", s.sensors);
    js::putOptional(j, "health", s.health);
    js::putOptional(j, "zombies", s.zombies);
    js::putOptional(j, "longCPU", s.longCPU);
    js::putOptional(j, "extras", s.extras);
}

void from_json(const nlohmann::json& j, MiratSnapshot& s) {
    // Refuses arrays and scalars before the first key lookup. The fields are then filled in place,
    // so after an exception further down s may hold a mix of old and new values.
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "metrics", s.metrics);
    js::required(j, "assessment", s.assessment);
    js::required(j, "processes", s.processes);
    js::required(j, "apps", s.apps);
    js::required(j, "aiTasks", s.aiTasks);
    js::optional(j, "sensors", s.sensors);
    js::optional(j, "health", s.health);
    js::optional(j, "zombies", s.zombies);
    js::optional(j, "longCPU", s.longCPU);
    js::optional(j, "extras", s.extras);
}

}  // namespace mirat
