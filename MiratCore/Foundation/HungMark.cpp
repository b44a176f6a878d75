/*
 * Turns a mark into a two-key JSON object and back, with the same key names on both sides so
 * stored marks stay readable.
 */
#include "MiratCore/Foundation/HungMark.hpp"

namespace mirat::MiratStore {

void to_json(nlohmann::json& j, const HungMark& m) {
    j = nlohmann::json::object();
    j["name"] = m.name;
    j["since"] = m.since;
}

void from_json(const nlohmann::json& j, HungMark& m) {
    support::json::required(j, "name", m.name);
    support::json::required(j, "since", m.since);
}

}  // namespace mirat::MiratStore
