/*
 * Keeps proposals as JSON files whose place tells their state: pending until answered, then done.
 * Each path comes from recordFile(), which refuses unusable ids, so an operation on such an id
 * does nothing. The quit suggestions are thin wrappers around the generic templates, while scan
 * requests have their own finish and lookup because their answer is plain text and not a changed
 * record.
 */
#include "MiratCore/Foundation/PendingRecords.hpp"

#include <limits.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <filesystem>

#include "Support/Crypto.hpp"
#include "Support/Files.hpp"

namespace mirat::MiratStore {

namespace fs = std::filesystem;

ScanRequest ScanRequest::make(std::optional<std::string> volumePath, std::optional<std::string> path, Date now) {
    return ScanRequest{support::crypto::uuid(), now, std::move(volumePath), std::move(path)};
}

void to_json(Json& j, const ScanRequest& r) {
    j = Json{{"id", r.id}, {"created", r.created}};
    support::json::putOptional(j, "volumePath", r.volumePath);
    support::json::putOptional(j, "path", r.path);
}

void from_json(const Json& j, ScanRequest& r) {
    support::json::required(j, "id", r.id);
    support::json::required(j, "created", r.created);
    support::json::optional(j, "volumePath", r.volumePath);
    support::json::optional(j, "path", r.path);
}

bool isUsableId(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) return false;
    // The suffix counts too: with the Linux limit of 255 bytes for a name, an id may have at most
    // 250.
    return id.size() + std::string_view(".json").size() <= NAME_MAX;
}

std::string pendingFolder(const RecordFamily& family) { return path(std::string(family.pending)); }
std::string doneFolder(const RecordFamily& family) { return path(std::string(family.done)); }

std::optional<std::string> recordFile(std::string_view folder, std::string_view id) {
    // The check comes before the id joins a path, so an id with a slash cannot lead out of the
    // folder.
    if (!isUsableId(id)) return std::nullopt;
    return path(std::string(folder)) + "/" + std::string(id) + ".json";
}

namespace detail {

std::vector<std::string> jsonFileContents(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened, for instance because nothing has been saved yet, counts as
    // empty.
    if (ec) return out;
    for (const auto& entry : it) {
        if (entry.path().extension() != ".json") continue;
        // A file that cannot be read, perhaps because it was answered and removed since the
        // listing, is left out without ending the loop.
        if (auto bytes = support::files::readFile(entry.path().string())) out.push_back(std::move(*bytes));
    }
    return out;
}

bool writeRecordBytes(const std::string& file, std::string_view bytes) {
    // Two levels may be missing, such as "scans" and "scans/done".
    support::files::createDirectories(support::files::parentPath(file));
    return support::files::writeAtomically(file, bytes);
}

void removeFile(const std::string& file) { ::unlink(file.c_str()); }

}  // namespace detail

void saveQuitSuggestion(const QuitSuggestion& suggestion) { savePending(quitSuggestions, suggestion); }
std::vector<QuitSuggestion> pendingQuitSuggestions() { return listPending<QuitSuggestion>(quitSuggestions); }
// The result of finish() is dropped here; when the answer could not be stored, the pending file
// remains and the suggestion is listed again.
void finishQuitSuggestion(const QuitSuggestion& suggestion) { finish(quitSuggestions, suggestion); }
std::optional<QuitSuggestion> quitSuggestion(std::string_view id) { return lookup<QuitSuggestion>(quitSuggestions, id); }
std::string suggestionsPendingFolder() { return pendingFolder(quitSuggestions); }
std::string suggestionsDoneFolder() { return doneFolder(quitSuggestions); }

void saveScanRequest(const ScanRequest& request) { savePending(scanRequests, request); }
std::vector<ScanRequest> pendingScanRequests() { return listPending<ScanRequest>(scanRequests); }

void finishScanRequest(std::string_view id, std::string_view resultJSON) {
    auto done = recordFile(scanRequests.done, id);
    auto pending = recordFile(scanRequests.pending, id);
    if (!done || !pending) return;
    // The result is stored before the request is removed. A stop between the two steps leaves both
    // files, so the request is listed again instead of being lost.
    if (!detail::writeRecordBytes(*done, resultJSON)) return;
    detail::removeFile(*pending);
}

std::optional<std::string> scanResult(std::string_view id) {
    auto done = recordFile(scanRequests.done, id);
    if (!done) return std::nullopt;
    auto bytes = support::files::readFile(*done);
    // Also the outcome for a request that is still waiting, so a caller cannot tell that from an
    // unknown id.
    if (!bytes) return std::nullopt;
    std::string text;
    // The trip through UTF-16 and back replaces invalid sequences with U+FFFD and leaves valid
    // text unchanged.
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes->data(), static_cast<int32_t>(bytes->size()))).toUTF8String(text);
    return text;
}

}  // namespace mirat::MiratStore
