/*
 * Finds the cleanup items whose paths have to be worked out at scan time: by age, by version
 * number, or by asking Homebrew and the simulator tool. `extraItems` drives it: it runs one finder
 * after another and wraps each non-empty result with the matching row of a fixed table. Several
 * finders are split in two, a part that reads the disk or runs a tool and a part that decides from
 * plain names, text or records. The caller supplies the paths of running processes and one `now`,
 * so that whatever is executing is held back and ages are measured from the same moment.
 */
#include "MiratCore/Cleanup/CleanupExtras.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/regex.h>

#include "MiratCore/Cleanup/SimulatorImages.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "Support/Files.hpp"
#include "Support/Tools.hpp"

namespace mirat::Cleanup {

using support::Date;
using Json = nlohmann::json;
using detail::isFolder;
using detail::listFolder;

namespace {

// A text shorter than the prefix gives false, because `compare` then sees fewer characters than
// the prefix has.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Some process executes from the path or from inside it.
bool inUse(const std::string& path, const std::vector<std::string>& processPaths) {
    // The added "/" keeps siblings apart: a process at /a/bc does not mark /a/b as in use, while
    // one at /a/b/tool does.
    return std::any_of(processPaths.begin(), processPaths.end(),
                       [&](const std::string& p) { return p == path || startsWith(p, path + "/"); });
}

// Like `inUse`, but a process whose path equals the given one does not count. It serves app
// bundles and version folders, which are folders and so hold the executable rather than being it.
bool insideInUse(const std::string& path, const std::vector<std::string>& processPaths) {
    return std::any_of(processPaths.begin(), processPaths.end(),
                       [&](const std::string& p) { return startsWith(p, path + "/"); });
}

// One table row. The fields stand in the order in which the rows are written, so moving one means
// rewriting each row.
struct ExtraTarget {
    const char* id;
    const char* title;
    const char* titleRu;
    Removal removal;
    bool recommended;
    std::set<std::string> busy;
    const char* after;
    const char* afterRu;

    // The folder list stays empty because the finders supply the paths themselves; `makeItem` gets
    // them as a separate argument.
    Target target() const { return Target{id, title, titleRu, {}, removal, after, afterRu, recommended, busy}; }
};

// `extraItems` picks rows by position, 0 for "temp-files" up to 7 for "old-tool-versions". A row
// that is inserted or moved needs the same change in the `add` calls there, or paths will appear
// under the wrong title and the wrong kind of removal.
const std::vector<ExtraTarget>& extraTargets() {
    static const std::vector<ExtraTarget> table{
        {"temp-files", "Temporary files older than 3 days", "Временные файлы старше 3 дней", Removal::del, true, {},
         "nothing: apps make new ones when needed", "ничего: программы создадут новые, когда понадобится"},
        {"old-logs", "Logs and crash reports older than 30 days", "Журналы и отчёты о сбоях старше 30 дней",
         Removal::del, true, {}, "nothing: only old records go", "ничего: уходят только старые записи"},
        {"partial-downloads", "Unfinished downloads (older than a day)", "Недокачанные загрузки (старше суток)",
         Removal::trash, true, {}, "moved to the Trash; start the download again if needed",
         "уйдут в Корзину; при необходимости скачайте заново"},
        {"homebrew-old", "Old Homebrew versions and downloads (brew cleanup)",
         "Старые версии и загрузки Homebrew (brew cleanup)", Removal::command, true, {"brew"},
         "the current versions stay", "текущие версии остаются"},
        {"device-support", "Device symbols of old iOS / watchOS versions",
         "Символы устройств старых версий iOS / watchOS", Removal::del, true, {"Xcode"},
         "the two newest versions per platform stay; older ones are copied again if such a device connects",
         "две новейшие версии на платформу остаются; старые скопируются снова, если подключить такое устройство"},
        {"old-simulator-runtimes", "Old simulator runtimes (iOS, watchOS…)", "Старые среды симуляторов (iOS, watchOS…)",
         Removal::command, false, simulatorNames(), "download again in Xcode → Settings → Components if needed",
         "при необходимости скачайте снова в Xcode → Settings → Components"},
        {"old-app-versions", "Older copies of installed apps", "Старые копии установленных программ", Removal::trash,
         false, {}, "moved to the Trash; the newest copy stays", "уйдут в Корзину; новейшая копия остаётся"},
        {"old-tool-versions", "Old versions kept by tools and apps (e.g. Claude Code)",
         "Старые версии, которые хранят программы (например, Claude Code)", Removal::del, false, {},
         "the newest version and any version in use stay", "новейшая версия и те, что сейчас работают, остаются"},
    };
    return table;
}

// A pattern that does not compile becomes a null pointer, which `firstMatch` and `wholeMatch`
// treat as no match, so callers need no check of their own.
std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
    return U_SUCCESS(status) ? std::move(p) : nullptr;
}

// The first match of the pattern in the text.
std::optional<std::string> firstMatch(const icu::RegexPattern* pattern, const std::string& text) {
    if (!pattern) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to this string instead of a copy, so the string must be
    // declared before the matcher and outlive it.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(u, status));
    if (U_FAILURE(status) || !m->find()) return std::nullopt;
    std::string out;
    m->group(status).toUTF8String(out);
    return out;
}

// True only when the pattern covers the text from end to end; `firstMatch` is content with a part
// of it.
bool wholeMatch(const icu::RegexPattern* pattern, const std::string& text) {
    if (!pattern) return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(u, status));
    return U_SUCCESS(status) && m->matches(status) && U_SUCCESS(status);
}

}  // namespace

// The ids follow the table order. The last two have no row in the table and are added by hand, so
// a change to them is not picked up from `extraTargets`.
const std::vector<std::string>& extraIDs() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> out;
        for (const auto& t : extraTargets()) out.push_back(t.id);
        out.push_back("simulator-images-installed");
        out.push_back("simulator-images-spare");
        return out;
    }();
    return ids;
}

// Paths of this user's processes only, leaving out those whose path could not be read. The result
// feeds `inUse` and `insideInUse`, which compare it as plain text.
std::vector<std::string> userProcessPaths() {
    std::vector<std::string> paths;
    const auto uid = static_cast<std::uint32_t>(::getuid());
    for (const auto& [pid, reading] : ProcessTable::read(2.0))
        if (reading.uid == uid && !reading.path.empty()) paths.push_back(reading.path);
    return paths;
}

// Items come out in the order of the calls below, not by size. A finder with nothing to offer
// leaves no item behind, and the Downloads folder and Desktop are looked at only when
// `userFolders` is set.
std::vector<Item> extraItems(const std::set<std::string>& running, const std::vector<std::string>& processPaths,
                             bool userFolders, Date now) {
    std::vector<Item> items;
    const auto& t = extraTargets();
    // Gives null when there are no paths. The returned pointer goes into `items` and holds only
    // until the next item is added, so it has to be used at once, as the two callers that set
    // `bytes` do.
    auto add = [&](std::size_t row, const std::vector<std::string>& paths) -> Item* {
        if (paths.empty()) return nullptr;
        items.push_back(makeItem(t[row].target(), paths, running));
        return &items.back();
    };
    add(0, oldTemporaryFiles(processPaths, now));
    add(1, oldLogs(now));
    if (userFolders) add(2, partialDownloads(now));
    if (auto brew = brewDryRun()) {
        // Homebrew's own estimate is stored as the size. `measure` fills in only sizes that are
        // missing, so it leaves this one alone.
        if (Item* item = add(3, brew->first)) item->bytes = brew->second;
    }
    add(4, oldDeviceSupport());
    {
        auto runtimes = oldRuntimes(now);
        // Runtimes are listed by label instead of by path, so there is no folder to measure. The
        // total has to come from the sizes the simulator tool reports.
        std::vector<std::string> labels;
        std::int64_t total = 0;
        for (const auto& r : runtimes) {
            labels.push_back(r.label);
            total += r.bytes;
        }
        if (Item* item = add(5, labels)) item->bytes = total;
    }
    add(6, oldAppVersions(userFolders, processPaths));
    add(7, oldToolVersions(processPaths));
    for (auto& item : simulatorImageItems(running, now, assetsRoot())) items.push_back(std::move(item));
    return items;
}

// ---- by age ----

std::optional<std::string> temporaryFolder() {
    const char* env = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR are treated alike and fall back to the system's default folder.
    std::string folder = env && *env ? env : P_tmpdir;
    char resolved[PATH_MAX];
    // Links are resolved here because the entries built on this folder are later compared as text
    // with process paths. A folder that does not exist ends the search for temporary files.
    if (!::realpath(folder.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

// The newest date of the entry itself and of what lies up to `depth` levels below it. A folder's
// own date does not change when a file deeper inside is written, so the date of the top folder
// alone could make a folder in active use look old.
Date newestModification(const std::string& path, int depth) {
    // An unreadable date counts as the oldest possible, so it never outweighs a date that was
    // read.
    Date newest = detail::modificationDate(path).value_or(Date::distantPast());
    if (depth < 1) return newest;
    struct stat st {};
    // A link is described itself; its target is not looked into.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return newest;
    auto names = listFolder(path);
    if (!names) return newest;
    std::size_t n = 0;
    for (const auto& name : *names) {
        // At most 500 entries per folder are looked at, which bounds the work: with depth 2 that
        // is no more than 1 + 500 + 250,000 dates for one top entry.
        if (n++ >= 500) break;
        Date d = newestModification(path + "/" + name, depth - 1);
        if (d > newest) newest = d;
    }
    return newest;
}

// Offers the user's own files and folders directly inside the temporary folder, as whole entries.
// An entry must pass each check: name, kind, owner, age and use.
std::vector<std::string> oldTemporaryFiles(const std::vector<std::string>& processPaths, Date now) {
    auto folder = temporaryFolder();
    if (!folder) return {};
    std::vector<std::string> found;
    const auto uid = ::getuid();
    for (const auto& name : listFolder(*folder).value_or(std::vector<std::string>{})) {
        if (startsWith(name, "com.apple.") || startsWith(name, ".") || name == "TemporaryItems") continue;
        // When the folder is "/", its name is dropped so that the path does not begin with two
        // slashes.
        std::string path = (*folder == "/" ? "" : *folder) + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // `lstat` describes a link itself, so links drop out here together with sockets, pipes and
        // devices.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        // The folder is shared by every user here; only the user's own entries are offered.
        if (st.st_uid != uid) continue;
        // Depth 2 covers a folder, its entries and their entries; a plain file needs only its own
        // date.
        Date newest = newestModification(path, S_ISDIR(st.st_mode) ? 2 : 0);
        // 259200 seconds are 3 days. One recent file within the levels looked at keeps the whole
        // folder off the list.
        if (!(newest < now - 259200.0)) continue;
        if (inUse(path, processPaths)) continue;
        found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// Folders the platform shows as single documents; the log walk does not enter them.
bool isPackageName(const std::string& name) {
    static const std::set<std::string> extensions{"app",    "bundle", "framework", "plugin", "kext",   "xpc",
                                                  "pkg",    "mpkg",   "appex",     "qlgenerator", "mdimporter",
                                                  "saver",  "prefPane", "xcodeproj", "xcworkspace", "playground",
                                                  "photoslibrary", "rtfd", "xcarchive", "dSYM", "docset"};
    return extensions.count(detail::pathExtension(name)) > 0;
}

}  // namespace

// Collects single files, never folders, so a folder that mixes old and new logs loses only its old
// ones. The root is checked by `isSafe`, and the walk then enters no links, which keeps it inside
// that root.
std::vector<std::string> oldLogs(Date now) {
    const std::string root = expandHome("~/Library/Logs");
    if (!isFolder(root) || !isSafe(root)) return {};
    std::vector<std::string> found;
    // 2592000 seconds are 30 days.
    const Date limit = now - 2592000.0;
    // Gives false only when the file cap is reached, which ends the walk at each level above; a
    // folder that cannot be listed gives true, so its siblings are still visited.
    std::function<bool(const std::string&, int)> walk = [&](const std::string& folder, int level) {
        auto names = listFolder(folder);
        if (!names) return true;
        // Sorting makes the walk order fixed, so when the cap cuts the list short, the same files
        // are chosen on each scan of an unchanged folder.
        std::sort(names->begin(), names->end());
        for (const auto& name : *names) {
            // The root is level 1, so files are taken from the root and from three levels of
            // folders below it.
            if (level >= 5) return true;
            std::string path = folder + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                Date modified{static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
                if (modified < limit) {
                    found.push_back(path);
                    if (found.size() >= 5000) return false;
                }
            } else if (S_ISDIR(st.st_mode) && !isPackageName(name)) {
                if (!walk(path, level + 1)) return false;
            }
        }
        return true;
    };
    walk(root, 1);
    // The walk orders names folder by folder, which differs from ordering whole paths: it visits
    // "a/x" before "a-b", while as text "a-b" comes first.
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string> partialDownload(const std::string& name, const std::string& folder, Date now) {
    static const std::set<std::string> extensions{"crdownload", "download", "part", "opdownload", "partial"};
    std::string path = folder + "/" + name;
    // The name is tested first because it needs no disk access. Letter case is ignored, so
    // "film.PART" counts as well.
    if (!extensions.count(detail::lowercase(detail::pathExtension(name)))) return std::nullopt;
    auto modified = detail::modificationDate(path);
    // 86400 seconds are one day. A file changed since then may still be downloading, and one whose
    // date cannot be read is left out.
    if (!modified || !(*modified < now - 86400.0)) return std::nullopt;
    return path;
}

std::vector<std::string> partialDownloads(Date now) {
    const std::string folder = expandHome("~/Downloads");
    if (!isFolder(folder) || !isSafe(folder)) return {};
    std::vector<std::string> found;
    for (const auto& name : listFolder(folder).value_or(std::vector<std::string>{}))
        if (auto p = partialDownload(name, folder, now)) found.push_back(*p);
    std::sort(found.begin(), found.end());
    return found;
}

// ---- Homebrew ----

std::optional<std::string> brewPath() {
    // The first of the three places that holds an executable regular file wins. `stat` follows
    // links, so a link to such a file is accepted.
    for (const char* name : {"brew-opt", "brew-local", "brew-linux"}) {
        std::string path = support::tools::path(name);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Reads the size from Homebrew's summary text: "approximately 1.5GB" gives 1500000000. Units are
// decimal, a bare "B" multiplies by 1, and text without such a phrase gives 0.
std::int64_t brewEstimate(const std::string& text) {
    static const auto pattern = compile("approximately ([\\d.]+)([KMGT]?B)");
    auto match = firstMatch(pattern.get(), text);
    if (!match) return 0;
    std::string r = *match;
    // 14 is the length of "approximately " with its space; what remains is the number and its
    // unit, as in "1.5GB".
    for (std::size_t at; (at = r.find("approximately ")) != std::string::npos;) r.erase(at, 14);
    std::size_t n = 0;
    while (n < r.size() && (std::isdigit(static_cast<unsigned char>(r[n])) || r[n] == '.')) ++n;
    std::string number = r.substr(0, n);
    double value = 0;
    if (!number.empty()) {
        char* end = nullptr;
        value = std::strtod(number.c_str(), &end);
        // The pattern lets several dots through. For "1.2.3" the conversion stops after "1.2",
        // before the end, and the value becomes 0 instead of a half-read number.
        if (end != number.c_str() + number.size()) value = 0;
    }
    double multiplier = endsWith(r, "TB") ? 1e12 : endsWith(r, "GB") ? 1e9 : endsWith(r, "MB") ? 1e6 : endsWith(r, "KB") ? 1e3 : 1;
    double bytes = std::trunc(value * multiplier);
    // Beyond any real disk: the largest count rather than an undefined conversion.
    if (!(bytes < 9.2e18)) return INT64_MAX;
    return static_cast<std::int64_t>(bytes);
}

// Takes the paths from the lines that start with the prefix and the size from the whole text. With
// no such line the result is nothing, and `extraItems` then adds no Homebrew item.
std::optional<std::pair<std::vector<std::string>, std::int64_t>> parseBrewDryRun(const std::string& output) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(output);
    std::string text;
    u.toUTF8String(text);  // invalid sequences become U+FFFD
    std::vector<std::string> paths;
    std::size_t start = 0;
    const std::string prefix = "Would remove: ";
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        if (!startsWith(line, prefix)) continue;
        std::string rest = line.substr(prefix.size());
        // Cuts off the note after the path: "Would remove: /x/foo-1.0 (12 files, 3MB)" leaves
        // "/x/foo-1.0".
        if (auto p = rest.find(" ("); p != std::string::npos) rest = rest.substr(0, p);
        paths.push_back(rest);
    }
    if (paths.empty()) return std::nullopt;
    return std::make_pair(std::move(paths), brewEstimate(text));
}

std::optional<std::pair<std::vector<std::string>, std::int64_t>> brewDryRun() {
    auto brew = brewPath();
    if (!brew) return std::nullopt;
    std::string output;
    // The "-n" makes this a dry run and must stay, since without it the command would really
    // delete. `run` gives a text on failure and nothing on success, so a true condition here means
    // the tool failed.
    if (run(*brew, {"cleanup", "--prune=all", "-n"}, &output,
            {{"HOMEBREW_NO_AUTO_UPDATE", "1"}, {"HOMEBREW_NO_ENV_HINTS", "1"}}))
        return std::nullopt;
    return parseBrewDryRun(output);
}

// ---- device support ----

std::vector<std::string> oldDeviceSupportNames(const std::vector<std::string>& names) {
    struct Record {
        std::string name;
        std::vector<std::int64_t> numbers;
    };
    std::vector<Record> records;
    for (const auto& n : names)
        if (auto v = versionNumbers(n)) records.push_back({n, *v});
    // Oldest first, so the reverse walk below meets the newest versions first.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return versionIsNewer(b.numbers, a.numbers); });
    // Only the first two numbers form the key, so 17.0.1 and 17.0.3 share "17.0" and are kept or
    // dropped together.
    auto key = [](const std::vector<std::int64_t>& v) {
        std::string k;
        for (std::size_t i = 0; i < v.size() && i < 2; ++i) k += (i ? "." : "") + std::to_string(v[i]);
        return k;
    };
    std::vector<std::string> keep;
    for (auto it = records.rbegin(); it != records.rend() && keep.size() < 2; ++it) {
        std::string k = key(it->numbers);
        if (std::find(keep.begin(), keep.end(), k) == keep.end()) keep.push_back(k);
    }
    std::vector<std::string> old;
    for (const auto& r : records)
        if (std::find(keep.begin(), keep.end(), key(r.numbers)) == keep.end()) old.push_back(r.name);
    return old;
}

std::vector<std::string> oldDeviceSupport() {
    std::vector<std::string> found;
    for (const char* f : {"~/Library/Developer/Xcode/iOS DeviceSupport", "~/Library/Developer/Xcode/watchOS DeviceSupport",
                          "~/Library/Developer/Xcode/tvOS DeviceSupport",
                          "~/Library/Developer/Xcode/visionOS DeviceSupport"}) {
        std::string folder = expandHome(f);
        if (!isFolder(folder) || !isSafe(folder)) continue;
        // Called once per platform folder, so each platform keeps its own two versions.
        for (const auto& name : oldDeviceSupportNames(listFolder(folder).value_or(std::vector<std::string>{})))
            found.push_back(folder + "/" + name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// ---- runtimes ----

std::optional<RuntimeInfo> runtimeInfo(const std::string& key, const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto str = [&](const char* k) -> std::optional<std::string> {
        auto it = entry.find(k);
        if (it == entry.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto version = str("version");
    if (!version) return std::nullopt;
    RuntimeInfo info;
    info.version = *version;
    info.id = str("identifier").value_or(key);
    info.runtime = str("runtimeIdentifier").value_or("");
    if (auto platform = str("platformIdentifier")) {
        auto dot = platform->rfind('.');
        // Keeps the part after the last dot: "com.apple.platform.iphonesimulator" becomes
        // "iphonesimulator", the form from which `pickOldRuntimes` makes its labels.
        info.platform = dot == std::string::npos ? *platform : platform->substr(dot + 1);
    }
    if (auto it = entry.find("sizeBytes"); it != entry.end() && it->is_number()) {
        if (it->is_number_integer() || it->is_number_unsigned()) {
            // An unsigned count above the signed range is capped, because converting it would turn
            // it negative.
            info.bytes = it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                             ? INT64_MAX
                             : it->get<std::int64_t>();
        } else {
            double d = it->get<double>();
            // Converting a double outside the integer's range is undefined, so an infinite or huge
            // value becomes 0.
            info.bytes = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
        }
    }
    // The date reader takes whole seconds only: a fraction makes the text unreadable.
    if (auto used = str("lastUsedAt"); used && used->find('.') == std::string::npos)
        info.used = Date::parseIso8601(*used);
    if (auto it = entry.find("deletable"); it != entry.end() && it->is_boolean()) info.deletable = it->get<bool>();
    return info;
}

std::optional<std::vector<RuntimeInfo>> parseRuntimeList(const std::string& output) {
    // The last argument turns exceptions off; broken text gives a discarded value, tested on the
    // next line.
    Json j = Json::parse(output, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    // A single value that is not an object rejects the whole listing, while an object without a
    // version is merely left out below.
    for (const auto& [k, v] : j.items())
        if (!v.is_object()) return std::nullopt;
    std::vector<RuntimeInfo> records;
    for (const auto& [k, v] : j.items())
        if (auto r = runtimeInfo(k, v)) records.push_back(std::move(*r));
    return records;
}

// The keys under "devices" are runtime identifiers, the same text as `RuntimeInfo::runtime`. A
// runtime counts as used when at least one device exists for it, whether or not that device is
// booted.
std::set<std::string> runtimesInUse(const std::string& output) {
    Json j = Json::parse(output, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    auto devices = j.find("devices");
    if (devices == j.end() || !devices->is_object()) return {};
    for (const auto& [k, v] : devices->items())
        if (!v.is_array()) return {};
    std::set<std::string> used;
    for (const auto& [k, v] : devices->items())
        if (!v.empty()) used.insert(k);
    return used;
}

// Compares runtimes only within a group and spares the newest, the last used, those not deletable,
// those with devices and those used within 30 days. The groups hold pointers into `records`, which
// must therefore stay unchanged during the call.
std::vector<Runtime> pickOldRuntimes(const std::vector<RuntimeInfo>& records, const std::set<std::string>& inUse,
                                     Date now) {
    static const auto family = compile("-(iPhone|iPad|Watch|AppleTV|RealityDevice|Vision)[0-9]+-[0-9]+$");
    std::vector<std::pair<std::string, std::vector<const RuntimeInfo*>>> groups;
    for (const auto& r : records) {
        // An identifier ending in a device family, such as "-iPhone12-8", gets a group of its own,
        // so such a runtime is never judged outdated by a general one of the same platform.
        std::string key = r.platform + firstMatch(family.get(), r.runtime).value_or("");
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        if (it == groups.end()) {
            groups.push_back({key, {}});
            it = std::prev(groups.end());
        }
        it->second.push_back(&r);
    }
    // Turns "17.0.1" into 17, 0, 1. Pieces that are empty, not wholly numeric or too large are
    // dropped.
    auto numbers = [](const std::string& version) {
        std::vector<std::int64_t> out;
        std::size_t start = 0;
        while (start <= version.size()) {
            auto dot = version.find('.', start);
            std::string piece = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (!piece.empty()) {
                // `strtoll` sets `errno` on overflow but does not clear it, so an earlier error
                // would otherwise be taken for one here.
                errno = 0;
                char* end = nullptr;
                long long v = std::strtoll(piece.c_str(), &end, 10);
                if (end == piece.c_str() + piece.size() && errno != ERANGE) out.push_back(v);
            }
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return out;
    };
    auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
        // The search goes on behind the inserted text. Without that step, replacing "watch" by
        // "watchOS" would find its own result again and never end.
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
        return s;
    };
    std::vector<Runtime> out;
    for (const auto& [key, group] : groups) {
        // A runtime alone in its group is the only one of its kind and stays.
        if (group.size() < 2) continue;
        const RuntimeInfo* newest = group.front();
        for (const auto* r : group)
            if (versionIsNewer(numbers(r->version), numbers(newest->version))) newest = r;
        const RuntimeInfo* lastUsed = nullptr;
        for (const auto* r : group)
            if (r->used && (!lastUsed || *r->used > *lastUsed->used)) lastUsed = r;
        for (const auto* r : group) {
            if (r->id == newest->id || (lastUsed && r->id == lastUsed->id) || !r->deletable || inUse.count(r->runtime))
                continue;
            // A known use date must lie more than 30 days back; a runtime without a date is not
            // held back by this test.
            if (r->used && !(now - *r->used > 2592000.0)) continue;
            // "iphonesimulator" becomes "iphone" and then "iOS". The id is added to the label so
            // that two builds of the same version can still be told apart.
            std::string name = replaceAll(r->platform, "simulator", "");
            name = replaceAll(name, "iphone", "iOS");
            name = replaceAll(name, "watch", "watchOS");
            name = replaceAll(name, "appletv", "tvOS");
            name = replaceAll(name, "xr", "visionOS");
            out.push_back({r->id, name + " " + r->version + " · " + r->id, r->bytes});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Runtime& a, const Runtime& b) { return a.label < b.label; });
    return out;
}

std::vector<Runtime> oldRuntimes(Date now) {
    const std::string xcrun = support::tools::path("xcrun");
    if (!support::files::exists(xcrun)) return {};
    std::string output;
    if (run(xcrun, {"simctl", "runtime", "list", "-j"}, &output)) return {};
    auto records = parseRuntimeList(output);
    if (!records) return {};
    std::string devices;
    std::set<std::string> used;
    if (!run(xcrun, {"simctl", "list", "devices", "-j"}, &devices)) used = runtimesInUse(devices);
    return pickOldRuntimes(*records, used, now);
}

// ---- old versions ----

std::map<std::string, std::vector<Uninstall::App>> appsByBundle(const std::vector<Uninstall::App>& apps) {
    std::map<std::string, std::vector<Uninstall::App>> groups;
    // Apps without a bundle id are left out, since nothing shows which of them are copies of each
    // other.
    for (const auto& a : apps)
        if (a.bundleID) groups[*a.bundleID].push_back(a);
    return groups;
}

// Within each bundle id it finds the copy with the newest version and returns the others, except a
// copy that is running, has the same version numbers as the newest, or holds a running process.
std::vector<std::string> olderCopies(const std::vector<Uninstall::App>& apps, const std::vector<std::string>& processPaths) {
    std::vector<std::string> found;
    auto numbers = [](const Uninstall::App& a) {
        return a.version ? versionNumbers(*a.version).value_or(std::vector<std::int64_t>{}) : std::vector<std::int64_t>{};
    };
    for (const auto& [id, group] : appsByBundle(apps)) {
        if (group.size() < 2) continue;
        const Uninstall::App* newest = &group.front();
        for (const auto& a : group)
            if (versionIsNewer(numbers(a), numbers(*newest))) newest = &a;
        const auto newestNumbers = numbers(*newest);
        for (const auto& a : group) {
            if (a.path == newest->path || a.running || numbers(a) == newestNumbers || insideInUse(a.path, processPaths))
                continue;
            found.push_back(a.path);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> oldAppVersions(bool userFolders, const std::vector<std::string>& processPaths) {
    auto folders = Uninstall::defaultFolders();
    if (userFolders) {
        // With these two folders added, a copy left in Downloads or on the Desktop is compared
        // with the installed one; either may turn out to be the older.
        folders.push_back("~/Downloads");
        folders.push_back("~/Desktop");
    }
    return olderCopies(Uninstall::apps(false, Uninstall::homePath(), folders, 20.0), processPaths);
}

// Accepts names such as "1.2", "v1.2.3" and "2.0.1-beta.1". A bare "17" fails because at least one
// dot is required, and "tool-1.2" fails because the whole name has to match.
bool isVersionFolderName(const std::string& name) {
    static const auto pattern = compile("^v?\\d+(\\.\\d+){1,3}([-+._][\\w.]+)?$");
    return wholeMatch(pattern.get(), name);
}

// Looks for a folder holding at least two version folders, offers all but the newest, and does not
// go deeper there. With fewer than two it searches the subfolders. From ~/.local/share at depth 0,
// "tool/versions" is at depth 2, the last level examined; with 1.0.1, 1.0.2 and 1.1.0 inside, the
// first two are offered.
void versionFolders(const std::string& folder, int depth, const std::vector<std::string>& processPaths,
                    std::vector<std::string>& found) {
    if (depth > 2) return;
    auto names = listFolder(folder);
    if (!names) return;
    struct Record {
        std::string path;
        std::vector<std::int64_t> numbers;
    };
    std::vector<Record> records;
    for (const auto& name : *names) {
        if (!isVersionFolderName(name)) continue;
        std::string path = folder + "/" + name;
        // `isFolder` follows a final link, so `isSafe` is needed to turn down a link that leads
        // elsewhere, such as one pointing at the current version.
        if (!isFolder(path) || !isSafe(path)) continue;
        if (auto v = versionNumbers(name)) records.push_back({path, *v});
    }
    if (records.size() < 2) {
        // These names are never entered, at whatever level they turn up. Hidden folders and app
        // bundles are passed over too.
        static const std::set<std::string> never{"Containers", "Group Containers", "MobileSync", "node_modules",
                                                 "Google", "Microsoft", "AddressBook"};
        for (const auto& name : *names) {
            if (startsWith(name, ".") || never.count(name) || endsWith(name, ".app")) continue;
            std::string path = folder + "/" + name;
            if (isFolder(path) && isSafe(path)) versionFolders(path, depth + 1, processPaths, found);
        }
        return;
    }
    const Record* newest = &records.front();
    for (const auto& r : records)
        if (versionIsNewer(r.numbers, newest->numbers)) newest = &r;
    // `newest` points into `records`, so comparing addresses singles out that one record; the list
    // must not grow once the pointer is taken.
    for (const auto& r : records)
        if (&r != newest && !insideInUse(r.path, processPaths)) found.push_back(r.path);
}

std::vector<std::string> oldToolVersions(const std::vector<std::string>& processPaths) {
    std::vector<std::string> found;
    for (const char* r : {"~/Library/Application Support", "~/.local/share", "~/.cache"}) {
        std::string root = expandHome(r);
        // A root that is missing, or that is reached through a link, is passed over and the others
        // are still searched.
        if (isFolder(root) && isSafe(root)) versionFolders(root, 0, processPaths, found);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace mirat::Cleanup
