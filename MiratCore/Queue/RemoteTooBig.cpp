#include "MiratCore/Queue/RemoteTooBig.hpp"

#include <map>
#include <mutex>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Queue/Snapshot.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"

namespace mirat::RemoteTooBig {

namespace {

using Entries = std::map<std::string, support::Date>;

std::mutex& fileLock() {
    static std::mutex lock;
    return lock;
}

std::string filePath() { return MiratStore::path("remote-too-big.json"); }

// Missing, unreadable or not an object of numbers: empty. Entries too old for `reference` are dropped.
Entries load(support::Date reference) {
    Entries out;
    auto bytes = support::files::readFile(filePath());
    if (!bytes) return out;
    try {
        auto j = support::json::parse(*bytes);
        if (!j.is_object()) return {};
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!it.value().is_number()) return {};
            out[it.key()] = support::json::dateFromSince2001(it.value());
        }
    } catch (const std::exception&) {
        return {};
    }
    std::erase_if(out, [&](const auto& entry) { return reference - entry.second >= keepSeconds; });
    return out;
}

}  // namespace

std::string key(std::string_view a, std::string_view b) {
    std::string joined;
    joined.reserve(a.size() + b.size() + 1);
    joined.append(a).append("\n").append(b);
    return Snapshot::sha256Hex(joined);
}

void record(std::string_view a, std::string_view b, support::Date at) {
    std::lock_guard guard(fileLock());
    Entries entries = load(at);
    entries[key(a, b)] = at;
    support::json::Json j = support::json::Json::object();
    for (const auto& [k, date] : entries) j[k] = support::json::secondsSince2001(date);
    auto text = support::json::encode(j);
    if (!text) return;
    support::files::createDirectories(MiratStore::folder());
    support::files::writeAtomicallyOrSay(filePath(), *text);
}

std::optional<support::Date> since(std::string_view a, std::string_view b, support::Date now) {
    std::lock_guard guard(fileLock());
    Entries entries = load(now);
    if (auto it = entries.find(key(a, b)); it != entries.end()) return it->second;
    return std::nullopt;
}

}  // namespace mirat::RemoteTooBig
