#pragma once
// Removing one installed application and the leftovers the user chose, and saying exactly what
// happened. Only a bundle of a fresh listing is removed, never while it runs, and always before any
// leftover, so leftovers never go while the application is still installed. Each chosen leftover must
// be found again by a fresh search and pass the Library check once more right before it goes.
// Removal goes to the Trash; "permanent" deletes from the Trash afterwards.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Cleanup/Uninstall.hpp"
#include "MiratCore/Cleanup/UninstallLeftovers.hpp"
#include "platform/AppleScript.hpp"
#include "platform/Trash.hpp"

namespace mirat::Uninstall {

struct Failure {
    enum class Kind { protected_, permission, gone, refused, other };

    std::string path;
    std::string reason;
    Kind kind = Kind::other;
    std::string app;

    bool operator==(const Failure&) const = default;
};

// "protected", "permission", "gone", "refused", "other"; reading accepts exactly these.
std::string kindName(Failure::Kind kind);
std::optional<Failure::Kind> kindFromName(const std::string& name);

void to_json(nlohmann::json& j, const Failure& v);
void from_json(const nlohmann::json& j, Failure& v);

struct Result {
    std::vector<std::string> trashed;  // removed, in removal order, the bundle first
    std::vector<std::string> deleted;  // the removed paths deleted for good
    std::int64_t bytes = 0;
    std::vector<std::string> errors;
    std::vector<Failure> failures;

    bool operator==(const Result&) const = default;
};

void to_json(nlohmann::json& j, const Result& v);
void from_json(const nlohmann::json& j, Result& v);

// Removes one path: true when it is deleted for good, false when it went to the Trash; throws on failure
// (a platform::FileError carries the error's domain and code).
using Remover = std::function<bool(const std::string& path)>;

std::string notListedText();  // ": not an installed app Velko Quenda offers"

Result uninstall(const std::string& bundlePath, const std::vector<std::string>& leftoverPaths, const std::string& actor,
                 const std::string& note, bool permanent, const std::string& home,
                 const std::vector<std::string>& folders, bool log, const Remover& remover = nullptr);

// To the Trash through the installed backend alone, with no fallback: the path it has there, or empty.
// Throws platform::FileError.
std::string moveToTrash(const std::string& path);
// To the Trash; an application bundle the Trash refuses is handed to the file manager's script
// instead. Throws platform::FileError.
void trash(const std::string& path);
// To the Trash and then deleted from there: true when deleted for good, false when it stayed in the
// Trash. Throws platform::FileError when it could not even go to the Trash.
bool deleteItem(const std::string& path);
// The script that asks the file manager to delete `path`, backslashes and double quotes escaped.
std::string finderDeleteScript(const std::string& path);

Failure::Kind failureKind(const std::exception& error, const std::string& path);

// The size part of an action's detail: whole MB below 1 GiB, else GB with one decimal.
std::string sizeText(std::int64_t bytes);

// The Trash and the script host the removers use; with none installed (or nullptr), the machine's own.
void setTrash(std::shared_ptr<platform::Trash> trash);
void setAppleScript(std::shared_ptr<platform::AppleScript> host);

// The remover of the permanent flag when the caller gives none.
Remover defaultRemover(bool permanent);
// The error text and failure record of a removal that threw.
Failure removalFailure(const std::exception& error, const std::string& path, const std::string& app);

}  // namespace mirat::Uninstall
