/*
 * Works out which folders of a home could move to another disk and which disks could take them,
 * and keeps the files that remember moves and proposals. The stored records feed back into the
 * choice: candidates() leaves out folders already recorded as a source, and checkFolder() refuses
 * those inside or around one. Disks are judged by the file system type from statfs and by what
 * sysfs says of the device below. A proposal starts in the pending folder and goes to the done
 * folder once answered. The decoders return nothing on bad text instead of throwing, and callers
 * rely on that to skip or set aside such files.
 */
#include "MiratCore/Disk/Relocation.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "MiratCore/Advice/FolderSize.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Foundation/PendingRecords.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/FolderSteps.hpp"
#include "Support/Json.hpp"
#include "Support/Paths.hpp"
#include "Support/SetAside.hpp"

namespace mirat::Relocation {

namespace {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

// Uses lstat, so a symbolic link is judged as a link and not as the folder it points to. That is
// how a folder replaced by a link stops counting as a folder.
bool lstatIs(const std::string& path, mode_t type) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The records file takes dates only in the form it writes: UTC, whole seconds, a trailing "Z"; and only
// those it can write again.
Date strictDate(const Json& j) {
    if (!j.is_string()) throw support::Error("expected a date text");
    const auto& text = j.get_ref<const std::string&>();
    // "2024-05-01T12:30:00Z" has exactly 20 characters; a fraction of a second or an offset such
    // as "+02:00" changes the length or the last letter.
    if (text.size() != 20 || (text.back() != 'Z' && text.back() != 'z')) throw support::Error("expected a UTC date");
    auto d = Date::parseIso8601(text);
    // The second parse proves that the text this date would be written as can be read again.
    // Without it a record could load now and make the whole file undecodable after the next save.
    if (!d || !Date::parseIso8601(d->iso8601())) throw support::Error("expected an ISO-8601 date");
    return *d;
}

// Guards the replaceable reader below; both are function-local statics, built on first use.
std::mutex& fileSystemTypeMutex() {
    static std::mutex m;
    return m;
}
std::function<std::string(const std::string&)>& fileSystemTypeReader() {
    static std::function<std::string(const std::string&)> reader;
    return reader;
}

// The statfs type as a name; empty when statfs fails.
std::string fileSystemType(const std::string& path) {
    {
        // The reader runs while the lock is held, so it must not itself call
        // setFileSystemTypeForTesting(), which would wait for the same lock.
        std::lock_guard g(fileSystemTypeMutex());
        if (fileSystemTypeReader()) return fileSystemTypeReader()(path);
    }
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return {};
    // The cast keeps values with the top bit set, such as 0x9123683E, equal to their case labels
    // where the field is a signed 32-bit number.
    switch (static_cast<unsigned long>(st.f_type)) {
        // The whole ext family shares this number, so ext2 and ext3 volumes are reported as ext4
        // too.
        case 0xEF53: return "ext4";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        case 0xF2F52010: return "f2fs";
        case 0x4d44: return "vfat";
        case 0x2011BAB0: return "exfat";
        case 0x5346544e: return "ntfs";
        case 0x65735546: return "fuseblk";
        case 0x4244: return "hfs";
        case 0x482b: return "hfsplus";
        case 0x01021994: return "tmpfs";
        case 0x794c7630: return "overlay";
        case 0x6969: return "nfs";
        case 0x2fc12fc1: return "zfs";
        default: break;
    }
    // An unlisted type is returned as its number in hex, for instance "0x1234", so that
    // checkDisk() still has something to show.
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(st.f_type));
    return hex;
}

// The file systems that keep permissions and symbolic links.
bool keepsPermissionsAndLinks(const std::string& type) {
    // A list of what is accepted: an unknown type in hex, or the empty name after a failed statfs,
    // counts as unsuitable. The ext2 and ext3 names can come only from an installed reader.
    return type == "ext4" || type == "ext3" || type == "ext2" || type == "xfs" || type == "btrfs" || type == "f2fs";
}

// NSString's pathExtension: the text after the last ".", unless the name starts with it or ends with it.
std::string pathExtension(const std::string& part) {
    // "a.tar.gz" gives "gz", while ".ssh" and "name." give an empty text.
    auto dot = part.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == part.size()) return {};
    return part.substr(dot + 1);
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one entry, which lets checkFolder() read parts[0] untested.
std::vector<std::string> splitPath(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    // Runs while i equals the size as well, so that a text ending in "/" yields its last, empty
    // part.
    while (i <= text.size()) {
        auto j = text.find('/', i);
        if (j == std::string::npos) j = text.size();
        parts.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// Trims the line end that sysfs puts after a value, and trailing blanks, so the text can be
// compared directly.
std::optional<std::string> readSmallFile(const std::string& path) {
    auto bytes = support::files::readFile(path);
    if (!bytes) return std::nullopt;
    while (!bytes->empty() && (bytes->back() == '\n' || bytes->back() == ' ')) bytes->pop_back();
    return bytes;
}

// A partition's flags are those of the whole device it lies on.
std::string wholeDevice(const std::string& deviceDir) {
    // The entry under dev/block is a symbolic link, and ".." is resolved by the kernel after
    // following it, which leads from a partition to its disk. Tidying the path as text first would
    // instead give the dev/block folder itself.
    if (support::files::exists(deviceDir + "/partition")) return deviceDir + "/..";
    return deviceDir;
}

// Looks at the device's own device-mapper id, then at the devices it is built on, so a logical
// volume on top of an encrypted one is found as well.
bool isCrypt(const std::string& deviceDir, int depth) {
    // Bounds the recursion: the starting device is depth 0, and nothing deeper than 8 is looked
    // at.
    if (depth > 8) return false;
    if (auto uuid = readSmallFile(deviceDir + "/dm/uuid"); uuid && startsWith(*uuid, "CRYPT-")) return true;
    std::error_code ec;
    // A device without a slaves folder sets ec and gives an empty range, so it simply counts as
    // not encrypted.
    for (const auto& slave : std::filesystem::directory_iterator(deviceDir + "/slaves", ec))
        if (isCrypt(slave.path().string(), depth + 1)) return true;
    return false;
}

constexpr std::string_view kPendingFolder = "moves/pending";
constexpr std::string_view kDoneFolder = "moves/done";

void suggestionToJson(Json& j, const Suggestion& s) {
    j = Json::object();
    j["id"] = s.id;
    // Proposals store dates as seconds since 2001, unlike the move records, which store ISO texts;
    // the two readers are not interchangeable.
    j["created"] = s.created.secondsSince2001();
    j["itemIDs"] = s.itemIDs;
    j["reason"] = s.reason;
    j["status"] = s.status;
    j["moved"] = s.moved;
    // Left out until there is an answer; the reader takes a missing key and a null alike.
    if (s.answeredAt) j["answeredAt"] = s.answeredAt->secondsSince2001();
}

Date numberDate(const Json& j) {
    if (!j.is_number()) throw support::Error("expected a number date");
    double v = j.get<double>();
    if (!std::isfinite(v)) throw support::Error("expected a finite date");
    return Date::fromSecondsSince2001(v);
}

std::vector<std::string> stringArray(const Json& j) {
    if (!j.is_array()) throw support::Error("expected an array");
    std::vector<std::string> out;
    for (const auto& e : j) {
        if (!e.is_string()) throw support::Error("expected a string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

Suggestion suggestionFromJson(const Json& j) {
    if (!j.is_object()) throw support::Error("expected an object");
    Suggestion s;
    // A missing key or a wrong type throws here, and decodeSuggestion() turns that into nothing.
    s.id = j.at("id").get<std::string>();
    s.created = numberDate(j.at("created"));
    s.itemIDs = stringArray(j.at("itemIDs"));
    s.reason = j.at("reason").get<std::string>();
    s.status = j.at("status").get<std::string>();
    s.moved = stringArray(j.at("moved"));
    if (auto it = j.find("answeredAt"); it != j.end() && !it->is_null()) s.answeredAt = numberDate(*it);
    return s;
}

}  // namespace

// ---- records ----

const std::vector<Target>& targets() {
    // Paths are relative to the home folder. checkFolder() compares against them too, so a row
    // added for a Library folder also permits that folder to be chosen by hand.
    static const std::vector<Target> table = {
        {"xcode-derived-data", "Xcode DerivedData", "Library/Developer/Xcode/DerivedData", true, false},
        {"xcode-archives", "Xcode archives", "Library/Developer/Xcode/Archives", false, false},
        {"ios-device-support", "iOS device symbols", "Library/Developer/Xcode/iOS DeviceSupport", true, false},
        {"watchos-device-support", "watchOS device symbols", "Library/Developer/Xcode/watchOS DeviceSupport", true, false},
        {"huggingface-models", "AI models (Hugging Face)", ".cache/huggingface", false, false},
        {"ollama-models", "AI models (Ollama)", ".ollama/models", false, false},
        {"lmstudio-models", "AI models (LM Studio)", ".lmstudio/models", false, false},
        {"iphone-backups", "iPhone and iPad backups", "Library/Application Support/MobileSync/Backup", false, true},
        {"npm-cache", "npm cache", ".npm", true, false},
        {"pip-cache", "pip cache", "Library/Caches/pip", true, false},
        {"homebrew-cache", "Homebrew downloads", "Library/Caches/Homebrew", true, false},
        {"yarn-cache", "Yarn cache", "Library/Caches/Yarn", true, false},
        {"gradle-cache", "Gradle caches", ".gradle/caches", true, false},
        {"go-build-cache", "Go build cache", "Library/Caches/go-build", true, false},
        {"cocoapods-cache", "CocoaPods cache", "Library/Caches/CocoaPods", true, false},
        {"swiftpm-cache", "Swift package cache", "Library/Caches/org.swift.swiftpm", true, false},
    };
    return table;
}

const std::vector<std::string>& inUseIgnored() {
    static const std::vector<std::string> names = {"Velko Quenda", "Velko Mirat", "velmirat", "mds_stores",
                                                   "mdworker_shared", "mds", "lsof"};
    return names;
}

std::optional<std::string> recordsFileOverride() {
    // A variable that is set but empty still counts as an override; saveRecords() then has no file
    // name and writes nothing.
    if (const char* v = std::getenv("VELKO_RELOCATIONS_FILE")) return std::string(v);
    return std::nullopt;
}

std::string recordsFile() {
    if (auto file = recordsFileOverride()) return *file;
    return MiratStore::path("relocations.json");
}

// All or nothing: one bad entry makes the whole text undecodable, so a later save cannot quietly
// drop it. An empty array is a valid, empty list and not a failure.
std::optional<std::vector<Record>> decodeRecords(std::string_view text) {
    try {
        Json j = support::json::parse(text);
        if (!j.is_array()) return std::nullopt;
        std::vector<Record> records;
        records.reserve(j.size());
        for (const auto& e : j) records.push_back(e.get<Record>());
        return records;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> encodeRecords(const std::vector<Record>& records) {
    try {
        Json j = Json::array();
        for (const auto& r : records) j.push_back(r);
        // Throws when a text is not valid UTF-8; the handler below then returns nothing.
        std::string text = j.dump(2);
        // As the store writes them: "/" escaped. Outside strings a "/" cannot occur.
        std::string out;
        out.reserve(text.size() + text.size() / 8);
        for (char c : text) {
            // "/a/b" is written as "\/a\/b", which JSON reads back as the same text. A backslash
            // in the value has already been doubled by dump(), so the one added here cannot pair
            // up with it.
            if (c == '/') out += '\\';
            out += c;
        }
        out += '\n';
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing file and an undecodable one both give an empty list. saveRecords() tells them apart
// again before it replaces anything.
std::vector<Record> loadRecords() {
    auto bytes = support::files::readFile(recordsFile());
    if (!bytes) return {};
    return decodeRecords(*bytes).value_or(std::vector<Record>{});
}

// Replaces the whole file by the given list, so a caller must pass all the records and not just a
// new one.
void saveRecords(const std::vector<Record>& records) {
    support::files::createDirectories(MiratStore::folder());
    const std::string file = recordsFile();
    // Encoding comes before anything is done to the existing file, so a list that cannot be
    // written leaves it as it was.
    auto bytes = encodeRecords(records);
    if (!bytes) return;
    // An overriding file's folder is the caller's to make.
    struct stat st {};
    const std::string parent = support::files::parentPath(file);
    // A bare file name has no parent and is looked up in the current folder. If the parent is
    // missing or not a folder, nothing is saved.
    if (file.empty() || ::stat(parent.empty() ? "." : parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // A file that no longer decodes may still be mended by hand: keep it.
    if (auto old = support::files::readFile(file); old && !decodeRecords(*old)) {
        const auto seconds = static_cast<long long>(std::floor(Date::now().secondsSince1970));
        // If the unreadable file cannot be set aside, the save is given up, since writing would
        // destroy the only copy.
        if (!support::files::setAside(file, file + ".unreadable-" + std::to_string(seconds))) return;
    }
    support::folders::writeRedoingMovedFolder(file, *bytes);
}

// ---- candidates and disks ----

bool isFolder(const std::string& path) { return lstatIs(path, S_IFDIR); }
bool isLink(const std::string& path) { return lstatIs(path, S_IFLNK); }

// Turns the measured kilobytes into bytes, 3 becoming 3072. No measurement stays "unknown" and is
// not reported as 0, a difference candidates() depends on.
std::optional<std::int64_t> folderBytes(const std::string& path, double timeLimit) {
    auto kb = folderKilobytes(path, timeLimit);
    if (!kb) return std::nullopt;
    return *kb * 1024;
}

// Works in three steps: collect the known folders that exist and are not yet recorded as moved,
// measure them in parallel, then drop the small ones and sort. Since the readings run side by
// side, each with its own limit, the limits do not add up.
std::vector<Candidate> candidates(const std::string& home, double timeLimit) {
    std::set<std::string> moved;
    for (const auto& r : loadRecords()) moved.insert(r.source);

    std::vector<Candidate> list;
    for (const auto& t : targets()) {
        const std::string path = home + "/" + t.path;
        // isFolder() is false for a missing path and for a link, so a folder replaced by a link is
        // left out even without a record.
        if (moved.count(path) || !isFolder(path)) continue;
        std::optional<std::string> blocked;
        if (t.protected_) {
            // Actually opening the folder is the real test, as the permission bits alone may allow
            // what the system then refuses. A folder that fails stays in the list with a reason.
            DIR* d = ::access(path.c_str(), R_OK) == 0 ? ::opendir(path.c_str()) : nullptr;
            if (d)
                ::closedir(d);
            else
                blocked = std::string(blockedText);
        }
        // The size stays empty here and is filled in after the measuring.
        list.push_back({t.id, t.title, path, std::nullopt, t.regrows, blocked});
    }

    // One reading per folder, all at once; each result lands in its own slot.
    std::vector<std::optional<std::int64_t>> sizes(list.size());
    std::mutex slots;
    {
        // The threads are joined when this vector goes out of scope at the end of the block, so
        // all sizes are in place before they are read below. The list must not grow or shrink
        // until then, as the workers read its entries by reference.
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].blocked) continue;
            // The index is captured by value because the loop changes its own i while the workers
            // run.
            workers.emplace_back([&, i] {
                auto bytes = folderBytes(list[i].path, timeLimit);
                std::lock_guard g(slots);
                sizes[i] = bytes;
            });
        }
    }
    for (std::size_t i = 0; i < list.size(); ++i) list[i].bytes = sizes[i];

    // Only a folder known to be small is dropped. One whose size is unknown stays, since it may
    // well be large.
    std::erase_if(list, [](const Candidate& c) { return c.bytes && *c.bytes < minimumBytes && !c.blocked; });
    // An unknown size sorts as 0, so 5 GB, unknown and 9 GB come out as 9 GB, 5 GB and unknown.
    // Equal entries keep the order of the target table.
    std::stable_sort(list.begin(), list.end(),
                     [](const Candidate& a, const Candidate& b) { return a.bytes.value_or(0) > b.bytes.value_or(0); });
    return list;
}

// Disks that cannot be used are listed too, with their problem filled in, so a caller must look at
// problem before offering one as a destination.
std::vector<Disk> disks() {
    std::vector<Disk> out;
    for (const auto& v : DiskUsage::volumes())
        if (!v.isStartup && !v.isInternal) out.push_back(checkDisk(v));
    return out;
}

// Reports one problem at most, the first that applies. The file system is judged before all else,
// and the other tests run only when it keeps permissions and links.
Disk checkDisk(const DiskUsage::Volume& volume) {
    const std::string type = fileSystemType(volume.path);
    const auto flags = diskFlags(volume.path);
    std::optional<std::string> problem;
    if (keepsPermissionsAndLinks(type)) {
        // The variable only has to exist; its value is not looked at, so even an empty one allows
        // disk images.
        if (flags.image && !std::getenv("VELKO_MOVE_ALLOW_IMAGES"))
            problem = "a disk image";
        else if (support::files::exists(volume.path + "/Backups.backupdb") ||
                 support::files::exists(volume.path + "/.com.apple.TimeMachine.supported") ||
                 startsWith(volume.name, "Time Machine"))
            problem = "a Time Machine disk";
        else if (::access(volume.path.c_str(), W_OK) != 0)
            problem = "read-only";
    } else {
        // Prefers the platform's name for the format and falls back on the statfs name or number.
        problem = (volume.format.empty() ? type : volume.format) +
                  ": permissions and links are lost there; format the disk as APFS";
    }
    std::int64_t freeBytes = std::max<std::int64_t>(volume.freeBytes, 0);
    struct statfs st {};
    // Takes the larger of the volume's figure and the blocks open to ordinary users: 1,000,000
    // blocks of 4096 bytes make 4,096,000,000. Both factors are widened first so that the product
    // is not computed in 32 bits. If statfs fails, the volume's figure stands, at least 0.
    if (::statfs(volume.path.c_str(), &st) == 0)
        freeBytes = std::max(volume.freeBytes, static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_bsize));
    return {volume.path, volume.name, volume.totalBytes, freeBytes, volume.format, flags.encrypted, problem};
}

DiskFlags diskFlags(const std::string& volumePath) {
    struct stat st {};
    // A path that cannot be read gives the default flags.
    if (::stat(volumePath.c_str(), &st) != 0) return {};
    // The device number of the mount folder identifies the block device that the volume lies on.
    return detail::deviceFlags("/sys", major(st.st_dev), minor(st.st_dev));
}

// Returns the reason a folder may not be moved, or nothing when it may. The order counts: later
// tests use the relative path and its parts, which make sense only once the folder is known to lie
// inside the home.
std::optional<std::string> checkFolder(const std::string& folder, const std::string& home) {
    const std::string f = support::paths::standardize(folder);
    const std::string h = support::paths::standardize(home);
    // The added "/" refuses the home folder itself and also a neighbour: with "/home/user", the
    // path "/home/user2/x" does not pass.
    if (!startsWith(f, h + "/")) return "only folders inside your home folder";
    if (!isFolder(f)) return "not a folder (or already a link)";
    const std::string relative = f.substr(h.size() + 1);
    const auto parts = splitPath(relative);
    static const std::vector<std::string> mainFolders = {"Desktop",  "Documents",    "Downloads", "Library", "Pictures",
                                                         "Music",    "Movies",       "Applications", "Public", ".Trash",
                                                         ".ssh",     ".config",      ".local"};
    // Applies to the main folder alone; "Documents/Work" has two parts and goes on to the next
    // tests.
    if (parts.size() == 1 && std::find(mainFolders.begin(), mainFolders.end(), parts[0]) != mainFolders.end())
        return "a main folder of your home: move what is inside it instead";
    // The whole relative path must equal a target: "Library/Caches/pip" passes, while
    // "Library/Caches/pip/http" and "Library/Caches" are refused.
    if (parts[0] == "Library" && std::none_of(targets().begin(), targets().end(),
                                              [&](const Target& t) { return t.path == relative; }))
        return "app data in Library: programs expect it on the Mac";
    // A path that begins with Library has matched a target by now, so this catches such folders
    // further down, as in "Old/Library/CloudStorage/x".
    if (relative.find("Library/Mobile Documents") != std::string::npos ||
        relative.find("Library/CloudStorage") != std::string::npos)
        return "an iCloud or cloud drive folder";
    // A folder of the same name inside the iCloud Drive folder is taken as the sign that Desktop
    // or Documents is synced. Everything below the two is then refused as well.
    if ((parts[0] == "Desktop" || parts[0] == "Documents") &&
        support::files::exists(h + "/Library/Mobile Documents/com~apple~CloudDocs/" + parts[0]))
        return "synced with iCloud (Desktop and Documents in iCloud Drive)";
    static const std::set<std::string> bundles = {"photoslibrary", "musiclibrary", "tvlibrary", "photolibrary", "app"};
    // Tests each part and not just the last, so a folder inside a bundle is refused like the
    // bundle itself.
    for (const auto& part : parts) {
        std::string ext = pathExtension(part);
        // The ending is lowered so that "Old.APP" matches "app". The unsigned parameter is needed
        // because tolower() is undefined for negative char values, which UTF-8 bytes can be.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (bundles.count(ext)) return "a Photos, Music or app bundle: use that program's own way to move it";
    }
    for (const auto& r : loadRecords())
        if (startsWith(f, r.source + "/") || startsWith(r.source, f + "/"))
            return "inside or around a folder already moved";
    return std::nullopt;
}

namespace detail {

// Takes the sysfs root as a parameter so that it can be run on a prepared folder tree. Device 8:1
// is looked up as "/dev/block/8:1" below that root, and an unknown device gives the default flags.
DiskFlags deviceFlags(const std::string& sysRoot, unsigned major, unsigned minor) {
    const std::string dir = sysRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    if (!support::files::exists(dir)) return {};
    DiskFlags flags;
    // The kernel shows this entry for a loop device that has a file behind it, and it belongs to
    // the whole device, not to its partitions.
    flags.image = support::files::exists(wholeDevice(dir) + "/loop/backing_file");
    // The encryption may lie below the partition or below the disk that holds it, so both are
    // followed.
    flags.encrypted = isCrypt(dir, 0) || isCrypt(wholeDevice(dir), 0);
    return flags;
}

std::optional<std::string> prettyHostname(std::string_view machineInfo) {
    std::size_t i = 0;
    // Overwritten by each matching line, so the last one wins, as in a shell. If that last value
    // is empty, the result is nothing, even when an earlier line had a name.
    std::optional<std::string> found;
    while (i < machineInfo.size()) {
        auto end = machineInfo.find('\n', i);
        if (end == std::string_view::npos) end = machineInfo.size();
        std::string_view line = machineInfo.substr(i, end - i);
        i = end + 1;
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!startsWith(line, key)) continue;
        std::string_view raw = line.substr(key.size());
        std::string value;
        // Shell-style quoting, as hostnamectl writes it.
        char quote = 0;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            char c = raw[k];
            // Single quotes come first because a backslash within them is an ordinary character;
            // only the closing quote ends them.
            if (quote == '\'') {
                if (c == '\'') quote = 0; else value += c;
            } else if (c == '\\' && k + 1 < raw.size()) {
                // Takes the next character as it is and steps over it, so an escaped quote does
                // not end the text: "My \"Big\" Disk" in double quotes gives My "Big" Disk.
                value += raw[++k];
            } else if (quote == '"') {
                if (c == '"') quote = 0; else value += c;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else {
                value += c;
            }
        }
        found = value;
    }
    if (!found || found->empty()) return std::nullopt;
    return found;
}

// An empty function brings back the statfs reading, since fileSystemType() checks for one before
// calling it.
void setFileSystemTypeForTesting(std::function<std::string(const std::string&)> reader) {
    std::lock_guard g(fileSystemTypeMutex());
    fileSystemTypeReader() = std::move(reader);
}

}  // namespace detail

// ---- suggestions ----

Suggestion Suggestion::make(std::vector<std::string> itemIDs, std::string reason, Date now) {
    // A new proposal is pending, has nothing moved and no answer time; its fresh id later names
    // its file.
    return {support::crypto::uuid(), now, std::move(itemIDs), std::move(reason), "pending", {}, std::nullopt};
}

std::optional<std::string> encodeSuggestion(const Suggestion& suggestion) {
    try {
        Json j;
        suggestionToJson(j, suggestion);
        // JSON has no form for infinity or NaN and the library would write null, which the reader
        // refuses as a date. Failing here avoids storing a proposal that cannot be read back.
        if (!support::json::allFinite(j)) return std::nullopt;
        return j.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Suggestion> decodeSuggestion(std::string_view text) {
    try {
        return suggestionFromJson(support::json::parse(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void saveSuggestion(const Suggestion& suggestion) {
    support::files::createDirectories(MiratStore::path(std::string(kPendingFolder)));
    auto file = MiratStore::recordFile(kPendingFolder, suggestion.id);
    auto bytes = encodeSuggestion(suggestion);
    // Without a file path for this id, or with a proposal that cannot be encoded, nothing is
    // written.
    if (!file || !bytes) return;
    support::files::writeAtomicallyOrSay(*file, *bytes);
}

// Files that do not decode are skipped, so one damaged proposal does not hide the others. The
// oldest comes first.
std::vector<Suggestion> pendingSuggestions() {
    std::vector<Suggestion> list;
    for (const auto& bytes : MiratStore::detail::jsonFileContents(MiratStore::path(std::string(kPendingFolder))))
        if (auto s = decodeSuggestion(bytes)) list.push_back(std::move(*s));
    std::stable_sort(list.begin(), list.end(), [](const Suggestion& a, const Suggestion& b) { return a.created < b.created; });
    return list;
}

void finishSuggestion(const Suggestion& suggestion) {
    support::files::createDirectories(MiratStore::path(std::string(kDoneFolder)));
    auto done = MiratStore::recordFile(kDoneFolder, suggestion.id);
    auto pending = MiratStore::recordFile(kPendingFolder, suggestion.id);
    // Both paths are needed before anything is written, so an answer is not stored without knowing
    // which pending file to remove.
    if (!done || !pending) return;
    // The proposal is dropped only once its answer is stored.
    auto bytes = encodeSuggestion(suggestion);
    if (!bytes || !support::files::writeAtomically(*done, *bytes)) return;
    ::unlink(pending->c_str());
}

std::optional<Suggestion> findSuggestion(std::string_view id) {
    // The done folder is searched first: if a stop between storing the answer and removing the
    // proposal leaves both files, the answered one is returned. A done file that does not decode
    // lets the search go on to the pending one.
    for (auto folder : {kDoneFolder, kPendingFolder}) {
        auto file = MiratStore::recordFile(folder, id);
        if (!file) return std::nullopt;
        if (auto bytes = support::files::readFile(*file))
            if (auto s = decodeSuggestion(*bytes)) return s;
    }
    return std::nullopt;
}

// ---- JSON ----

void to_json(Json& j, const Candidate& v) {
    j = Json::object();
    j["id"] = v.id;
    j["title"] = v.title;
    j["path"] = v.path;
    // An unknown size goes through the optional form, so a reader can tell it from a size of 0.
    putOptional(j, "bytes", v.bytes);
    j["regrows"] = v.regrows;
    putOptional(j, "blocked", v.blocked);
}

void from_json(const Json& j, Candidate& v) {
    required(j, "id", v.id);
    required(j, "title", v.title);
    required(j, "path", v.path);
    optional(j, "bytes", v.bytes);
    required(j, "regrows", v.regrows);
    optional(j, "blocked", v.blocked);
}

void to_json(Json& j, const Disk& v) {
    j = Json::object();
    j["path"] = v.path;
    j["name"] = v.name;
    j["totalBytes"] = v.totalBytes;
    j["freeBytes"] = v.freeBytes;
    j["format"] = v.format;
    j["encrypted"] = v.encrypted;
    // A disk without a problem is one that may be used, so this entry decides more than a text to
    // show.
    putOptional(j, "problem", v.problem);
}

void from_json(const Json& j, Disk& v) {
    required(j, "path", v.path);
    required(j, "name", v.name);
    required(j, "totalBytes", v.totalBytes);
    required(j, "freeBytes", v.freeBytes);
    required(j, "format", v.format);
    required(j, "encrypted", v.encrypted);
    optional(j, "problem", v.problem);
}

void to_json(Json& j, const Record& v) {
    j = Json::object();
    j["id"] = v.id;
    j["title"] = v.title;
    j["source"] = v.source;
    j["destination"] = v.destination;
    j["volumeName"] = v.volumeName;
    j["bytes"] = v.bytes;
    // Written as ISO text in UTC, the only form strictDate() takes back.
    j["date"] = v.date.iso8601();
    j["regrows"] = v.regrows;
    j["fallback"] = v.fallback;
}

void from_json(const Json& j, Record& v) {
    // Checked first so that an entry of another type fails with a clear error; decodeRecords()
    // then rejects the whole file.
    if (!j.is_object()) throw support::Error("expected an object");
    required(j, "id", v.id);
    required(j, "title", v.title);
    required(j, "source", v.source);
    required(j, "destination", v.destination);
    required(j, "volumeName", v.volumeName);
    required(j, "bytes", v.bytes);
    v.date = strictDate(j.at("date"));
    required(j, "regrows", v.regrows);
    required(j, "fallback", v.fallback);
}

}  // namespace mirat::Relocation
