/*
 * Builds the list of installed applications and answers questions about them from the file system,
 * each bundle's Info.plist, the process table and a metadata index. A listing takes one snapshot
 * of running bundles, walks the folders for candidates, turns each path into a record and drops
 * the excluded ones, then measures on request and sorts. A typed query is later matched against
 * such a list without touching the disk. The metadata index is the one piece of shared state, kept
 * behind a mutex, and a replacement affects only lookups that start after it is set.
 */
#include "MiratCore/Cleanup/Uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "MiratCore/Advice/FolderSize.hpp"
#include "MiratCore/Foundation/InfoPlist.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "Support/Json.hpp"
#include "Support/Paths.hpp"

namespace mirat::Uninstall {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

void to_json(nlohmann::json& j, const App& v) {
    j = nlohmann::json::object();
    j["name"] = v.name;
    j["path"] = v.path;
    putOptional(j, "bundleID", v.bundleID);
    putOptional(j, "version", v.version);
    putOptional(j, "bytes", v.bytes);
    putOptional(j, "lastUsed", v.lastUsed);
    j["running"] = v.running;
}

// Fills a local record first, so a throw halfway leaves `v` as it was.
void from_json(const nlohmann::json& j, App& v) {
    if (!j.is_object()) throw support::Error("expected an object");
    App a;
    required(j, "name", a.name);
    required(j, "path", a.path);
    optional(j, "bundleID", a.bundleID);
    optional(j, "version", a.version);
    optional(j, "bytes", a.bytes);
    optional(j, "lastUsed", a.lastUsed);
    required(j, "running", a.running);
    v = std::move(a);
}

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lastComponent(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // A path made only of slashes shrinks to a single "/" and is returned as such.
    if (end == 1 && path[0] == '/') return "/";
    // The search starts before the trailing slashes: "/Applications/Foo.app/" has `end` 21, finds
    // the slash at 13 and yields "Foo.app".
    std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start);
}

// Every ".app" goes, not only the extension: "X.apple.app" is "Xle".
std::string appName(const std::string& bundlePath) {
    std::string name = lastComponent(bundlePath);
    // Each search restarts at the front, so a ".app" formed by an erasure goes too: "X.a.apppp"
    // becomes "X.app", then "X".
    for (std::size_t at; (at = name.find(".app")) != std::string::npos;) name.erase(at, 4);
    return name;
}

// The query without the extension of its last component; a leading dot starts no extension.
std::string withoutExtension(std::string_view query) {
    std::size_t end = query.size();
    while (end > 1 && query[end - 1] == '/') --end;
    std::string_view trimmed = query.substr(0, end);
    std::size_t slash = trimmed.rfind('/');
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = trimmed.rfind('.');
    // The text stays whole when the last dot is in an earlier folder ("a.b/c"), leads the name
    // (".app") or ends it ("Foo."). "Foo.app" becomes "Foo".
    if (dot == std::string_view::npos || dot <= start || dot + 1 == trimmed.size()) return std::string(trimmed);
    return std::string(trimmed.substr(0, dot));
}

// Unequal byte lengths don't settle the answer, because case folding can change the length: "ß"
// and "SS" compare equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() == b.size() && a == b) return true;
    auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())));
    auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())));
    return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

// A directory (links followed) that is not itself a link.
bool isBundleFolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The first call followed links and can't tell a linked folder from a real one; this one looks
    // at the entry itself.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    return true;
}

// Entry names of a folder in the file system's order; unreadable counts as empty.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code no exception is thrown for a missing folder, and an error partway ends
    // the walk with the names read so far.
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    return names;
}

// A function-local static is built on first use, and its construction is thread-safe.
std::mutex& metadataMutex() {
    static std::mutex m;
    return m;
}
// Callers hold `metadataMutex()` while they read or replace the slot.
std::shared_ptr<platform::Metadata>& metadataSlot() {
    static std::shared_ptr<platform::Metadata> slot;
    return slot;
}

// Bundle paths of the current user's processes, each with its pid.
std::vector<std::pair<std::string, std::int32_t>> userBundles() {
    // One pair per process, so a bundle with several processes appears several times; the callers
    // either merge the paths in a set or want each pid.
    std::vector<std::pair<std::string, std::int32_t>> out;
    const auto uid = static_cast<std::uint32_t>(::getuid());
    for (const auto& [pid, reading] : ProcessTable::read(2.0)) {
        if (reading.uid != uid || reading.path.empty()) continue;
        if (auto bundle = ProcessTable::appBundlePath(reading.path)) out.emplace_back(*bundle, pid);
    }
    return out;
}

}  // namespace

std::vector<std::string> defaultFolders() { return {"/Applications", "~/Applications"}; }

std::string homePath() { return support::paths::homeFolder(); }

std::vector<App> apps(bool sizes, double timeLimit) { return apps(sizes, homePath(), defaultFolders(), timeLimit); }

std::vector<App> apps(bool sizes, const std::string& home, const std::vector<std::string>& folders, double timeLimit) {
    // Taken once before the walk and shared by all records; an application started after this
    // point is still listed as not running.
    const std::set<std::string> running = runningBundlePaths();
    std::vector<std::string> candidates;
    for (std::string folder : folders) {
        if (!folder.empty() && folder[0] == '~') folder = home + folder.substr(1);
        for (const auto& name : entries(folder)) {
            if (!name.empty() && name[0] == '.') continue;
            const std::string entry = folder + "/" + name;
            // Applies to plain folders as well, so a link to a folder of applications is not
            // entered.
            if (!isBundleFolder(entry)) continue;
            if (endsWith(name, ".app")) {
                candidates.push_back(entry);
                // A bundle is not searched further, so applications nested inside it get no record
                // of their own.
                continue;
            }
            // A plain folder such as Utilities: one level more, hidden names included.
            for (const auto& inner : entries(entry)) {
                const std::string innerPath = entry + "/" + inner;
                if (endsWith(inner, ".app") && isBundleFolder(innerPath)) candidates.push_back(innerPath);
            }
        }
    }
    std::vector<App> list;
    for (const auto& path : candidates)
        if (auto app = readApp(path, running)) list.push_back(std::move(*app));
    if (sizes) measure(list, timeLimit);
    // Without measured sizes all compare as 0 and the name alone decides, "Zed" before "apple".
    // Records equal in both keep the order of the walk.
    std::stable_sort(list.begin(), list.end(), [](const App& a, const App& b) {
        const std::int64_t sa = a.bytes.value_or(0), sb = b.bytes.value_or(0);
        if (sa != sb) return sa > sb;
        return a.name < b.name;
    });
    return list;
}

std::optional<App> readApp(const std::string& bundlePath, const std::set<std::string>& running) {
    App app;
    if (auto plist = InfoPlist::read(bundlePath + "/Contents/Info.plist")) {
        app.bundleID = plist->text("CFBundleIdentifier");
        app.version = plist->text("CFBundleShortVersionString");
    }
    // Checked before the last-used lookup, so an excluded bundle costs no query to the index.
    if (app.bundleID && excludedBundleIDs().count(*app.bundleID)) return std::nullopt;
    app.name = appName(bundlePath);
    app.path = bundlePath;
    app.lastUsed = lastUsedDate(bundlePath);
    // Compares plain strings: `bundlePath` has to be spelled just as in `running`, since neither
    // side is normalized here.
    app.running = running.count(bundlePath) > 0;
    return app;
}

void setMetadata(std::shared_ptr<platform::Metadata> index) {
    std::lock_guard lock(metadataMutex());
    metadataSlot() = std::move(index);
}

std::optional<support::Date> lastUsedDate(const std::string& path) {
    std::shared_ptr<platform::Metadata> index;
    {
        // Only the pointer is copied under the lock. The query runs outside it, and the copy keeps
        // the index alive if another thread replaces it meanwhile.
        std::lock_guard lock(metadataMutex());
        index = metadataSlot();
    }
    // The fallback is not stored in the slot, so an index installed later still takes effect.
    if (!index) index = platform::machineMetadata();
    return index->lastUsedDate(path);
}

std::set<std::string> runningBundlePaths() {
    std::set<std::string> out;
    for (auto& [bundle, pid] : userBundles()) out.insert(std::move(bundle));
    return out;
}

// Reads the process table anew on each call, so the pids reflect this moment and not the time of
// the listing.
std::vector<std::int32_t> runningPids(const std::string& bundlePath) {
    std::vector<std::int32_t> out;
    for (const auto& [bundle, pid] : userBundles())
        if (bundle == bundlePath) out.push_back(pid);
    return out;
}

void measure(std::vector<App>& apps, double timeLimit) {
    // One slot per application, so a result lands at its own index whichever thread finishes
    // first.
    std::vector<std::optional<std::int64_t>> slots(apps.size());
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    // No more workers than applications, and at least one when the core count is reported as 0.
    // Three bundles on eight cores give three workers: two threads and the caller.
    const std::size_t workers =
        std::min<std::size_t>(apps.size(), std::max(1u, std::thread::hardware_concurrency()));
    auto work = [&] {
        // `fetch_add` hands out each index once; a worker stops when its number is past the end.
        for (std::size_t i; (i = next.fetch_add(1)) < apps.size();) {
            auto kilobytes = folderKilobytes(apps[i].path, timeLimit);
            // A total too big for bytes is no reading either.
            if (!kilobytes || *kilobytes > std::numeric_limits<std::int64_t>::max() / 1024) continue;
            std::lock_guard hold(lock);
            // Can't overflow: the largest value let through is 9007199254740991 kilobytes, which
            // gives 9223372036854774784 bytes.
            slots[i] = *kilobytes * 1024;
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    if (workers > 0) work();
    for (auto& t : threads) t.join();
    // Written after all threads have joined. An earlier size is cleared when the new measurement
    // failed.
    for (std::size_t i = 0; i < apps.size(); ++i) apps[i].bytes = slots[i];
}

std::optional<App> find(std::string_view query, const std::vector<App>& apps) {
    std::size_t first = query.find_first_not_of(" \t");
    std::size_t last = query.find_last_not_of(" \t");
    // A query of only spaces and tabs becomes an empty view, which avoids arithmetic on `npos`.
    const std::string_view q = first == std::string_view::npos ? std::string_view{} : query.substr(first, last - first + 1);

    const App* match = nullptr;
    int count = 0;
    for (const auto& app : apps)
        if (app.path == q || (app.bundleID && equalsIgnoringCase(*app.bundleID, q))) {
            match = &app;
            ++count;
        }
    // Two copies with the same identifier count as two, so the identifier settles nothing and the
    // names are tried next.
    if (count == 1) return *match;

    // Both forms are compared because a dot may belong to the name: "Draw 2.5" is cut to "Draw 2".
    // If applications with both names are installed, two match and nothing is returned.
    const std::string bare = withoutExtension(q);
    match = nullptr;
    count = 0;
    for (const auto& app : apps)
        if (equalsIgnoringCase(app.name, q) || equalsIgnoringCase(app.name, bare)) {
            match = &app;
            ++count;
        }
    if (count == 1) return *match;
    return std::nullopt;
}

}  // namespace mirat::Uninstall
