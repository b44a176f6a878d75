/*
 * Keeps removals that failed for a passing reason in a store file and carries them out again
 * later. remember() writes exactly the list it is given, merging nothing from the file.
 * loadRemembered() reads the list back without the paths that have since gone, and canRetry()
 * tells whether an attempt can help. removeLeftovers() repeats the removal behind its own path
 * checks but does not touch the file, so a caller that wants the list up to date passes what still
 * fails to remember() again.
 */
#include "MiratCore/Cleanup/UninstallRemembered.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <set>

#include "MiratCore/Advice/FolderSize.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/Paths.hpp"

namespace mirat::Uninstall {

namespace {

// stat() follows links, so a link whose target is missing counts as absent.
bool existsAt(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The folder's entry names, or nothing when it cannot be listed or is no folder.
std::optional<std::vector<std::string>> listing(const std::string& path) {
    // The error_code form turns a folder that cannot be opened into an empty optional instead of
    // an exception, which canRetry() needs to tell it from an empty folder.
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec), end;
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    return names;
}

bool allowedBundle(const std::string& path, const std::string& home) {
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".app") != 0) return false;
    bool under = false;
    // The folder is taken by copy because a leading "~" is replaced: with home "/Users/x",
    // "~/Apps" becomes "/Users/x/Apps".
    for (std::string folder : defaultFolders()) {
        if (!folder.empty() && folder[0] == '~') folder = home + folder.substr(1);
        // The added slash keeps "/Applications Old/Foo.app" from passing as part of
        // "/Applications".
        if (startsWith(path, folder + "/")) under = true;
    }
    // "/Applications/../Users/x/Foo.app" or a linked folder would lead the removal anywhere.
    return under && support::paths::isPlainPath(path);
}

}  // namespace

std::string rememberedFile() { return MiratStore::path("uninstall-leftovers.json"); }

void remember(const std::vector<Failure>& failures) {
    std::vector<Failure> kept;
    for (const auto& f : failures)
        if (f.kind == Failure::Kind::protected_ || f.kind == Failure::Kind::permission || f.kind == Failure::Kind::other)
            kept.push_back(f);
    // With nothing to keep, the old list has to go too, or its entries would be offered again. The
    // error code is ignored because a file that does not exist is fine here.
    if (kept.empty()) {
        std::error_code ec;
        std::filesystem::remove(rememberedFile(), ec);
        return;
    }
    MiratStore::writeJSON(kept, rememberedFile());
}

std::vector<Failure> loadRemembered() {
    auto text = support::files::readFile(rememberedFile());
    if (!text) return {};
    std::vector<Failure> all;
    try {
        all = support::json::parse(*text).get<std::vector<Failure>>();
    } catch (const std::exception&) {
        return {};
    }
    std::vector<Failure> out;
    for (auto& f : all)
        if (existsAt(f.path)) out.push_back(std::move(f));
    return out;
}

bool canRetry(const Failure& failure) {
    // Other kinds give nothing to test beforehand, so only the attempt itself can tell.
    if (failure.kind != Failure::Kind::protected_) return true;
    const auto names = listing(failure.path);
    if (!names) return false;
    bool hasData = false;
    for (const auto& n : *names)
        if (n == "Data") hasData = true;
    // A container that lists but holds no "Data" has no inner folder that could still be closed.
    if (!hasData) return true;
    return listing(failure.path + "/Data").has_value();
}

Result removeLeftovers(const std::vector<Failure>& failures, bool permanent, const std::string& home, bool log,
                       const Remover& remover) {
    const Remover remove = remover ? remover : defaultRemover(permanent);
    Result result;
    std::int64_t total = 0;
    for (const auto& f : failures) {
        const std::string& p = f.path;
        // A path that went away in the meantime is neither a success nor an error and leaves no
        // trace in the result.
        if (!existsAt(p)) continue;
        if (!allowedBundle(p, home) && !isRemovableLeftover(p, home)) {
            result.errors.push_back(p + ": refused");
            result.failures.push_back({p, "refused (outside home or a link)", Failure::Kind::refused, f.app});
            continue;
        }
        // Measured before the removal, because afterwards nothing is left at the path.
        const auto kilobytes = folderKilobytes(p, 30);
        // The limit is checked before multiplying by 1024 so the product cannot overflow; an
        // unknown or larger size counts as 0.
        const std::int64_t size =
            kilobytes && *kilobytes <= std::numeric_limits<std::int64_t>::max() / 1024 ? *kilobytes * 1024 : 0;
        try {
            const bool gone = remove(p);
            // Every removed path goes into trashed, and those deleted for good into deleted as
            // well. The subtraction in the log text relies on this.
            result.trashed.push_back(p);
            if (gone) result.deleted.push_back(p);
            total += size;
        } catch (const std::exception& e) {
            result.errors.push_back(p + ": " + e.what());
            result.failures.push_back(removalFailure(e, p, f.app));
        }
    }
    result.bytes = total;

    if (log && !result.trashed.empty()) {
        std::set<std::string> apps;
        // The set sorts the names and drops repeats: failures of "B", "A" and "B" give "A, B". It
        // covers the whole list, including entries that were skipped or failed.
        for (const auto& f : failures) apps.insert(f.app);
        std::string name;
        for (const auto& a : apps) name += (name.empty() ? "" : ", ") + a;
        std::string detail = std::to_string(total / 1048576) + " MB · ";
        if (!result.deleted.empty())
            detail += std::to_string(result.deleted.size()) + " deleted, " +
                      std::to_string(result.trashed.size() - result.deleted.size()) + " to the Trash";
        else
            detail += std::to_string(result.trashed.size()) + " item(s) to the Trash";
        detail += " · retry";
        if (!result.errors.empty()) detail += " · " + std::to_string(result.errors.size()) + " error(s)";
        MiratStore::appendAction({support::Date::now(), "owner", "uninstall", 0, name, detail});
    }
    return result;
}

}  // namespace mirat::Uninstall
