/*
 * Works out which entries in the user's Library folder belong to one application, so that they can
 * be offered for removal with it. Candidates come from three searches: names built on the bundle
 * identifier, group containers listed in the code signature, and folders named after the
 * application. Each search leaves out what another application in the given list claims. The finds
 * meet in one map keyed by path, pass a last path check and are measured only then. The signature
 * reader is shared state behind a mutex and must be set beforehand, or no group containers are
 * found.
 */
#include "MiratCore/Cleanup/UninstallLeftovers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "MiratCore/Advice/FolderSize.hpp"
#include "MiratCore/Foundation/InfoPlist.hpp"
#include "Support/Json.hpp"
#include "Support/Paths.hpp"

namespace mirat::Uninstall {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

void to_json(nlohmann::json& j, const Leftover& v) {
    j = nlohmann::json::object();
    j["path"] = v.path;
    j["folder"] = v.folder;
    putOptional(j, "bytes", v.bytes);
    j["byName"] = v.byName;
}

// As `v` is assigned last, a failed read doesn't leave it half filled.
void from_json(const nlohmann::json& j, Leftover& v) {
    if (!j.is_object()) throw support::Error("expected an object");
    Leftover l;
    required(j, "path", l.path);
    required(j, "folder", l.folder);
    optional(j, "bytes", l.bytes);
    required(j, "byName", l.byName);
    v = std::move(l);
}

// Only direct children of these folders are looked at, which is why "Preferences/ByHost" stands
// beside "Preferences".
const std::vector<std::string>& libraryFolders() {
    static const std::vector<std::string> folders{
        "Application Support", "Caches",  "Preferences", "Preferences/ByHost", "Saved Application State", "HTTPStorages",
        "WebKit",              "Cookies", "Logs",        "LaunchAgents",       "Containers",              "Application Scripts"};
    return folders;
}

// A name is weaker evidence than an identifier, so it is looked up in fewer places, and only as
// the entry's whole name.
const std::vector<std::string>& nameFolders() {
    static const std::vector<std::string> folders{"Application Support", "Caches", "Logs"};
    return folders;
}

// Endings that hide the identifier in a file name; `leftovers` tries them in this order, each
// once.
const std::vector<std::string>& nameSuffixes() {
    static const std::vector<std::string> suffixes{".plist", ".savedState", ".binarycookies"};
    return suffixes;
}

namespace {

const std::string kGroupContainers = "Group Containers";

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `base` is the identifier itself or one of its dotted children.
bool matchesIdentifier(std::string_view base, std::string_view id) {
    // The dot check keeps neighbours apart: for "com.acme.draw", "com.acme.draw.helper" matches
    // and "com.acme.drawing" doesn't. Case counts.
    if (base.size() == id.size()) return base == id;
    return base.size() > id.size() && base.compare(0, id.size(), id) == 0 && base[id.size()] == '.';
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    return names;
}

// Something is there, a dangling link included (the path check drops links later).
bool existsAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

icu::UnicodeString unicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

// `toLower()` follows the default locale, so results are meant for comparing with each other; both
// sides of a comparison must come through here.
std::string lowercased(std::string_view s) {
    std::string out;
    unicode(s).toLower().toUTF8String(out);
    return out;
}

// Characters as people count them: "é" written with a combining accent is one.
std::int32_t characterCount(std::string_view s) {
    const auto u = unicode(s);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the count falls back to code points, where a letter with a
    // combining accent counts as two.
    if (U_FAILURE(status) || !it) return u.countChar32();
    it->setText(u);
    std::int32_t count = 0;
    // Counts the boundaries after the first one: an empty text has none and gives 0.
    for (it->first(); it->next() != icu::BreakIterator::DONE;) ++count;
    return count;
}

std::mutex& signatureMutex() {
    static std::mutex m;
    return m;
}
// Guarded by `signatureMutex()`; null until a reader is set.
std::shared_ptr<const platform::CodeSignature>& signatureSlot() {
    static std::shared_ptr<const platform::CodeSignature> slot;
    return slot;
}

void measureLeftovers(std::vector<Leftover>& list, double timeLimit) {
    std::vector<std::size_t> measured;
    // Entries in the two container folders are left out and keep an absent size.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].folder != "Containers" && list[i].folder != kGroupContainers) measured.push_back(i);
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    const std::size_t workers =
        std::min<std::size_t>(measured.size(), std::max(1u, std::thread::hardware_concurrency()));
    // Each index is handed out once, and the list doesn't grow or shrink while threads run, so the
    // references into it stay valid.
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < measured.size();) {
            auto kilobytes = folderKilobytes(list[measured[k]].path, timeLimit);
            if (!kilobytes || *kilobytes > std::numeric_limits<std::int64_t>::max() / 1024) continue;
            std::lock_guard hold(lock);
            list[measured[k]].bytes = *kilobytes * 1024;
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    if (workers > 0) work();
    for (auto& t : threads) t.join();
}

}  // namespace

// Names that pass are appended to a folder path; one with a slash, or "..", would lead to a place
// other than a direct child.
bool isSingleComponent(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

void setCodeSignature(std::shared_ptr<const platform::CodeSignature> reader) {
    std::lock_guard lock(signatureMutex());
    signatureSlot() = std::move(reader);
}

std::vector<std::string> appGroups(const std::string& bundlePath) {
    std::shared_ptr<const platform::CodeSignature> reader;
    {
        std::lock_guard lock(signatureMutex());
        // Copies the pointer so that the signature is read without holding the lock, even if the
        // reader is replaced meanwhile.
        reader = signatureSlot();
    }
    if (!reader) return {};
    return reader->applicationGroups(bundlePath);
}

// May differ from the bundle's folder name, so `leftovers` tries it as a second candidate.
std::optional<std::string> bundleName(const std::string& bundlePath) {
    auto plist = InfoPlist::read(bundlePath + "/Contents/Info.plist");
    if (!plist) return std::nullopt;
    return plist->text("CFBundleName");
}

bool isRemovableLeftover(const std::string& path, const std::string& home) {
    const std::string standard = support::paths::standardize(path);
    const std::string prefix = home + "/Library/";
    // The path must be longer than the prefix, so the Library folder itself fails, and the closing
    // slash shuts out a sibling such as "LibraryOld".
    if (standard.size() <= prefix.size() || standard.compare(0, prefix.size(), prefix) != 0) return false;
    const auto resolved = support::paths::resolvingLinks(standard);
    // A link anywhere in the path makes the two differ, as does one in `home` itself; a path that
    // can't be resolved is refused too.
    return resolved && *resolved == standard;
}

std::vector<Leftover> leftovers(const App& app, const std::vector<App>& all, bool sizes, const std::string& home,
                                double timeLimit) {
    const std::string library = home + "/Library";
    std::map<std::string, Leftover> found;  // ordered by path in plain byte order

    std::set<std::string> otherIDs;
    for (const auto& other : all)
        if (other.bundleID && !other.bundleID->empty()) otherIDs.insert(*other.bundleID);
    // `all` may hold the application itself or a second copy with its identifier; neither may
    // claim its entries.
    if (app.bundleID) otherIDs.erase(*app.bundleID);

    // An empty identifier would match every name that starts with a dot, so it is treated like a
    // missing one. The group containers are skipped as well in that case.
    if (app.bundleID && !app.bundleID->empty()) {
        const std::string& id = *app.bundleID;
        for (const auto& folder : libraryFolders()) {
            const std::string dir = library + "/" + folder;
            for (const auto& name : entries(dir)) {
                std::string base = name;
                // Reduces "com.acme.draw.plist" to "com.acme.draw". The full `name` is kept for
                // the path.
                for (const auto& suffix : nameSuffixes())
                    if (endsWith(base, suffix)) base.erase(base.size() - suffix.size());
                if (!matchesIdentifier(base, id)) continue;
                // Only a longer identifier is more specific, so only it takes the entry away.
                const bool claimed = std::any_of(otherIDs.begin(), otherIDs.end(), [&](const std::string& o) {
                    return o.size() > id.size() && matchesIdentifier(base, o);
                });
                if (claimed) continue;
                const std::string path = dir + "/" + name;
                found[path] = Leftover{path, folder, std::nullopt, false};
            }
        }

        std::set<std::string> otherGroups;
        for (const auto& other : all)
            if (other.path != app.path)
                for (auto& g : appGroups(other.path)) otherGroups.insert(std::move(g));
        const auto groupList = appGroups(app.path);
        for (const auto& group : std::set<std::string>(groupList.begin(), groupList.end())) {
            if (otherGroups.count(group) || !isSingleComponent(group)) continue;
            const std::string path = library + "/" + kGroupContainers + "/" + group;
            // The group name comes from the signature and not from a folder listing, so its folder
            // may not exist.
            if (existsAt(path)) found[path] = Leftover{path, kGroupContainers, std::nullopt, false};
        }
    }

    std::set<std::string> otherNames;
    for (const auto& other : all)
        if (other.path != app.path) otherNames.insert(lowercased(other.name));
    // The flag becomes `byName`: it is true only for a find that rests on the name in Info.plist,
    // not on the bundle's folder name.
    const std::pair<std::string, bool> candidates[] = {{app.name, false}, {bundleName(app.path).value_or(""), true}};
    for (const auto& [candidate, flag] : candidates) {
        // "Go" is too short and "Zed" is long enough. A missing bundle name arrives as "" and is
        // dropped here too.
        if (characterCount(candidate) < 3 || otherNames.count(lowercased(candidate))) continue;
        if (!isSingleComponent(candidate)) continue;
        for (const auto& folder : nameFolders()) {
            const std::string path = library + "/" + folder + "/" + candidate;
            // The first find wins: when both names are the same, the entry keeps the `false` flag
            // from the first round.
            if (found.count(path) || !existsAt(path)) continue;
            found[path] = Leftover{path, folder, std::nullopt, flag};
        }
    }

    // Keeps the map's path order. Filtering comes before measuring, so no time goes into entries
    // that are dropped.
    std::vector<Leftover> list;
    for (auto& [path, leftover] : found)
        if (isRemovableLeftover(path, home)) list.push_back(std::move(leftover));
    if (sizes) measureLeftovers(list, timeLimit);
    return list;
}

}  // namespace mirat::Uninstall
