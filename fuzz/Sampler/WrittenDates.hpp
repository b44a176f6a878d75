#pragma once
// Dates the store reads but cannot write back in a form it reads (an offset that carries the time past
// year 9999 or before year 0), so the round-trip checks leave such inputs out.
#include <string_view>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"

namespace fuzzing {

inline bool hasUnwritableDate(const nlohmann::json& value) {
    if (value.is_string()) {
        auto date = support::Date::parseIso8601(value.get_ref<const std::string&>());
        return date && !support::Date::parseIso8601(date->iso8601());
    }
    if (value.is_structured())
        for (const auto& item : value)
            if (hasUnwritableDate(item)) return true;
    return false;
}

inline bool hasUnwritableDate(std::string_view text) {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    return !value.is_discarded() && hasUnwritableDate(value);
}

}  // namespace fuzzing
