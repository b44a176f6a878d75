/*
 * Removes an installed application and its chosen leftovers, and turns each outcome into a record
 * that can be stored as JSON. uninstall() lists the applications afresh, searches the leftovers
 * again, removes the bundle and then the leftovers through a Remover, collecting errors instead of
 * throwing them. The default removers go through trash() or deleteItem(), which use a Trash and a
 * script host held in two process-wide slots behind one mutex. Exceptions from a removal become
 * Failure records through failureKind(), whose answer decides whether a failure is worth
 * remembering.
 */
#include "MiratCore/Cleanup/UninstallRun.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Json.hpp"

namespace mirat::Uninstall {

using support::json::required;

namespace {

const char* const kNotFoundAgain = "not found again, left alone";
const char* const kRefused = "refused (outside home or a link)";
const char* const kScriptDomain = "VelkoMirat";

// The static inside the function is built on first use and thread-safely, so the setters work even
// when called while other globals are still being initialized.
std::mutex& servicesMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<platform::Trash>& trashSlot() {
    static std::shared_ptr<platform::Trash> slot;
    return slot;
}
std::shared_ptr<platform::AppleScript>& scriptSlot() {
    static std::shared_ptr<platform::AppleScript> slot;
    return slot;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last component without its extension: "/Applications/Foo.app" is "Foo".
std::string nameForFailures(const std::string& path) {
    // "/Applications/Foo.app/" gives "Foo". A leading dot is no extension, so ".config" stays
    // whole, and so does a name that ends in a dot.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < last.size()) last.erase(dot);
    return last;
}

}  // namespace

namespace {

std::shared_ptr<platform::Trash> trashBackend() {
    std::shared_ptr<platform::Trash> backend;
    {
        // Only the pointer is copied under the lock. The Trash itself runs outside it, and the
        // copy keeps the backend alive if setTrash() replaces it meanwhile.
        std::lock_guard lock(servicesMutex());
        backend = trashSlot();
    }
    return backend ? backend : platform::machineTrash();
}

}  // namespace

std::string moveToTrash(const std::string& path) { return trashBackend()->trash(path); }

namespace {

platform::AppleScript::Outcome runScript(const std::string& source) {
    std::shared_ptr<platform::AppleScript> host;
    {
        std::lock_guard lock(servicesMutex());
        host = scriptSlot();
    }
    if (!host) host = platform::machineAppleScript();
    return host->run(source);
}

}  // namespace

// These names are stored in JSON. Renaming one makes saved records unreadable, because from_json()
// rejects a kind it does not know.
std::string kindName(Failure::Kind kind) {
    switch (kind) {
        case Failure::Kind::protected_: return "protected";
        case Failure::Kind::permission: return "permission";
        case Failure::Kind::gone: return "gone";
        case Failure::Kind::refused: return "refused";
        case Failure::Kind::other: return "other";
    }
    // Reached only for a value outside the enumeration.
    return "other";
}

std::optional<Failure::Kind> kindFromName(const std::string& name) {
    // Comparing through kindName() keeps both directions in step, but a new kind must also be
    // added to this list or it could be written and not read back.
    for (auto kind : {Failure::Kind::protected_, Failure::Kind::permission, Failure::Kind::gone, Failure::Kind::refused,
                      Failure::Kind::other})
        if (kindName(kind) == name) return kind;
    return std::nullopt;
}

void to_json(nlohmann::json& j, const Failure& v) {
    j = nlohmann::json::object();
    j["path"] = v.path;
    j["reason"] = v.reason;
    j["kind"] = kindName(v.kind);
    j["app"] = v.app;
}

void from_json(const nlohmann::json& j, Failure& v) {
    if (!j.is_object()) throw support::Error("expected an object");
    // Filled apart and moved into v at the end, so a record that fails to decode leaves v as it
    // was.
    Failure f;
    std::string kind;
    required(j, "path", f.path);
    required(j, "reason", f.reason);
    required(j, "kind", kind);
    required(j, "app", f.app);
    auto parsed = kindFromName(kind);
    if (!parsed) throw support::Error("unknown failure kind");
    f.kind = *parsed;
    v = std::move(f);
}

void to_json(nlohmann::json& j, const Result& v) {
    j = nlohmann::json::object();
    j["trashed"] = v.trashed;
    j["deleted"] = v.deleted;
    j["bytes"] = v.bytes;
    j["errors"] = v.errors;
    j["failures"] = v.failures;
}

void from_json(const nlohmann::json& j, Result& v) {
    if (!j.is_object()) throw support::Error("expected an object");
    Result r;
    required(j, "trashed", r.trashed);
    required(j, "deleted", r.deleted);
    required(j, "bytes", r.bytes);
    required(j, "errors", r.errors);
    required(j, "failures", r.failures);
    v = std::move(r);
}

std::string notListedText() { return ": not an installed app Velko Quenda offers"; }

void setTrash(std::shared_ptr<platform::Trash> trash) {
    // A removal already under way keeps the backend it copied; the new one serves calls that start
    // later.
    std::lock_guard lock(servicesMutex());
    trashSlot() = std::move(trash);
}

void setAppleScript(std::shared_ptr<platform::AppleScript> host) {
    std::lock_guard lock(servicesMutex());
    scriptSlot() = std::move(host);
}

std::string finderDeleteScript(const std::string& path) {
    // Without the escapes a quote in the path would end the script's text early and the rest would
    // run as script. A name such as a"b is written as a\"b.
    std::string escaped;
    for (char c : path) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
    }
    return "tell application \"Finder\" to delete (POSIX file \"" + escaped + "\" as alias)";
}

void trash(const std::string& path) {
    try {
        // The place in the Trash is of no use here, so it is dropped; deleteItem() asks the
        // backend itself because it needs that path.
        moveToTrash(path);
        return;
    } catch (const platform::FileError& trashError) {
        // The script is a second try for bundles alone. Anything else rethrows the original error
        // with its domain and code, which failureKind() reads.
        if (!endsWith(path, ".app")) throw;
        const auto outcome = runScript(finderDeleteScript(path));
        if (outcome.ok) return;
        // The script's own message is preferred and the Trash's text is used when it has none. The
        // domain and code are those of the script, not of the first error.
        throw platform::FileError(outcome.errorMessage ? *outcome.errorMessage : std::string(trashError.what()),
                                  kScriptDomain, 1);
    }
}

bool deleteItem(const std::string& path) {
    // Fetched once so that the item is erased by the same backend that took it, even if setTrash()
    // is called in between.
    const auto backend = trashBackend();
    std::string resulting;
    try {
        resulting = backend->trash(path);
    } catch (const platform::FileError&) {
        trash(path);  // the file manager's fallback for bundles; its error stands
        // The fallback yields no path in the Trash, so there is nothing to erase and the item
        // stays there.
        return false;
    }
    // Without its place in the Trash the item cannot be erased, yet it has left its old place, so
    // this is a success that was not permanent.
    if (resulting.empty()) return false;
    // The Trash deletes it with its record; a failure leaves the item in the Trash, removed from its
    // place all the same.
    return backend->erase(resulting);
}

Failure::Kind failureKind(const std::exception& error, const std::string& path) {
    const auto* file = dynamic_cast<const platform::FileError*>(&error);
    if (!file) return Failure::Kind::other;
    // In the POSIX domain the code is the errno itself; in other domains the errno has to come
    // from the underlying error.
    const int posix = file->domain() == platform::FileError::posixDomain ? file->code() : file->underlyingErrno();
    // The two file-error codes of "no permission to write" and "to read", whatever the domain.
    const bool permission = file->code() == 513 || file->code() == 257 || posix == EACCES || posix == EPERM;
    if (!permission) return Failure::Kind::other;
    // Matched anywhere in the path, so it holds for every home folder. EPERM on
    // "/Users/x/Library/Containers/a" is protected, while the same error in
    // "/Users/x/Library/Preferences" is a plain permission failure. canRetry() looks inside the
    // folder only for the protected kind.
    if (path.find("/Library/Containers/") != std::string::npos ||
        path.find("/Library/Group Containers/") != std::string::npos)
        return Failure::Kind::protected_;
    return Failure::Kind::permission;
}

std::string sizeText(std::int64_t bytes) {
    // Whole megabytes are cut, not rounded: one byte below 1 GiB gives "1023 MB", and 1610612736
    // bytes give "1.5 GB".
    if (bytes < 1073741824) return std::to_string(bytes / 1048576) + " MB";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

Remover defaultRemover(bool permanent) {
    if (permanent) return [](const std::string& p) { return deleteItem(p); };
    // trash() returns nothing and never deletes for good, hence the fixed false.
    return [](const std::string& p) {
        trash(p);
        return false;
    };
}

Failure removalFailure(const std::exception& error, const std::string& path, const std::string& app) {
    return Failure{path, error.what(), failureKind(error, path), app};
}

Result uninstall(const std::string& bundlePath, const std::vector<std::string>& leftoverPaths, const std::string& actor,
                 const std::string& note, bool permanent, const std::string& home,
                 const std::vector<std::string>& folders, bool log, const Remover& remover) {
    const Remover remove = remover ? remover : defaultRemover(permanent);
    const std::string name = nameForFailures(bundlePath);
    Result result;

    const auto listed = apps(false, home, folders, 20);
    // Points into listed, which therefore must not change until the function returns.
    const App* app = nullptr;
    // Paths are compared as plain text, so a bundle path with a trailing slash does not match one
    // listed without it.
    for (const auto& a : listed)
        if (a.path == bundlePath) {
            app = &a;
            break;
        }
    if (!app) {
        result.errors.push_back(bundlePath + notListedText());
        return result;
    }
    if (app->running) {
        result.errors.push_back(app->name + " is running: quit it first");
        return result;
    }

    // Searched while the bundle is still in place, because its name and application groups are
    // read from it.
    const auto fresh = leftovers(*app, listed, true, home, 60);
    // The set also drops repeats, so a path chosen twice is reported or removed once.
    const std::set<std::string> chosen(leftoverPaths.begin(), leftoverPaths.end());
    std::set<std::string> freshPaths;
    for (const auto& l : fresh) freshPaths.insert(l.path);
    // A chosen path that is not found again is reported but does not stop the uninstall.
    for (const auto& path : chosen)
        if (!freshPaths.count(path)) {
            result.errors.push_back(path + ": " + kNotFoundAgain);
            result.failures.push_back({path, kNotFoundAgain, Failure::Kind::gone, name});
        }

    // Measured on a copy and before the removal, which leaves nothing to measure. A size that
    // could not be found counts as 0.
    std::vector<App> one{*app};
    measure(one, 60);
    std::int64_t total = one.front().bytes.value_or(0);

    try {
        const bool gone = remove(app->path);
        result.trashed.push_back(app->path);
        if (gone) result.deleted.push_back(app->path);
    } catch (const std::exception& e) {
        // Leftovers stay while the application itself is still installed.
        result.errors.push_back(app->path + ": " + e.what());
        result.failures.push_back(removalFailure(e, app->path, name));
        // Leaves before the log step, so a bundle that could not be removed adds no action, and
        // bytes stays 0.
        return result;
    }

    // Walks the fresh search and not the caller's list: the given paths only select, and the order
    // and sizes come from the search.
    for (const auto& leftover : fresh) {
        if (!chosen.count(leftover.path)) continue;
        if (!isRemovableLeftover(leftover.path, home)) {
            result.errors.push_back(leftover.path + ": " + kRefused);
            result.failures.push_back({leftover.path, kRefused, Failure::Kind::refused, name});
            continue;
        }
        // Caught for each leftover on its own, so one that fails does not keep the rest from being
        // removed, and its size stays out of the total.
        try {
            const bool gone = remove(leftover.path);
            result.trashed.push_back(leftover.path);
            if (gone) result.deleted.push_back(leftover.path);
            total += leftover.bytes.value_or(0);
        } catch (const std::exception& e) {
            result.errors.push_back(leftover.path + ": " + e.what());
            result.failures.push_back(removalFailure(e, leftover.path, name));
        }
    }
    result.bytes = total;

    if (log) {
        // A bundle and two leftovers of 1.5 GB together with one failure read "1.5 GB · 3 item(s)
        // to the Trash · 1 error(s)", followed by the note if there is one.
        std::string detail = sizeText(total);
        if (!result.deleted.empty())
            detail += " · " + std::to_string(result.deleted.size()) + " deleted, " +
                      std::to_string(result.trashed.size() - result.deleted.size()) + " to the Trash";
        else
            detail += " · " + std::to_string(result.trashed.size()) + " item(s) to the Trash";
        if (!result.errors.empty()) detail += " · " + std::to_string(result.errors.size()) + " error(s)";
        if (!note.empty()) detail += " · " + note;
        MiratStore::appendAction({support::Date::now(), actor, "uninstall", 0, app->name, detail});
    }
    return result;
}

}  // namespace mirat::Uninstall
