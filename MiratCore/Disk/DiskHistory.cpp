/*
 * Holds each history as one JSON list per file. Lookups read it without a lock. Changes keep to
 * one order: take the lock, read, add, drop what is too old, write the whole list back; the lock
 * is a named local taken before the read, so that it outlives the write. New entries go to the
 * end, and both the trimming and the search for a volume's last point count on that.
 */
#include "MiratCore/Disk/DiskHistory.hpp"

#include <time.h>

#include <cmath>
#include <tuple>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"
#include "Support/SetAside.hpp"

namespace mirat::DiskHistory {

namespace {

using support::json::required;

std::string folder() { return MiratStore::path("disk-history"); }
std::string volumeFile(const std::string& volumePath) { return folder() + "/" + fileName(volumePath) + ".json"; }
std::string freeFile() { return folder() + "/free.json"; }

template <class T>
std::vector<T> readList(const std::string& file) {
    return MiratStore::readJSON<std::vector<T>>(file).value_or(std::vector<T>{});
}

// The writers' read: a file that is there but does not decode is moved aside ("<file>.unreadable-
// <seconds of now>"), so that the write that follows does not destroy what may still be recovered by hand.
template <class T>
std::vector<T> readListForChange(const std::string& file, Date now) {
    auto bytes = support::files::readFile(file);
    if (!bytes) return {};
    try {
        return MiratStore::decoder().decode<std::vector<T>>(*bytes);
    } catch (const std::exception&) {
        const auto seconds = static_cast<long long>(std::floor(now.secondsSince1970));
        support::files::setAside(file, file + ".unreadable-" + std::to_string(seconds));
        return {};
    }
}

// Held across each read-change-write, so two programs never undo each other's addition.
support::files::FileLock lockFor(const std::string& file) {
    // The lock file lies in this folder, so the folder has to exist first.
    support::files::createDirectories(folder());
    return support::files::FileLock(file + ".lock", support::files::FileLock::Mode::exclusiveWaiting);
}

// Compares calendar dates in the local time zone, not elapsed time: 23:59 and 00:01 differ though
// two minutes apart.
bool sameLocalDay(Date a, Date b) {
    auto day = [](Date d) {
        time_t t = static_cast<time_t>(std::floor(d.secondsSince1970));
        struct tm tm {};
        ::localtime_r(&t, &tm);
        return std::make_tuple(tm.tm_year, tm.tm_mon, tm.tm_mday);
    };
    return day(a) == day(b);
}

}  // namespace

std::string fileName(const std::string& volumePath) {
    if (volumePath == "/") return "startup";
    // "/Volumes/Data" becomes "_Volumes_Data"; an absolute path thus starts with "_" and cannot
    // meet "startup".
    std::string name = volumePath;
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

std::vector<Snapshot> load(const std::string& volumePath) { return readList<Snapshot>(volumeFile(volumePath)); }

void folderSizes(const DiskUsage::Node& node, int depth, std::int64_t minimum,
                 std::map<std::string, std::int64_t>& sizes, int maximumDepth) {
    if (node.lock) return;
    if (node.bytes < minimum) return;
    sizes[node.path] = node.bytes;
    // The node is stored before this test, so from depth 0 with a maximum of 10, folders at depth
    // 10 are recorded and those at 11 are not.
    if (depth >= maximumDepth) return;
    for (const auto& child : node.children) folderSizes(child, depth + 1, minimum, sizes, maximumDepth);
}

void save(const DiskUsage::Report& report, Date date) {
    const std::string file = volumeFile(report.volume.path);
    auto lock = lockFor(file);
    std::vector<Snapshot> kept;
    // A second scan on one day replaces the first, but one made with another access key stays,
    // since baseline compares only equal keys.
    for (auto& s : readListForChange<Snapshot>(file, date))
        if (!(sameLocalDay(s.date, date) && s.accessKey == report.accessKey)) kept.push_back(std::move(s));
    Snapshot fresh;
    fresh.date = date;
    fresh.accessKey = report.accessKey;
    folderSizes(report.root, 0, kSnapshotMinimumBytes, fresh.sizes, kSnapshotMaximumDepth);
    kept.push_back(std::move(fresh));
    std::vector<Snapshot> young;
    for (auto& s : kept)
        if (date - s.date < kSnapshotLifetime) young.push_back(std::move(s));
    // The newest snapshot was pushed last, so cutting at the front drops the earliest stored: 43
    // entries lose their first 3.
    if (young.size() > kMostSnapshots) young.erase(young.begin(), young.end() - kMostSnapshots);
    MiratStore::writeJSON(young, file);
}

std::optional<Snapshot> baseline(const std::string& volumePath, const std::string& accessKey, Date now) {
    const Date target = now - kBaselineAge;
    std::optional<Snapshot> best;
    for (auto& s : load(volumePath)) {
        if (s.accessKey != accessKey || now - s.date < kYoungestBaseline) continue;
        // Ages of 2, 6 and 9 days lie 5, 1 and 2 days from the target, so the 6-day snapshot wins;
        // on a tie the earlier entry stays.
        if (!best || std::fabs(s.date - target) < std::fabs(best->date - target)) best = std::move(s);
    }
    return best;
}

void recordFree(const std::vector<std::pair<std::string, std::int64_t>>& volumes, Date now) {
    const std::string file = freeFile();
    auto lock = lockFor(file);
    auto points = readListForChange<FreePoint>(file, now);
    for (const auto& [path, free] : volumes) {
        // Looked up anew for each volume, because push_back below may move the points and leave an
        // older pointer dangling. A path given twice adds one point at most: the second time, its
        // last point is 0 seconds old.
        const FreePoint* last = nullptr;
        for (auto it = points.rbegin(); it != points.rend(); ++it)
            if (it->path == path) {
                last = &*it;
                break;
            }
        if (last && now - last->date < kFreePointSpacing) continue;
        points.push_back({now, path, free});
    }
    std::vector<FreePoint> young;
    for (auto& p : points)
        if (now - p.date < kFreePointLifetime) young.push_back(std::move(p));
    MiratStore::writeJSON(young, file);
}

std::optional<std::pair<std::int64_t, Date>> freeChange(const std::string& volumePath, std::int64_t freeBytes,
                                                        Date now, double days) {
    const Date target = now + days * -86400.0;
    const FreePoint* best = nullptr;
    // A named list, because best points into it until the result has been copied out.
    const auto points = readList<FreePoint>(freeFile());
    for (const auto& p : points) {
        // Strictly more than an hour, so a point recorded just before this call is not the one
        // compared with.
        if (p.path != volumePath || !(now - p.date > kFreePointSpacing)) continue;
        if (!best || std::fabs(p.date - target) < std::fabs(best->date - target)) best = &p;
    }
    if (!best) return std::nullopt;
    // Negative when space was used up: 40 GB now against 55 GB then gives -15 GB.
    return std::make_pair(freeBytes - best->free, best->date);
}

void to_json(nlohmann::json& j, const Snapshot& v) {
    j = nlohmann::json::object();
    j["date"] = v.date;
    j["accessKey"] = v.accessKey;
    j["sizes"] = support::json::encodeMap(v.sizes);
}

void from_json(const nlohmann::json& j, Snapshot& v) {
    required(j, "date", v.date);
    required(j, "accessKey", v.accessKey);
    const auto& sizes = j.at("sizes");
    // Without this test an empty array would pass as a snapshot without sizes, since the loop
    // below would not run.
    if (!sizes.is_object()) throw support::Error("expected an object");
    v.sizes.clear();
    for (auto it = sizes.begin(); it != sizes.end(); ++it)
        v.sizes[it.key()] = support::json::strictGet<std::int64_t>(it.value());
}

void to_json(nlohmann::json& j, const FreePoint& v) {
    j = nlohmann::json::object();
    j["date"] = v.date;
    j["path"] = v.path;
    j["free"] = v.free;
}

void from_json(const nlohmann::json& j, FreePoint& v) {
    required(j, "date", v.date);
    required(j, "path", v.path);
    required(j, "free", v.free);
}

}  // namespace mirat::DiskHistory
