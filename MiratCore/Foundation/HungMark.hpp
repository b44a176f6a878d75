#pragma once
// A process whose detail read hung, as kept in "hung-v2.json" under a key chosen by the process table.
#include <string>

#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat::MiratStore {

struct HungMark {
    std::string name;     // the process's name
    support::Date since;  // when the hung read began

    bool operator==(const HungMark&) const = default;
};

// Keys "name" and "since", both required; the date in the store's ISO-8601 form.
void to_json(nlohmann::json& j, const HungMark& m);
void from_json(const nlohmann::json& j, HungMark& m);

}  // namespace mirat::MiratStore
