/*
 * Builds proposals to uninstall an application, converts them to and from JSON, and stores them
 * through the shared pending-record functions. make() only fills a record in memory; it is kept
 * once saveUninstallSuggestion() is called. The same record later carries the answer, which
 * finishUninstallSuggestion() hands on, and all four store functions name the same collection,
 * uninstallSuggestions.
 */
#include "MiratCore/Cleanup/UninstallSuggestion.hpp"

#include "MiratCore/Foundation/PendingRecords.hpp"
#include "Support/Crypto.hpp"
#include "Support/Json.hpp"

namespace mirat {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

UninstallSuggestion UninstallSuggestion::make(std::string reason, const Uninstall::App& app, support::Date now) {
    UninstallSuggestion s;
    s.id = support::crypto::uuid();
    s.created = now;
    s.reason = std::move(reason);
    s.appPath = app.path;
    s.appName = app.name;
    // The answer's fields keep their defaults here: nothing removed, 0 bytes, and no value for
    // deleted or answeredAt.
    s.status = "pending";
    return s;
}

void to_json(nlohmann::json& j, const UninstallSuggestion& s) {
    j = nlohmann::json{{"id", s.id},           {"created", s.created}, {"reason", s.reason},
                       {"appPath", s.appPath}, {"appName", s.appName}, {"status", s.status},
                       {"removed", s.removed}, {"bytes", s.bytes}};
    // These two have no value until there is an answer, so from_json() reads them as optional
    // while it requires the other fields. Both functions must agree on which is which.
    putOptional(j, "deleted", s.deleted);
    putOptional(j, "answeredAt", s.answeredAt);
}

void from_json(const nlohmann::json& j, UninstallSuggestion& s) {
    required(j, "id", s.id);
    required(j, "created", s.created);
    required(j, "reason", s.reason);
    required(j, "appPath", s.appPath);
    required(j, "appName", s.appName);
    required(j, "status", s.status);
    required(j, "removed", s.removed);
    optional(j, "deleted", s.deleted);
    required(j, "bytes", s.bytes);
    optional(j, "answeredAt", s.answeredAt);
}

namespace MiratStore {

void saveUninstallSuggestion(const UninstallSuggestion& suggestion) { savePending(uninstallSuggestions, suggestion); }
std::vector<UninstallSuggestion> pendingUninstallSuggestions() {
    return listPending<UninstallSuggestion>(uninstallSuggestions);
}
void finishUninstallSuggestion(const UninstallSuggestion& suggestion) { finish(uninstallSuggestions, suggestion); }
std::optional<UninstallSuggestion> uninstallSuggestion(std::string_view id) {
    return lookup<UninstallSuggestion>(uninstallSuggestions, id);
}

}  // namespace MiratStore
}  // namespace mirat
