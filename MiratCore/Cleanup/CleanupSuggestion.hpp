#pragma once
// A proposal to clean some cleanup items, answered later by another program of the suite; the answer
// is stored in the same record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"

namespace mirat {

struct CleanupSuggestion {
    std::string id;
    support::Date created;
    std::string reason;
    std::vector<std::string> itemIDs;
    std::string status;
    std::vector<std::string> cleaned;
    std::int64_t freedBytes = 0;
    std::optional<support::Date> answeredAt;

    // A fresh id, created now, "pending", nothing cleaned.
    static CleanupSuggestion make(std::string reason, std::vector<std::string> itemIDs,
                                  support::Date now = support::Date::now());

    bool operator==(const CleanupSuggestion&) const = default;
};
void to_json(nlohmann::json& j, const CleanupSuggestion& s);
void from_json(const nlohmann::json& j, CleanupSuggestion& s);

namespace MiratStore {
void saveCleanupSuggestion(const CleanupSuggestion& suggestion);
std::vector<CleanupSuggestion> pendingCleanupSuggestions();
void finishCleanupSuggestion(const CleanupSuggestion& suggestion);
std::optional<CleanupSuggestion> cleanupSuggestion(std::string_view id);
}  // namespace MiratStore

}  // namespace mirat
