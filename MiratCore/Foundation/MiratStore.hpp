#pragma once
// The suite's shared store: one folder of JSON records that every program of the suite finds by the
// same rule, writes whole by atomic replacement and reads back leniently.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Date.hpp"
#include "Support/Files.hpp"
#include "Support/FolderSteps.hpp"
#include "Support/Json.hpp"

namespace mirat::MiratStore {

using support::Date;
using Json = nlohmann::json;

// $VELMIRAT_STORE_DIR when set and not empty (taken literally), else "VelkoMirat" in the user's
// Application Support folder. Worked out once per process, except that a process left on the store's
// former place follows it once another program has moved it; does not create the folder.
std::string folder();
// A file or folder directly inside the store folder.
std::string path(const std::string& name);

// The shared encoder and decoder (sorted keys, compact, ISO-8601 dates in whole seconds).
struct Encoder {
    // Nothing when the value cannot be encoded (a number that is not finite).
    template <class T>
    std::optional<std::string> encode(const T& value) const {
        try {
            Json j = value;
            return support::json::encode(j);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};
struct Decoder {
    // Throws support::Error when the text does not fit the record.
    template <class T>
    T decode(std::string_view text) const {
        return support::json::decode<T>(text);
    }
};
const Encoder& encoder();
const Decoder& decoder();

// Replaces the file whole; creates the folder first. Failures are swallowed: the old content stays.
template <class T>
void writeJSON(const T& value, const std::string& filePath) {
    auto bytes = encoder().encode(value);
    if (!bytes) return;
    // The store's folder may be moving under a write by another program's first start; the write makes
    // a missing folder itself, once it stays missing.
    support::folders::writeRedoingMovedFolder(filePath, *bytes);
}

// The reading pattern of every record file: a missing, unreadable or undecodable file gives nothing.
template <class T>
std::optional<T> readJSON(const std::string& filePath) {
    auto bytes = support::files::readFile(filePath);
    if (!bytes) return std::nullopt;
    try {
        return decoder().decode<T>(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- the action log, "actions.jsonl" ----

struct Action {
    Date date;
    std::string actor;
    std::string kind;
    std::int32_t pid = 0;
    std::string name;
    std::string detail;

    // "<seconds since 1970 with a fraction>-<pid>-<kind>-<name>", e.g. "1700000000.0-42-cleanup-Xcode".
    std::string identity() const;
    bool operator==(const Action&) const = default;
};
void to_json(Json& j, const Action& a);
void from_json(const Json& j, Action& a);

// Appends one line with a single write; never reports a failure.
void appendAction(const Action& action);
// The actions in at most the last `bytes` bytes of the log, newest first.
std::vector<Action> recentActions(std::size_t bytes);
// The actions of at most the last `lines` lines of the log, newest first.
std::vector<Action> actions(std::size_t lines);

// Forgets the computed folder so the next use reads the environment again. Tests only.
void resetFolderForTesting();

}  // namespace mirat::MiratStore
