/*
 * Supplies the plain parts a disk scan rests on: which home folders it may enter, which mounted
 * volume a path lies on, and how its results become JSON and come back. Progress keeps its values
 * behind its own lock, while the installed access probe sits in one process-wide slot behind
 * another, so both may be used from several threads. Volumes pass from the platform's raw values
 * through readVolume() into a sorted list, which volumeOf() then searches. Each to_json has a
 * from_json using the same keys, so a key changed on one side must be changed on the other.
 */
#include "MiratCore/Disk/DiskUsage.hpp"

#include <algorithm>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Paths.hpp"

namespace mirat::DiskUsage {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

bool Kind::isSpecific() const {
    // The match is on the exact text, so a label reworded where rows are made but not here would
    // start to count as specific.
    static const std::set<std::string> generic{
        "Your files",
        "App",
        "Apps",
        "Cache",
        "App data",
        "App data (sandboxed apps)",
        "Downloads",
        "Installer",
        "Settings and system data of your account",
        "Data of a command-line tool (hidden folder)",
        "Database or library of an app (DEVONthink, Lightroom, Final Cut…)",
        "Virtual machine disk",
    };
    return generic.count(what) == 0;
}

std::int64_t Volume::usedBytes() const {
    // Written so that extreme values cannot overflow.
    return freeBytes >= totalBytes ? 0 : totalBytes - freeBytes;
}

// With no full access, userFolders set and "/u/a" and "/u/b" allowed, the key is
// "-+user/u/a,/u/b": no comma stands before the first path.
std::string Access::key() const {
    std::string k = fullDiskAccess ? "fda" : "-";
    if (userFolders) k += "+user";
    bool first = true;
    for (const auto& path : allowed) {  // std::set orders by byte value: code-point order for UTF-8
        if (!first) k += ",";
        k += path;
        first = false;
    }
    return k;
}

// Each getter takes the lock by itself, so bytes() followed by files() may return values of two
// different updates.
std::int64_t Progress::bytes() const {
    std::lock_guard g(lock_);
    return bytes_;
}
std::int64_t Progress::files() const {
    std::lock_guard g(lock_);
    return files_;
}
std::string Progress::path() const {
    std::lock_guard g(lock_);
    return path_;
}
bool Progress::cancelled() const {
    std::lock_guard g(lock_);
    return cancelled_;
}
void Progress::cancel() {
    std::lock_guard g(lock_);
    cancelled_ = true;
}
// Leaves cancelled_ alone, so an update arriving after cancel() cannot undo it.
void Progress::update(std::int64_t bytes, std::int64_t files, const std::string& path) {
    std::lock_guard g(lock_);
    bytes_ = bytes;
    files_ = files;
    path_ = path;
}

// ---- protected folders ----

namespace {

// A function-local static is built on first use, so the probe can be set or asked even while other
// files' globals are still being initialised.
std::mutex& accessMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<platform::DiskAccess>& accessSlot() {
    static std::shared_ptr<platform::DiskAccess> s;
    return s;
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string homeFolder() { return support::paths::homeFolder(); }

void setDiskAccess(std::shared_ptr<platform::DiskAccess> probe) {
    std::lock_guard g(accessMutex());
    // The slot is replaced, but a call of hasFullDiskAccess() already under way keeps its own
    // reference to the old probe.
    accessSlot() = std::move(probe);
}

bool hasFullDiskAccess() {
    std::shared_ptr<platform::DiskAccess> probe;
    {
        // Only the pointer is copied under the lock. The probe runs after it is released, so a
        // slow answer holds up no one, and the copy keeps the probe alive if another is installed
        // meanwhile.
        std::lock_guard g(accessMutex());
        probe = accessSlot();
    }
    return (probe ? probe : platform::machineDiskAccess())->hasFullDiskAccess();
}

std::vector<std::string> protectedFolders(const std::string& home) {
    // The order matters: isProtected() takes the first three entries to be the user folders.
    static const char* const names[] = {"Desktop",
                                        "Documents",
                                        "Downloads",
                                        "Library/Containers",
                                        "Library/Group Containers",
                                        "Library/Daemon Containers",
                                        "Library/Mobile Documents",
                                        "Library/CloudStorage"};
    std::vector<std::string> out;
    out.reserve(8);
    for (const char* n : names) out.push_back(home + "/" + n);
    return out;
}

// The tests run from the most to the least particular grant: a path allowed by name, then cloud
// storage, then full access, then the user folders. With only userFolders set, home + "/Documents"
// may be entered while home + "/Library/Containers" stays protected.
bool isProtected(const std::string& path, const std::string& home, const Access& access) {
    // Called for every folder the walk enters: a cheap test before building the list.
    if (path.size() <= home.size() || path.compare(0, home.size(), home) != 0) return false;
    // Only an exact match counts. A folder below a protected one gives false here, so protection
    // works by the walk stopping at the listed folder itself.
    const auto folders = protectedFolders(home);
    if (std::find(folders.begin(), folders.end(), path) == folders.end()) return false;
    if (access.allowed.count(path)) return false;
    // Must come before the full access test, which would otherwise open cloud storage as well.
    if (endsWith(path, "/Library/CloudStorage")) return true;
    if (access.fullDiskAccess) return false;
    if (!access.userFolders) return true;
    return !(path == folders[0] || path == folders[1] || path == folders[2]);
}

// ---- volumes ----

std::string lastPathComponent(const std::string& path) {
    // Traced for "/Volumes/Data/": end drops from 14 to 13, the last slash before it is at 8,
    // start is 9 and the result is "Data". An empty path gives an empty name.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 1 && path[0] == '/') return "/";
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start);
}

std::optional<Volume> readVolume(const platform::VolumeInfo& values) {
    // Only an explicit "not local" or "read-only" rejects a volume; a value the platform left
    // unset lets it pass. A missing total size does reject it.
    if (values.isLocal && !*values.isLocal) return std::nullopt;
    if (values.isReadOnly && *values.isReadOnly) return std::nullopt;
    if (!values.totalBytes || *values.totalBytes <= 0) return std::nullopt;
    Volume v;
    v.totalBytes = *values.totalBytes;
    const std::int64_t important = values.availableForImportantUsage.value_or(0);
    const std::int64_t available = values.availableBytes.value_or(0);
    // Takes the larger reading, since either may be absent and then counts as 0. With 120 for
    // important use and 100 available, 120 is free and 20 of it purgeable; with only the 100
    // known, 100 is free and nothing purgeable.
    v.freeBytes = std::max(important, available);
    v.purgeableBytes = v.freeBytes > available ? v.freeBytes - available : 0;
    // Must be settled before isInternal, which falls back on it when the platform does not say.
    v.isStartup = values.isRootFileSystem ? *values.isRootFileSystem : values.path == "/";
    v.path = values.path;
    v.name = values.name ? *values.name : lastPathComponent(values.path);
    v.isInternal = values.isInternal ? *values.isInternal : v.isStartup;
    v.format = values.format.value_or("");
    return v;
}

std::vector<Volume> volumes() {
    std::vector<Volume> out;
    for (const auto& info : ReadingSources::hostStatistics()->mountedVolumes()) {
        if (info.isHidden) continue;
        if (auto v = readVolume(info)) out.push_back(std::move(*v));
    }
    // The startup test comes first in the comparison, so names decide only between volumes of the
    // same sort. The stable sort keeps volumes of equal name in the order the platform gave them.
    std::stable_sort(out.begin(), out.end(), [](const Volume& a, const Volume& b) {
        if (a.isStartup != b.isStartup) return a.isStartup;
        return a.name < b.name;
    });
    return out;
}

// Compares text only and does not touch the disk, so the path should be absolute and written in
// the same form as the mount paths.
std::optional<Volume> volumeOf(const std::string& path, const std::vector<Volume>& volumes) {
    const Volume* best = nullptr;
    for (const auto& v : volumes) {
        if (v.isStartup) continue;
        // The character after the prefix must be "/", so a volume at "/Volumes/Data" holds
        // "/Volumes/Data/x" but not "/Volumes/Data2/x".
        const bool holds = path == v.path ||
                           (path.size() > v.path.size() && path.compare(0, v.path.size(), v.path) == 0 &&
                            path[v.path.size()] == '/');
        // The longest mount path wins, so a volume mounted inside another one takes the paths
        // below its own mount point.
        if (holds && (!best || v.path.size() > best->path.size())) best = &v;
    }
    if (best) return *best;
    for (const auto& v : volumes)
        if (v.isStartup) return v;
    return std::nullopt;
}

// ---- JSON ----

void to_json(Json& j, const Node& v) {
    // The JSON object sorts its keys itself, so the order of these assignments does not shape the
    // text.
    j = Json::object();
    j["name"] = v.name;
    j["path"] = v.path;
    j["bytes"] = v.bytes;
    j["files"] = v.files;
    // Converts each child through this same function, so the recursion goes as deep as the folder
    // tree.
    j["children"] = v.children;
    putOptional(j, "lock", v.lock);
    j["isFolder"] = v.isFolder;
    j["recentBytes"] = v.recentBytes;
}

void from_json(const Json& j, Node& v) {
    required(j, "name", v.name);
    required(j, "path", v.path);
    required(j, "bytes", v.bytes);
    required(j, "files", v.files);
    required(j, "children", v.children);
    optional(j, "lock", v.lock);
    required(j, "isFolder", v.isFolder);
    required(j, "recentBytes", v.recentBytes);
}

void to_json(Json& j, const BigFile& v) {
    j = Json::object();
    j["path"] = v.path;
    j["bytes"] = v.bytes;
    putOptional(j, "modified", v.modified);
}

void from_json(const Json& j, BigFile& v) {
    required(j, "path", v.path);
    required(j, "bytes", v.bytes);
    optional(j, "modified", v.modified);
}

namespace {

// These names are the keys in the stored form. Each case needs a row: one without would be written
// as an empty object, which from_json refuses.
constexpr std::pair<Action::Case, const char*> kActionCases[] = {
    {Action::Case::cleanup, "cleanup"},
    {Action::Case::uninstall, "uninstall"},
    {Action::Case::reveal, "reveal"},
    {Action::Case::settings, "settings"},
    {Action::Case::none, "none"},
};

// Asked by both the writer and the reader, so the two agree on which cases have a "_0" entry.
bool carriesText(Action::Case c) {
    return c == Action::Case::uninstall || c == Action::Case::reveal || c == Action::Case::settings;
}

}  // namespace

// The case name is the single key and its value an object: a reveal of "/x" becomes
// {"reveal":{"_0":"/x"}} and a cleanup becomes {"cleanup":{}}.
void to_json(Json& j, const Action& v) {
    Json inner = Json::object();
    if (carriesText(v.kind)) inner["_0"] = v.text;
    j = Json::object();
    // The cases in the table are distinct, so inner is moved from at most once.
    for (const auto& [c, name] : kActionCases)
        if (c == v.kind) j[name] = std::move(inner);
}

void from_json(const Json& j, Action& v) {
    if (!j.is_object()) throw support::Error("expected an object");
    const std::pair<Action::Case, const char*>* found = nullptr;
    int count = 0;
    // Counts known case names only, so an unrelated extra key is ignored, while no known name or
    // two of them is an error.
    for (const auto& entry : kActionCases)
        if (j.contains(entry.second)) {
            found = &entry;
            ++count;
        }
    if (count != 1) throw support::Error("Invalid number of keys found, expected one.");
    const Json& inner = j.at(found->second);
    // Cases without a text must still hold an object, the empty one that to_json writes.
    if (!inner.is_object()) throw support::Error("expected an object");
    // Filled aside and assigned at the end, so v keeps its old value when anything above or below
    // throws.
    Action a;
    a.kind = found->first;
    if (carriesText(a.kind)) required(inner, "_0", a.text);
    v = std::move(a);
}

void to_json(Json& j, const Kind& v) {
    j = Json::object();
    j["safety"] = v.safety;
    j["what"] = v.what;
    j["whatRu"] = v.whatRu;
    j["how"] = v.how;
    j["howRu"] = v.howRu;
    // Goes through the Action conversion, so this entry is itself an object with the case name as
    // its key.
    j["action"] = v.action;
}

void from_json(const Json& j, Kind& v) {
    required(j, "safety", v.safety);
    required(j, "what", v.what);
    required(j, "whatRu", v.whatRu);
    required(j, "how", v.how);
    required(j, "howRu", v.howRu);
    required(j, "action", v.action);
}

void to_json(Json& j, const Advice& v) {
    j = Json::object();
    j["path"] = v.path;
    j["name"] = v.name;
    j["bytes"] = v.bytes;
    j["kind"] = v.kind;
}

// Reads the nested kind and its action as well, so a malformed action makes the whole row fail.
void from_json(const Json& j, Advice& v) {
    required(j, "path", v.path);
    required(j, "name", v.name);
    required(j, "bytes", v.bytes);
    required(j, "kind", v.kind);
}

void to_json(Json& j, const Volume& v) {
    j = Json::object();
    j["path"] = v.path;
    j["name"] = v.name;
    j["totalBytes"] = v.totalBytes;
    j["freeBytes"] = v.freeBytes;
    j["purgeableBytes"] = v.purgeableBytes;
    j["isStartup"] = v.isStartup;
    j["isInternal"] = v.isInternal;
    j["format"] = v.format;
}

void from_json(const Json& j, Volume& v) {
    required(j, "path", v.path);
    required(j, "name", v.name);
    required(j, "totalBytes", v.totalBytes);
    required(j, "freeBytes", v.freeBytes);
    required(j, "purgeableBytes", v.purgeableBytes);
    required(j, "isStartup", v.isStartup);
    required(j, "isInternal", v.isInternal);
    required(j, "format", v.format);
}

void to_json(Json& j, const Change& v) {
    j = Json::object();
    j["path"] = v.path;
    j["name"] = v.name;
    j["bytes"] = v.bytes;
}

void from_json(const Json& j, Change& v) {
    required(j, "path", v.path);
    required(j, "name", v.name);
    required(j, "bytes", v.bytes);
}

void to_json(Json& j, const Report& v) {
    j = Json::object();
    // The nested records, lists included, go through the conversions above, so a change to one of
    // those also changes the stored form of a report.
    j["volume"] = v.volume;
    j["root"] = v.root;
    j["bigFiles"] = v.bigFiles;
    j["advice"] = v.advice;
    j["skipped"] = v.skipped;
    j["fullDiskAccess"] = v.fullDiskAccess;
    j["date"] = v.date;
    j["seconds"] = v.seconds;
    j["complete"] = v.complete;
    j["recent"] = v.recent;
    putOptional(j, "recentSince", v.recentSince);
    j["accessKey"] = v.accessKey;
}

void from_json(const Json& j, Report& v) {
    required(j, "volume", v.volume);
    required(j, "root", v.root);
    required(j, "bigFiles", v.bigFiles);
    required(j, "advice", v.advice);
    required(j, "skipped", v.skipped);
    required(j, "fullDiskAccess", v.fullDiskAccess);
    required(j, "date", v.date);
    required(j, "seconds", v.seconds);
    required(j, "complete", v.complete);
    required(j, "recent", v.recent);
    // The one optional entry of a report, matching putOptional() in the writer.
    optional(j, "recentSince", v.recentSince);
    required(j, "accessKey", v.accessKey);
}

}  // namespace mirat::DiskUsage
