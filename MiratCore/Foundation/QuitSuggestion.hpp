#pragma once
// A suggestion to quit some running applications, made by one program of the suite and answered by
// another or by the user through the pending and done folders.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"

namespace mirat {

struct QuitSuggestion {
    struct Item {
        std::string name;
        std::string bundlePath;  // identity in lists
        std::optional<std::string> bundleID;
        std::int32_t mainPid = 0;
        double cpuPercent = 0;
        std::uint64_t memoryBytes = 0;

        bool operator==(const Item&) const = default;
    };

    std::string id;  // identity in lists; names its file
    support::Date created;
    std::string source;
    std::string reason;
    std::vector<Item> items;
    std::string status;             // "pending" when made; set by whoever answers
    std::vector<std::string> quit;  // filled in by the answer
    std::vector<std::string> kept;  // filled in by the answer
    std::optional<support::Date> answeredAt;

    // A new suggestion: a fresh id, created now, "pending", nothing quit or kept, not answered.
    static QuitSuggestion make(std::string source, std::string reason, std::vector<Item> items,
                               support::Date now = support::Date::now());

    bool operator==(const QuitSuggestion&) const = default;
};

void to_json(nlohmann::json& j, const QuitSuggestion::Item& item);
void from_json(const nlohmann::json& j, QuitSuggestion::Item& item);
void to_json(nlohmann::json& j, const QuitSuggestion& s);
void from_json(const nlohmann::json& j, QuitSuggestion& s);

}  // namespace mirat
