#pragma once
// A proposal to uninstall one application, answered later by another program of the suite; the answer
// is stored in the same record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Cleanup/Uninstall.hpp"
#include "Support/Date.hpp"

namespace mirat {

struct UninstallSuggestion {
    std::string id;
    support::Date created;
    std::string reason;
    std::string appPath;
    std::string appName;
    std::string status;
    bool removed = false;
    std::optional<bool> deleted;
    std::int64_t bytes = 0;  // what the answer removed, not the app's size when proposed
    std::optional<support::Date> answeredAt;

    // A fresh id, created now, "pending"; only the app's path and name are kept.
    static UninstallSuggestion make(std::string reason, const Uninstall::App& app,
                                    support::Date now = support::Date::now());

    bool operator==(const UninstallSuggestion&) const = default;
};
void to_json(nlohmann::json& j, const UninstallSuggestion& s);
void from_json(const nlohmann::json& j, UninstallSuggestion& s);

namespace MiratStore {
void saveUninstallSuggestion(const UninstallSuggestion& suggestion);
std::vector<UninstallSuggestion> pendingUninstallSuggestions();
void finishUninstallSuggestion(const UninstallSuggestion& suggestion);
std::optional<UninstallSuggestion> uninstallSuggestion(std::string_view id);
}  // namespace MiratStore

}  // namespace mirat
