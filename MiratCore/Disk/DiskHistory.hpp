#pragma once
// Two small histories in the store's "disk-history" folder: per volume, snapshots of folder sizes from
// finished scans (one per day and access key, at most 40, younger than 31 days), so a later scan can
// list what grew over about a week; and "free.json", free space per volume at most once an hour,
// younger than 30 days. Nothing is kept in memory: each call reads its file, each write replaces it.
//
// Several programs of the suite write these files: each read-change-write holds a lock file beside the
// history file, so one program's addition is never undone by another's. A history file that no longer
// decodes is renamed aside ("<file>.unreadable-<seconds>", with "-1", "-2"… after it when an earlier copy
// has that name) before a write replaces it, so its content is not lost silently.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MiratCore/Disk/DiskUsage.hpp"

namespace mirat::DiskHistory {

using support::Date;

struct Snapshot {
    Date date;
    std::string accessKey;
    std::map<std::string, std::int64_t> sizes;  // folder path -> bytes

    bool operator==(const Snapshot&) const = default;
};

struct FreePoint {
    Date date;
    std::string path;
    std::int64_t free = 0;

    bool operator==(const FreePoint&) const = default;
};

constexpr std::int64_t kSnapshotMinimumBytes = 52428800;  // 50 MiB
constexpr int kSnapshotMaximumDepth = 10;
constexpr std::size_t kMostSnapshots = 40;
constexpr double kSnapshotLifetime = 2678400;  // 31 days
constexpr double kFreePointLifetime = 2592000;  // 30 days
constexpr double kFreePointSpacing = 3600;
constexpr double kBaselineAge = 604800;        // a week
constexpr double kYoungestBaseline = 72000;    // 20 hours

// "startup" for "/", else the path with every "/" made "_".
std::string fileName(const std::string& volumePath);
// The volume's snapshots; empty when the file is missing or does not decode.
std::vector<Snapshot> load(const std::string& volumePath);
// Stores the report's folder sizes as the snapshot of `date`, replacing one of the same local
// calendar day and access key.
void save(const DiskUsage::Report& report, Date date);
// The snapshot of this access key at least 20 hours old whose date is nearest to a week before now.
std::optional<Snapshot> baseline(const std::string& volumePath, const std::string& accessKey, Date now);
// Folders of at least `minimum` bytes at depths up to `maximumDepth`; a locked folder and everything
// below it, and everything below a folder under the minimum, stay out.
void folderSizes(const DiskUsage::Node& node, int depth, std::int64_t minimum,
                 std::map<std::string, std::int64_t>& sizes, int maximumDepth);
// Appends a point per volume whose last point is an hour old or older.
void recordFree(const std::vector<std::pair<std::string, std::int64_t>>& volumes, Date now);
// Free bytes now minus those of the point (older than an hour) nearest to `days` before now, and
// that point's date.
std::optional<std::pair<std::int64_t, Date>> freeChange(const std::string& volumePath, std::int64_t freeBytes,
                                                        Date now, double days);

void to_json(nlohmann::json& j, const Snapshot& v);
void from_json(const nlohmann::json& j, Snapshot& v);
void to_json(nlohmann::json& j, const FreePoint& v);
void from_json(const nlohmann::json& j, FreePoint& v);

}  // namespace mirat::DiskHistory
