/*
 * Finds caches, build folders, installers and simulator data that could be deleted to free disk
 * space, and describes each group as an Item with its size, kind of removal and reason to skip it;
 * nothing here removes a file. A scan reads the running process names once, gathers items from the
 * fixed table and the finders, then measures them, drops the small ones and sorts by size. Records
 * convert to and from JSON with strict checks. The free-space reader and the tool time limit are
 * settings shared by the whole process.
 */
#include "MiratCore/Cleanup/Cleanup.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>

#include <unicode/locid.h>
#include <unicode/regex.h>

#include "MiratCore/Advice/FolderSize.hpp"
#include "MiratCore/Cleanup/CleanupExtras.hpp"
#include "MiratCore/Processes/MiratConfig.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/Paths.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat::Cleanup {

using support::Date;
using Json = nlohmann::json;

// ---- records ----

std::string removalName(Removal r) {
    // With no default case the compiler can warn about a kind that has no name; the return after
    // the switch only serves a value outside the enum. The names are written to JSON, so changing
    // one makes older records unreadable.
    switch (r) {
        case Removal::contents: return "contents";
        case Removal::del: return "delete";
        case Removal::trash: return "trash";
        case Removal::command: return "command";
        case Removal::admin: return "admin";
    }
    return "contents";
}

std::optional<Removal> removalFromName(const std::string& name) {
    // Goes through removalName, so the two directions cannot disagree. A new kind must be added to
    // this list too, or its name could be written but not read back.
    for (auto r : {Removal::contents, Removal::del, Removal::trash, Removal::command, Removal::admin})
        if (removalName(r) == name) return r;
    return std::nullopt;
}

namespace {

template <class T>
void need(const Json& j, const char* key, T& into) {
    // An absent key is an error here, while maybe takes an absent key and a null alike as "no
    // value".
    auto it = j.find(key);
    if (it == j.end()) throw support::Error(std::string("missing key ") + key);
    into = support::json::strictGet<T>(*it);
}

template <class T>
void maybe(const Json& j, const char* key, std::optional<T>& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        into.reset();
        return;
    }
    into = support::json::strictGet<T>(*it);
}

std::vector<std::string> stringList(const Json& v) {
    if (!v.is_array()) throw support::Error("expected a list");
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) throw support::Error("expected a text");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Returns a reference into the given JSON, so the result must not outlive it.
const Json& field(const Json& j, const char* key) {
    if (!j.is_object()) throw support::Error("expected an object");
    auto it = j.find(key);
    if (it == j.end()) throw support::Error(std::string("missing key ") + key);
    return *it;
}

}  // namespace

void to_json(Json& j, const Item& v) {
    j = Json{{"id", v.id},       {"title", v.title}, {"titleRu", v.titleRu},
             {"paths", v.paths}, {"removal", removalName(v.removal)},
             {"after", v.after}, {"afterRu", v.afterRu}, {"recommended", v.recommended}};
    // Optional fields are written only when set. A reader can thus tell a size that was never
    // measured from a measured size of 0.
    if (v.bytes) j["bytes"] = *v.bytes;
    if (v.skipped) j["skipped"] = *v.skipped;
    if (v.skippedRu) j["skippedRu"] = *v.skippedRu;
    if (v.command) j["command"] = *v.command;
}

void from_json(const Json& j, Item& v) {
    if (!j.is_object()) throw support::Error("expected an object");
    // Filled aside and moved into place at the end, so an error halfway leaves the caller's item
    // unchanged.
    Item out;
    need(j, "id", out.id);
    need(j, "title", out.title);
    need(j, "titleRu", out.titleRu);
    out.paths = stringList(field(j, "paths"));
    std::string removal;
    need(j, "removal", removal);
    auto r = removalFromName(removal);
    if (!r) throw support::Error("unknown removal " + removal);
    out.removal = *r;
    need(j, "after", out.after);
    need(j, "afterRu", out.afterRu);
    need(j, "recommended", out.recommended);
    maybe(j, "bytes", out.bytes);
    maybe(j, "skipped", out.skipped);
    maybe(j, "skippedRu", out.skippedRu);
    maybe(j, "command", out.command);
    v = std::move(out);
}

void to_json(Json& j, const Result& v) {
    // The explicit empty object matters: with nothing skipped the key is written as {} and not
    // null, and from_json refuses anything but an object there.
    j = Json{{"cleaned", v.cleaned}, {"skipped", Json::object()}, {"freedBytes", v.freedBytes}, {"errors", v.errors}};
    for (const auto& [k, s] : v.skipped) j["skipped"][k] = s;
}

void from_json(const Json& j, Result& v) {
    Result out;
    out.cleaned = stringList(field(j, "cleaned"));
    const Json& skipped = field(j, "skipped");
    if (!skipped.is_object()) throw support::Error("expected an object");
    for (const auto& [k, s] : skipped.items()) {
        if (!s.is_string()) throw support::Error("expected a text");
        out.skipped[k] = s.get<std::string>();
    }
    need(j, "freedBytes", out.freedBytes);
    out.errors = stringList(field(j, "errors"));
    v = std::move(out);
}

// ---- tables ----

const std::set<std::string>& buildToolNames() {
    // makeItem compares these whole and case-sensitively with the names of running processes, so
    // an entry must be spelled exactly as the process table reports it.
    static const std::set<std::string> names{"xcodebuild", "XCBBuildService", "SWBBuildService", "swift-build",
                                             "swift-frontend"};
    return names;
}

const std::set<std::string>& simulatorNames() {
    static const std::set<std::string> names{"Simulator", "launchd_sim", "simctl"};
    return names;
}

// Built once, on first use. Folders are kept unexpanded, with ~ or $XDG_CACHE_HOME in front, and
// scan expands them at each run. Each row gets Removal::contents; the other kinds used here are
// set on the targets that scan builds itself.
const std::vector<Target>& targets() {
    static const std::vector<Target> table = [] {
        // A folder after the first is where the tool keeps the same data on Linux.
        auto row = [](std::string id, std::string title, std::string titleRu, std::vector<std::string> folders,
                      bool recommended, std::set<std::string> busy, std::string after, std::string afterRu) {
            return Target{std::move(id),    std::move(title), std::move(titleRu), std::move(folders),
                          Removal::contents, std::move(after), std::move(afterRu), recommended, std::move(busy)};
        };
        const std::string packages = "packages are downloaded again on install";
        const std::string packagesRu = "пакеты скачаются при установке";
        return std::vector<Target>{
            row("xcode-derived-data", "Xcode DerivedData", "Xcode DerivedData",
                {"~/Library/Developer/Xcode/DerivedData"}, true, buildToolNames(), "rebuilt by the next build (first build is slower)",
                "пересоберётся при следующей сборке (первая будет дольше)"),
            row("simulator-caches", "Simulator caches", "Кэши симуляторов",
                {"~/Library/Developer/CoreSimulator/Caches"}, true, simulatorNames(), "regenerated", "создаются заново"),
            row("swiftpm-cache", "Swift package cache", "Кэш пакетов Swift", {"~/Library/Caches/org.swift.swiftpm"},
                true, buildToolNames(), "packages are downloaded again on the next resolve", "пакеты скачаются заново"),
            row("cocoapods-cache", "CocoaPods cache", "Кэш CocoaPods", {"~/Library/Caches/CocoaPods"}, true, {"pod"},
                "pods are downloaded again", "поды скачаются заново"),
            row("homebrew-cache", "Homebrew downloads", "Загрузки Homebrew",
                {"~/Library/Caches/Homebrew", "$XDG_CACHE_HOME/Homebrew"}, true, {"brew"},
                "downloaded again only if a package is reinstalled", "скачаются, только если переустановить пакет"),
            row("npm-cache", "npm cache", "Кэш npm", {"~/.npm/_cacache"}, true, {"npm"}, packages, packagesRu),
            row("yarn-cache", "Yarn cache", "Кэш Yarn", {"~/Library/Caches/Yarn", "$XDG_CACHE_HOME/yarn"}, true,
                {"yarn"}, packages, packagesRu),
            row("pip-cache", "pip cache", "Кэш pip", {"~/Library/Caches/pip", "$XDG_CACHE_HOME/pip"}, true,
                {"pip", "pip3"}, packages, packagesRu),
            row("go-build-cache", "Go build cache", "Кэш сборки Go",
                {"~/Library/Caches/go-build", "$XDG_CACHE_HOME/go-build"}, true, {"go"}, "rebuilt by the next build",
                "пересоберётся"),
            row("gradle-cache", "Gradle caches", "Кэши Gradle", {"~/.gradle/caches"}, true, {"java", "gradle"},
                "dependencies are downloaded again", "зависимости скачаются заново"),
            row("huggingface-models", "Downloaded AI models (Hugging Face)", "Скачанные модели AI (Hugging Face)",
                {"~/.cache/huggingface"}, false, {"python", "python3", "Python"},
                "downloaded again on next use (can be many GB)",
                "скачаются заново при использовании (могут быть десятки ГБ)"),
        };
    }();
    return table;
}

std::vector<std::string> targetIDs() {
    std::vector<std::string> ids;
    for (const auto& t : targets()) ids.push_back(t.id);
    return ids;
}

const std::vector<std::string>& scannedIDs() {
    static const std::vector<std::string> ids = [] {
        // The first three ids belong to targets built inside scan and not to the table, so they
        // must stay equal to the ids written there.
        std::vector<std::string> out{"unavailable-simulators", "installers", "project-build-folders"};
        for (const auto& id : extraIDs()) out.push_back(id);
        return out;
    }();
    return ids;
}

const std::vector<std::string>& userFolders() {
    static const std::vector<std::string> folders{"~/Desktop", "~/Documents", "~/Downloads"};
    return folders;
}

const std::vector<std::string>& defaultProjectRoots() {
    static const std::vector<std::string> roots{"~/Developer",      "~/Projects",         "~/Code",
                                                "~/code",           "~/src",              "~/GitHub",
                                                "~/Documents/XCode", "~/Documents/GitHub", "~/Documents/Projects"};
    return roots;
}

const std::vector<std::string>& installerExtensions() {
    // Lower case and without the dot, because installers lowers a file's extension before it looks
    // here.
    static const std::vector<std::string> ext{"dmg", "pkg", "mpkg", "xip", "iso"};
    return ext;
}

// ---- small file helpers ----

namespace detail {

// No value means the folder could not be opened, which differs from an empty list. Hidden names
// are included, and the order is whatever the file system gives, so callers that need a stable
// result sort it themselves.
std::optional<std::vector<std::string>> listFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    // Follows links, unlike isLink and modificationDate: a link to a folder counts as a folder
    // here. A walk that must not leave its tree has to ask isLink as well.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<Date> modificationDate(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Date{static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

// Keeps the case of the extension. "Tool.DMG" gives "DMG", "a.tar.gz" gives "gz", and ".dmg",
// "name." and "name" give an empty text.
std::string pathExtension(const std::string& name) {
    std::string last = name;
    while (last.size() > 1 && last.back() == '/') last.pop_back();
    if (auto slash = last.rfind('/'); slash != std::string::npos) last = last.substr(slash + 1);
    auto dot = last.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
    return last.substr(dot + 1);
}

std::string lowercase(std::string text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace detail

using detail::isFolder;
using detail::listFolder;

// ---- path checks ----

std::string expandHome(const std::string& path) {
    if (!path.empty() && path[0] == '~') return support::paths::homeFolder() + path.substr(1);
    return path;
}

namespace {

std::size_t characterCount(const std::string& text) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others are counted: "кэш"
    // is 6 bytes but 3 characters.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// Decides whether a folder may be offered for cleaning. It must lie below the home folder, have at
// least two characters after the slash that follows home, and be its own path once links are
// resolved.
bool isSafe(const std::string& path) {
    std::string home = support::paths::homeFolder();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    const std::string p = support::paths::standardize(path);
    // The slash in the comparison keeps out siblings that share a prefix: with home /home/me,
    // /home/me2/x is refused, and so is the home folder itself.
    if (p.compare(0, home.size() + 1, home + "/") != 0) return false;
    // With home /home/me (8 characters), /home/me/x has 10 and is refused, while /home/me/ab has
    // 11 and passes.
    if (characterCount(p) <= characterCount(home) + 2) return false;
    auto resolved = support::paths::resolvingLinks(p);
    // A link anywhere along the path makes the resolved path differ, so a cache folder that points
    // elsewhere is refused. A path that cannot be resolved is refused too.
    return resolved && *resolved == p;
}

bool isInUserFolder(const std::string& path) {
    for (const auto& f : userFolders()) {
        // A plain text comparison, so the caller must pass a path that is already expanded; one
        // that still starts with ~ would match nothing. The folder itself counts as inside.
        std::string folder = expandHome(f);
        if (path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0) return true;
    }
    return false;
}

// ---- processes and the volume ----

std::set<std::string> runningNames() {
    std::set<std::string> names;
    // A pid that gives no reading, for instance because the process ended after the list was
    // taken, is left out.
    for (auto pid : ProcessTable::allPids())
        if (auto reading = ProcessTable::readPid(pid)) names.insert(reading->name);
    return names;
}

// Paths come from the argument and not from target.folders, so the finders can pass what they
// found with a target that lists no folders. The size stays unset for measure to fill. A busy tool
// does not drop the item, it only gives it a reason to be skipped.
Item makeItem(const Target& target, const std::vector<std::string>& paths, const std::set<std::string>& running) {
    Item item;
    item.id = target.id;
    item.title = target.title;
    item.titleRu = target.titleRu;
    item.paths = paths;
    item.removal = target.removal;
    item.after = target.after;
    item.afterRu = target.afterRu;
    item.recommended = target.recommended;
    // Both sets are ordered, so the first common name is the smallest.
    for (const auto& name : target.busy) {
        if (running.count(name)) {
            item.skipped = name + " is running";
            item.skippedRu = "сейчас работает " + name;
            break;
        }
    }
    return item;
}

namespace {

// A static inside a function is created on first use, so the reader can be set even while other
// static objects are still being built. Access to volumeReader must hold this mutex.
std::mutex& readerMutex() {
    static std::mutex m;
    return m;
}

std::function<std::optional<std::int64_t>()>& volumeReader() {
    static std::function<std::optional<std::int64_t>()> reader;
    return reader;
}

std::optional<std::int64_t> statvfsReading() {
    struct statvfs vfs {};
    if (::statvfs(support::paths::homeFolder().c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts the blocks an ordinary user may fill, without those reserved for root. The
    // product is formed in 128 bits, so a huge volume is held at INT64_MAX and does not wrap to a
    // negative size.
    unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    if (bytes > static_cast<unsigned __int128>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(bytes);
}

}  // namespace

std::optional<std::int64_t> availableBytesReading() {
    std::function<std::optional<std::int64_t>()> reader;
    {
        // The reader is copied under the lock and called after it is released. A slow reader then
        // blocks nobody, and one that sets a new reader does not deadlock.
        std::lock_guard lock(readerMutex());
        reader = volumeReader();
    }
    return reader ? reader() : statvfsReading();
}

// A failed reading looks like a full volume here; callers that must tell them apart use
// availableBytesReading.
std::int64_t availableBytes() { return availableBytesReading().value_or(0); }

// An empty function brings back the statvfs reading.
void setAvailableBytesReader(std::function<std::optional<std::int64_t>()> reader) {
    std::lock_guard lock(readerMutex());
    volumeReader() = std::move(reader);
}

// ---- the tool runner ----

namespace {
constexpr double kToolLimit = 120.0;
std::atomic<double> toolLimit{kToolLimit};
}  // namespace

double toolTimeLimit() { return toolLimit.load(); }
// Zero, a negative number and NaN all fail the comparison and restore the default of 120 seconds,
// so the limit cannot be switched off this way.
void setToolTimeLimit(double seconds) { toolLimit.store(seconds > 0 ? seconds : kToolLimit); }

// The result is the error text, and no value means success, so a caller's if (run(...)) is the
// failure branch. The output is handed over once the tool has ended by itself, even with a failing
// status, but is left untouched when it did not start or timed out.
std::optional<std::string> run(const std::string& path, const std::vector<std::string>& args, std::string* output,
                               const std::map<std::string, std::string>& environment) {
    support::spawn::Options options;
    options.environment = environment;
    options.gracefulStop = true;
    options.waitForOutputEnd = true;
    auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(toolTimeLimit() * 1000.0));
    support::spawn::Result r;
    try {
        r = support::spawn::run(path, args, limit, options);
    } catch (const std::exception&) {
        return path + " did not start";
    }
    if (!r.started) return path + " did not start";
    std::string command = path;
    for (const auto& a : args) command += " " + a;
    if (r.timedOut) return command + " timed out";
    if (output) *output = std::move(r.stdoutText);
    // A tool ended by a signal reports the signal as its status, as on the platform.
    if (r.exitCode != 0) return command + " failed (" + std::to_string(r.exitCode >= 0 ? r.exitCode : r.signal) + ")";
    return std::nullopt;
}

// ---- sizing ----

void measure(std::vector<Item>& items, double timeLimit) {
    for (auto& item : items) {
        // An item with more than fifty paths is summed here, one path after another, instead of
        // flooding the worker queue below. Paths that cannot be read add 0, so such an item always
        // ends with a size and is passed over by the second stage.
        if (item.bytes || item.paths.size() <= 50) continue;
        std::int64_t total = 0;
        for (const auto& p : item.paths) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (auto kb = folderKilobytes(p, 20.0)) total += *kb * 1024;
            } else {
                // st_blocks counts units of 512 bytes whatever the file system's own block size,
                // so this is the space taken on disk and not the file length: 8 blocks are 4096
                // bytes.
                total += static_cast<std::int64_t>(st.st_blocks) * 512;
            }
        }
        item.bytes = total;
    }

    // One entry per path, holding the index of its item, so the folders of one item can be sized
    // by different threads.
    std::vector<std::pair<std::size_t, std::string>> pairs;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].bytes)
            for (const auto& p : items[i].paths) pairs.emplace_back(i, p);
    if (pairs.empty()) return;

    // One slot per path keeps a failed or timed-out sizing apart from 0. Threads fill only the
    // slots, and the items are changed after they have ended.
    std::vector<std::optional<std::int64_t>> slots(pairs.size());
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    // hardware_concurrency may return 0 when the number is unknown, so at least one worker is
    // started, and never more than there are paths.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, pairs.size()));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            // The atomic increment gives each index to exactly one thread. The slow sizing runs
            // outside the lock, which is held only while the slot is stored.
            for (std::size_t k = next++; k < pairs.size(); k = next++) {
                auto kb = folderKilobytes(pairs[k].second, timeLimit);
                std::lock_guard guard(lock);
                if (kb) slots[k] = *kb * 1024;
            }
        });
    }
    // The threads use this function's locals by reference, so all must have ended before the slots
    // are read or the function returns. Slots of 100 KB and no value then give 102400 bytes, while
    // an item with no filled slot keeps an unset size.
    for (auto& t : pool) t.join();
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (slots[k]) items[pairs[k].first].bytes = items[pairs[k].first].bytes.value_or(0) + *slots[k];
}

void sortBySize(std::vector<Item>& items) {
    // The stable sort keeps items of equal size in the order the scan added them. An unknown size
    // sorts as 0, so it lands at the end.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.bytes.value_or(0) > b.bytes.value_or(0); });
}

// ---- finders of the scan ----

std::vector<std::string> installers(Date now) {
    std::vector<std::string> found;
    for (const char* f : {"~/Downloads", "~/Desktop"}) {
        std::string folder = expandHome(f);
        // Since isSafe refuses links, a Downloads folder that is a link to another place is not
        // searched.
        if (!isFolder(folder) || !isSafe(folder)) continue;
        auto names = listFolder(folder);
        if (!names) continue;
        for (const auto& name : *names) {
            std::string ext = detail::lowercase(detail::pathExtension(name));
            if (std::find(installerExtensions().begin(), installerExtensions().end(), ext) ==
                installerExtensions().end())
                continue;
            std::string path = folder + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
            auto modified = detail::modificationDate(path);
            // Only files unchanged for a full day (86400 seconds) are listed, which leaves out a
            // fresh or running download. A date in the future gives a negative age and is passed
            // over as well.
            if (!modified || now - *modified < 86400.0) continue;
            found.push_back(path);
        }
    }
    // Folder listings come in no fixed order; sorting makes two scans of the same files agree.
    std::sort(found.begin(), found.end());
    return found;
}

Date newestChange(const std::string& path) {
    // Looks at the folder's own date and at those of its direct entries, not deeper. A path
    // without a readable date starts from the distant past, so any dated entry replaces it.
    Date newest = detail::modificationDate(path).value_or(Date::distantPast());
    for (const auto& name : listFolder(path).value_or(std::vector<std::string>{})) {
        auto d = detail::modificationDate(path + "/" + name);
        if (d && *d > newest) newest = *d;
    }
    return newest;
}

void findBuildFolders(const std::string& folder, int depth, Date now, std::vector<std::string>& found) {
    // The root has depth 0, so folders down to five levels below it are examined. Results are
    // appended to found, which the recursive calls share.
    if (depth > 5) return;
    auto names = listFolder(folder);
    if (!names) return;
    std::set<std::string> present(names->begin(), names->end());
    static const std::pair<const char*, const char*> kinds[] = {{"node_modules", "package.json"},
                                                               {".build", "Package.swift"}};
    for (const auto& [build, marker] : kinds) {
        // A build folder counts only next to the file it can be restored from; a node_modules
        // without package.json beside it is left alone.
        if (!present.count(build) || !present.count(marker)) continue;
        std::string candidate = folder + "/" + build;
        if (!isFolder(candidate) || !isSafe(candidate)) continue;
        // Both the project and its build folder must have been idle for 604800 seconds, which is 7
        // days. An edit beside package.json two days ago keeps node_modules off the list.
        Date newest = std::max(newestChange(folder), newestChange(candidate));
        if (now - newest >= 604800.0) found.push_back(candidate);
    }
    auto endsWith = [](const std::string& s, const std::string& suffix) {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (const auto& name : *names) {
        // Hidden folders and node_modules are not entered, so the many packages inside an
        // installed one do not show up as projects. The walk does go on below a project that
        // matched, which finds packages nested in a repository.
        if (name[0] == '.' || name == "node_modules" || name == "Pods") continue;
        std::string path = folder + "/" + name;
        // isFolder follows links, so the link check is what stops the walk from leaving the root
        // or going round in a loop.
        if (!isFolder(path) || detail::isLink(path)) continue;
        if (endsWith(name, ".app") || endsWith(name, ".xcodeproj") || endsWith(name, ".xcworkspace")) continue;
        findBuildFolders(path, depth + 1, now, found);
    }
}

std::vector<std::string> projectBuildFolders(const std::vector<std::string>& roots, Date now) {
    std::vector<std::string> expanded;
    for (const auto& r : roots) {
        std::string e = expandHome(r);
        // Roots are compared after expansion, so "~/src" and its full path are searched once.
        if (std::find(expanded.begin(), expanded.end(), e) == expanded.end()) expanded.push_back(e);
    }
    std::vector<std::string> found;
    for (const auto& root : expanded)
        if (isFolder(root) && isSafe(root)) findBuildFolders(root, 0, now, found);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> parseUnavailableDevices(const std::string& output) {
    // The last argument turns exceptions off, so output that is not JSON comes back as a discarded
    // value and gives an empty list.
    Json j = Json::parse(output, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    auto devices = j.find("devices");
    if (devices == j.end() || !devices->is_object()) return {};
    // The whole shape is checked before any path is taken, so one malformed runtime gives an empty
    // list and not half of one.
    for (const auto& [runtime, list] : devices->items()) {
        if (!list.is_array()) return {};
        for (const auto& d : list)
            if (!d.is_object()) return {};
    }
    std::vector<std::string> folders;
    for (const auto& [runtime, list] : devices->items()) {
        for (const auto& d : list) {
            auto dp = d.find("dataPath");
            if (dp == d.end() || !dp->is_string()) continue;
            std::string path = dp->get<std::string>();
            auto slash = path.rfind('/');
            // Dropping the last component of a bare name leaves nothing usable.
            if (slash == std::string::npos) continue;
            // Keeps the folder that contains the data folder: ".../Devices/ABC/data" becomes
            // ".../Devices/ABC". For "/data" this leaves "/", which the caller then drops through
            // isSafe.
            folders.push_back(slash == 0 ? "/" : path.substr(0, slash));
        }
    }
    return folders;
}

std::vector<std::string> unavailableSimulatorFolders() {
    const std::string xcrun = support::tools::path("xcrun");
    if (!support::files::exists(xcrun)) return {};
    if (!isFolder(expandHome("~/Library/Developer/CoreSimulator/Devices"))) return {};
    std::string output;
    // A returned text means the tool failed. That ends in no folders, the same as having no
    // simulators, so the rest of the scan goes on.
    if (run(xcrun, {"simctl", "list", "devices", "unavailable", "-j"}, &output)) return {};
    std::vector<std::string> out;
    for (auto& folder : parseUnavailableDevices(output))
        if (isFolder(folder) && isSafe(folder)) out.push_back(std::move(folder));
    return out;
}

// ---- the scan ----

std::vector<Item> scan(const std::optional<std::vector<std::string>>& projectRoots, bool userFolders,
                       double timeLimit) {
    // Taken once, so every item is judged against the same set of running programs.
    const auto running = runningNames();
    std::vector<Item> items;

    for (const auto& target : targets()) {
        std::vector<std::string> taken;
        for (const auto& f : target.folders) {
            // The base folder variable is expanded first and ~ second, so a result that itself
            // starts with ~ is still resolved.
            std::string folder = expandHome(support::paths::expandBaseFolder(f));
            if (!isFolder(folder) || !isSafe(folder)) continue;
            auto names = listFolder(folder);
            // Missing, refused and empty folders are not offered. A target with two usable folders
            // still gives one item with both paths.
            if (names && !names->empty()) taken.push_back(folder);
        }
        if (!taken.empty()) items.push_back(makeItem(target, taken, running));
    }

    if (auto folders = unavailableSimulatorFolders(); !folders.empty()) {
        Target t{"unavailable-simulators",
                 "Simulators of removed iOS versions",
                 "Симуляторы удалённых версий iOS",
                 {},
                 Removal::command,
                 "nothing: these runtimes are no longer installed",
                 "ничего: этих версий iOS уже нет",
                 true,
                 simulatorNames()};
        items.push_back(makeItem(t, folders, running));
    }

    if (userFolders) {
        if (auto files = installers(Date::now()); !files.empty()) {
            Target t{"installers",
                     "Old installers (DMG, PKG, XIP) in Downloads and Desktop",
                     "Старые установщики (DMG, PKG, XIP) в Загрузках и на Рабочем столе",
                     {},
                     Removal::trash,
                     "moved to the Trash; download again if needed",
                     "уйдут в Корзину; при необходимости скачать заново",
                     true,
                     {}};
            items.push_back(makeItem(t, files, running));
        }
    }

    std::vector<std::string> roots;
    // With user folders off, roots inside Desktop, Documents or Downloads are dropped before
    // anything is read there. From the defaults that removes ~/Documents/XCode and its two
    // neighbours and keeps ~/Developer.
    for (const auto& r : projectRoots.value_or(defaultProjectRoots()))
        if (userFolders || !isInUserFolder(expandHome(r))) roots.push_back(r);
    if (auto folders = projectBuildFolders(roots, Date::now()); !folders.empty()) {
        std::set<std::string> busy = buildToolNames();
        // These package managers work in node_modules, so a running one marks the item as skipped
        // just as a running build tool does.
        busy.insert({"npm", "pnpm", "yarn", "bun"});
        Target t{"project-build-folders",
                 "Build folders of projects idle for 7+ days (node_modules, .build)",
                 "Папки сборки проектов без изменений 7+ дней (node_modules, .build)",
                 {},
                 Removal::del,
                 "restored by npm install / swift build",
                 "восстановятся через npm install / swift build",
                 true,
                 busy};
        items.push_back(makeItem(t, folders, running));
    }

    for (auto& item : extraItems(running, userProcessPaths(), userFolders, Date::now())) items.push_back(std::move(item));

    // Measuring must come before the floor and the sort, which both read the sizes.
    measure(items, timeLimit);
    // 20 MiB, or 20971520 bytes. Only a known size below it removes an item; one that could not be
    // measured stays in the list.
    constexpr std::int64_t kFloor = 20 * 1024 * 1024;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [](const Item& i) { return i.bytes && *i.bytes < kFloor; }),
                items.end());
    sortBySize(items);
    return items;
}

std::vector<Item> scan(const MiratConfig& config, bool userFolders, double timeLimit) {
    return scan(config.projectRoots, userFolders, timeLimit);
}

// ---- versions ----

std::optional<std::vector<std::int64_t>> versionNumbers(const std::string& text) {
    // The pattern is compiled once and shared, while each call makes its own matcher. It takes the
    // first run of two to four numbers joined by dots that does not follow a digit or comma: "git
    // version 2.39.3" gives {2, 39, 3}, while "14" and "1,234.5" give no value.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> p(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("(?<![\\d,])\\d+(\\.\\d+){1,3}"), 0, status));
        return U_SUCCESS(status) ? std::move(p) : nullptr;
    }();
    if (!pattern) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this text without copying it, so the string must live as long as the
    // matcher.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(u, status));
    if (U_FAILURE(status) || !m->find()) return std::nullopt;
    std::string matched;
    m->group(status).toUTF8String(matched);
    if (U_FAILURE(status)) return std::nullopt;
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start <= matched.size()) {
        auto dot = matched.find('.', start);
        std::string piece = matched.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // \d also matches digits of other scripts; only ASCII pieces read as numbers.
        bool ascii = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ascii) {
            // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE
            // would otherwise count against this piece.
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(piece.c_str(), &end, 10);
            if (errno != ERANGE) numbers.push_back(v);
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return numbers;
}

bool versionIsNewer(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    // Compares as numbers and not as text, so {1, 10} is newer than {1, 9}. When the shared part
    // is equal the longer version wins: {1, 2, 1} is newer than {1, 2}, and two equal versions
    // give false.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return a[i] > b[i];
    return a.size() > b.size();
}

}  // namespace mirat::Cleanup
