/*
 * Creates cleanup suggestions, turns them into JSON and back, and keeps them through the shared
 * pending-record helpers. The four store functions pass the same `cleanupSuggestions`, which ties
 * them to one set of records.
 */
#include "MiratCore/Cleanup/CleanupSuggestion.hpp"

#include "MiratCore/Foundation/PendingRecords.hpp"
#include "Support/Crypto.hpp"
#include "Support/Json.hpp"

namespace mirat {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

CleanupSuggestion CleanupSuggestion::make(std::string reason, std::vector<std::string> itemIDs, support::Date now) {
    CleanupSuggestion s;
    s.id = support::crypto::uuid();
    s.created = now;
    s.reason = std::move(reason);
    s.itemIDs = std::move(itemIDs);
    s.status = "pending";
    return s;
}

void to_json(nlohmann::json& j, const CleanupSuggestion& s) {
    // The keys must match those in `from_json` letter for letter. The list of cleaned items and
    // the freed bytes are written even before an answer, because reading requires them.
    j = nlohmann::json{{"id", s.id},         {"created", s.created}, {"reason", s.reason},
                       {"itemIDs", s.itemIDs}, {"status", s.status}, {"cleaned", s.cleaned},
                       {"freedBytes", s.freedBytes}};
    putOptional(j, "answeredAt", s.answeredAt);
}

void from_json(const nlohmann::json& j, CleanupSuggestion& s) {
    required(j, "id", s.id);
    required(j, "created", s.created);
    required(j, "reason", s.reason);
    required(j, "itemIDs", s.itemIDs);
    required(j, "status", s.status);
    required(j, "cleaned", s.cleaned);
    required(j, "freedBytes", s.freedBytes);
    // Read as optional, unlike the other fields, since a suggestion has no answer time until it is
    // answered.
    optional(j, "answeredAt", s.answeredAt);
}

namespace MiratStore {

void saveCleanupSuggestion(const CleanupSuggestion& suggestion) { savePending(cleanupSuggestions, suggestion); }
std::vector<CleanupSuggestion> pendingCleanupSuggestions() { return listPending<CleanupSuggestion>(cleanupSuggestions); }
void finishCleanupSuggestion(const CleanupSuggestion& suggestion) { finish(cleanupSuggestions, suggestion); }
std::optional<CleanupSuggestion> cleanupSuggestion(std::string_view id) {
    return lookup<CleanupSuggestion>(cleanupSuggestions, id);
}

}  // namespace MiratStore
}  // namespace mirat
