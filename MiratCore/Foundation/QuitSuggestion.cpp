/*
 * Creates quit suggestions and converts them and their items to and from JSON. The two record
 * converters reach the item converters through the list of items, so a change to an item's keys
 * also changes every stored suggestion. Writer and reader must keep the same key names and agree
 * on which keys may be absent.
 */
#include "MiratCore/Foundation/QuitSuggestion.hpp"

#include "Support/Crypto.hpp"
#include "Support/Json.hpp"

namespace mirat {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

QuitSuggestion QuitSuggestion::make(std::string source, std::string reason, std::vector<Item> items, support::Date now) {
    QuitSuggestion s;
    // The id becomes the file name of the record, so a fresh one keeps a new suggestion from
    // replacing another.
    s.id = support::crypto::uuid();
    s.created = now;
    s.source = std::move(source);
    s.reason = std::move(reason);
    s.items = std::move(items);
    s.status = "pending";
    return s;
}

void to_json(nlohmann::json& j, const QuitSuggestion::Item& item) {
    j = nlohmann::json{{"name", item.name},
                       {"bundlePath", item.bundlePath},
                       {"mainPid", item.mainPid},
                       {"cpuPercent", item.cpuPercent},
                       {"memoryBytes", item.memoryBytes}};
    // Added after the object is built because an item may have no bundle ID; the reader treats the
    // same key as optional.
    putOptional(j, "bundleID", item.bundleID);
}

void from_json(const nlohmann::json& j, QuitSuggestion::Item& item) {
    required(j, "name", item.name);
    required(j, "bundlePath", item.bundlePath);
    optional(j, "bundleID", item.bundleID);
    required(j, "mainPid", item.mainPid);
    required(j, "cpuPercent", item.cpuPercent);
    required(j, "memoryBytes", item.memoryBytes);
}

void to_json(nlohmann::json& j, const QuitSuggestion& s) {
    // Each inner pair starts with a text, so the JSON library builds an object here and not an
    // array.
    j = nlohmann::json{{"id", s.id},         {"created", s.created}, {"source", s.source},
                       {"reason", s.reason}, {"items", s.items},     {"status", s.status},
                       {"quit", s.quit},     {"kept", s.kept}};
    putOptional(j, "answeredAt", s.answeredAt);
}

void from_json(const nlohmann::json& j, QuitSuggestion& s) {
    required(j, "id", s.id);
    required(j, "created", s.created);
    required(j, "source", s.source);
    required(j, "reason", s.reason);
    required(j, "items", s.items);
    required(j, "status", s.status);
    required(j, "quit", s.quit);
    required(j, "kept", s.kept);
    // The one key read as optional, so a suggestion that has no answer yet can be read too.
    optional(j, "answeredAt", s.answeredAt);
}

}  // namespace mirat
