#pragma once
// The classifier's configuration: config.json in the store folder when present and valid, else the
// built-in defaults, whole (a file is never merged with them).
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"

namespace mirat {

struct MiratConfig {
    std::vector<std::string> agentCommands;         // process names of agent tools, exact
    std::vector<std::string> agentArgumentMarkers;  // texts that make an interpreter an agent
    std::vector<std::string> aiApps;                // bundle names without ".app", any case
    std::vector<std::string> neverSuggest;          // bundle identifiers never proposed for quitting
    std::optional<std::vector<std::string>> projectRoots;  // absent: the cleanup's own folders

    static const MiratConfig& defaults();
    // Reads config.json afresh; never fails.
    static MiratConfig load();

    bool operator==(const MiratConfig&) const = default;
};

void to_json(nlohmann::json& j, const MiratConfig& c);
// Throws when a list is missing or is not a list of texts, or projectRoots is neither missing, null
// nor a list of texts.
void from_json(const nlohmann::json& j, MiratConfig& c);

}  // namespace mirat
