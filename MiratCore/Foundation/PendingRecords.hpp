#pragma once
// Proposals that one program of the suite makes and another answers later: each is one JSON file in its
// family's pending folder; answering writes the answered record to the family's done folder and then
// removes the pending file. The operations are generic over any record with a text `id` and a date
// `created`, so the cleanup and uninstall suggestions use them unchanged.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Foundation/QuitSuggestion.hpp"

namespace mirat::MiratStore {

// A queued request for a disk-usage scan of a volume or a folder.
struct ScanRequest {
    std::string id;
    Date created;
    std::optional<std::string> volumePath;
    std::optional<std::string> path;

    // A new request: a fresh id, created now.
    static ScanRequest make(std::optional<std::string> volumePath, std::optional<std::string> path,
                            Date now = Date::now());

    bool operator==(const ScanRequest&) const = default;
};
void to_json(Json& j, const ScanRequest& r);
void from_json(const Json& j, ScanRequest& r);

// The two folders of a family, relative to the store folder.
struct RecordFamily {
    std::string_view pending;
    std::string_view done;
};
inline constexpr RecordFamily quitSuggestions{"suggestions/pending", "suggestions/done"};
inline constexpr RecordFamily cleanupSuggestions{"cleanups/pending", "cleanups/done"};
inline constexpr RecordFamily scanRequests{"scans/pending", "scans/done"};
inline constexpr RecordFamily uninstallSuggestions{"uninstalls/pending", "uninstalls/done"};

template <class R>
concept PendingRecord = requires(const R& r) {
    { r.id } -> std::convertible_to<std::string>;
    { r.created } -> std::convertible_to<Date>;
};

// An id names a record only when it can be one file name: not empty, not "." or "..", without "/" or
// NUL, and short enough for the file system. Every operation ignores any other id.
bool isUsableId(std::string_view id);

std::string pendingFolder(const RecordFamily& family);
std::string doneFolder(const RecordFamily& family);
// The id's file in a folder of the store; nothing for an unusable id.
std::optional<std::string> recordFile(std::string_view folder, std::string_view id);

namespace detail {
// Contents of the "*.json" entries of a folder (exact, case-sensitive extension), in listing order.
std::vector<std::string> jsonFileContents(const std::string& folder);
// Writes the bytes atomically, creating the folder; false when anything failed.
bool writeRecordBytes(const std::string& file, std::string_view bytes);
void removeFile(const std::string& file);
}  // namespace detail

// Writes the record to its pending file (replacing one of the same id).
template <PendingRecord R>
void savePending(const RecordFamily& family, const R& record) {
    if (auto file = recordFile(family.pending, record.id)) writeJSON(record, *file);
}

// Every decodable pending record, oldest `created` first. The file name is not compared with the id.
template <PendingRecord R>
std::vector<R> listPending(const RecordFamily& family) {
    std::vector<R> records;
    for (const auto& bytes : detail::jsonFileContents(pendingFolder(family))) {
        try {
            records.push_back(decoder().decode<R>(bytes));
        } catch (const std::exception&) {
        }
    }
    std::stable_sort(records.begin(), records.end(), [](const R& a, const R& b) { return a.created < b.created; });
    return records;
}

// Writes the answered record to the done folder, then removes the pending file. The pending file is
// removed only once the answer is stored, so a failed write never loses the proposal. True when the
// answer was stored.
template <PendingRecord R>
bool finish(const RecordFamily& family, const R& record) {
    auto done = recordFile(family.done, record.id);
    auto pending = recordFile(family.pending, record.id);
    if (!done || !pending) return false;
    auto bytes = encoder().encode(record);
    if (!bytes || !detail::writeRecordBytes(*done, *bytes)) return false;
    detail::removeFile(*pending);
    return true;
}

// The answered record when its done file decodes, else the pending one, else nothing.
template <PendingRecord R>
std::optional<R> lookup(const RecordFamily& family, std::string_view id) {
    auto done = recordFile(family.done, id);
    auto pending = recordFile(family.pending, id);
    if (!done || !pending) return std::nullopt;
    if (auto r = readJSON<R>(*done)) return r;
    return readJSON<R>(*pending);
}

// ---- quit suggestions ----
void saveQuitSuggestion(const QuitSuggestion& suggestion);
std::vector<QuitSuggestion> pendingQuitSuggestions();
void finishQuitSuggestion(const QuitSuggestion& suggestion);
std::optional<QuitSuggestion> quitSuggestion(std::string_view id);
std::string suggestionsPendingFolder();
std::string suggestionsDoneFolder();

// ---- scan requests: the answer is the scan's result, kept as opaque JSON text ----
void saveScanRequest(const ScanRequest& request);
std::vector<ScanRequest> pendingScanRequests();
// Stores the result text unchanged in "scans/done", then removes the pending request (only when the
// result was stored).
void finishScanRequest(std::string_view id, std::string_view resultJSON);
// The stored result text (invalid UTF-8 replaced), or nothing. The pending folder is not consulted.
std::optional<std::string> scanResult(std::string_view id);

}  // namespace mirat::MiratStore
