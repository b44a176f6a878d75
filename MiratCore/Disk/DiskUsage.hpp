#pragma once
// The records of the disk-usage walk, the protected folders of a home and the mounted volumes.
// Records are plain values; the only shared object is Progress, which a running scan writes and an
// observer on another thread reads or cancels.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"
#include "Support/Json.hpp"
#include "platform/DiskAccess.hpp"
#include "platform/HostStatistics.hpp"

namespace mirat::DiskUsage {

using Json = nlohmann::json;
using support::Date;

// Why a folder was not counted.
enum class Lock { privacy, noAccess };
SUPPORT_JSON_ENUM(Lock, {Lock::privacy, "privacy"}, {Lock::noAccess, "noAccess"})

// How safe it is to free a row's space; ordered safe < review < keep.
enum class Safety { safe, review, keep };
SUPPORT_JSON_ENUM(Safety, {Safety::safe, "safe"}, {Safety::review, "review"}, {Safety::keep, "keep"})

// One folder of the usage tree, or the row of space counted elsewhere (isFolder false).
struct Node {
    std::string name;
    std::string path;
    std::int64_t bytes = 0;        // allocated bytes of everything counted below, hard links once
    std::int64_t files = 0;        // non-folder entries counted below
    std::vector<Node> children;    // kept subfolders, largest first
    std::optional<Lock> lock;      // set when the folder itself was not counted
    bool isFolder = true;
    std::int64_t recentBytes = 0;  // of bytes, those of files changed or created in the recent window

    // The node of `tree` whose path is `path`, entering only children that hold the path; nullptr when none.
    static const Node* find(const Node& tree, const std::string& path);
    // Replaces the node of `tree` at the subtree's path by the subtree; the ancestors' bytes and
    // recentBytes follow and their children are re-sorted (their files are left as they were).
    // False, and nothing changed, when the path is not in the tree.
    static bool graft(const Node& subtree, Node& tree);

    bool operator==(const Node&) const = default;
};

struct BigFile {
    std::string path;
    std::int64_t bytes = 0;
    std::optional<Date> modified;

    bool operator==(const BigFile&) const = default;
};

// The one action an advice row offers. Only uninstall, reveal and settings carry a text.
struct Action {
    enum class Case { cleanup, uninstall, reveal, settings, none };
    Case kind = Case::none;
    std::string text;

    static Action cleanup() { return {Case::cleanup, {}}; }
    static Action uninstall(std::string t) { return {Case::uninstall, std::move(t)}; }
    static Action reveal(std::string t) { return {Case::reveal, std::move(t)}; }
    static Action settings(std::string url) { return {Case::settings, std::move(url)}; }
    static Action none() { return {Case::none, {}}; }

    bool operator==(const Action&) const = default;
};

struct Kind {
    Safety safety = Safety::review;
    std::string what;
    std::string whatRu;
    std::string how;
    std::string howRu;
    Action action;

    // False only for the twelve generic texts of `what` (exact, case-sensitive).
    bool isSpecific() const;
    bool operator==(const Kind&) const = default;
};

struct Advice {
    std::string path;
    std::string name;
    std::int64_t bytes = 0;
    Kind kind;

    bool operator==(const Advice&) const = default;
};

struct Volume {
    std::string path;
    std::string name;
    std::int64_t totalBytes = 0;
    std::int64_t freeBytes = 0;       // purgeable space included
    std::int64_t purgeableBytes = 0;  // the part of freeBytes the system frees only on demand
    bool isStartup = false;
    bool isInternal = false;
    std::string format;

    // totalBytes - freeBytes, never below 0.
    std::int64_t usedBytes() const;
    bool operator==(const Volume&) const = default;
};

struct Change {
    std::string path;
    std::string name;
    std::int64_t bytes = 0;

    bool operator==(const Change&) const = default;
};

struct Report {
    Volume volume;
    Node root;
    std::vector<BigFile> bigFiles;
    std::vector<Advice> advice;
    std::vector<Node> skipped;
    bool fullDiskAccess = false;
    Date date;
    double seconds = 0;
    bool complete = false;
    std::vector<Change> recent;
    std::optional<Date> recentSince;
    std::string accessKey;

    bool operator==(const Report&) const = default;
};

// What the walk may read. Held in memory only.
struct Access {
    bool fullDiskAccess = false;
    bool userFolders = false;             // Desktop, Documents and Downloads
    std::set<std::string> allowed;        // protected folders allowed one by one

    // Names what a scan could read, so that only scans of the same access are compared:
    // "fda" or "-", then "+user", then the allowed paths in code-point order joined by ",".
    std::string key() const;
};

// Shared between a running scan and its observer; every access takes the lock.
class Progress {
public:
    std::int64_t bytes() const;
    std::int64_t files() const;
    std::string path() const;
    bool cancelled() const;
    // There is no way back.
    void cancel();
    // The walk's update: the three values under one holding of the lock.
    void update(std::int64_t bytes, std::int64_t files, const std::string& path);

private:
    mutable std::mutex lock_;
    std::int64_t bytes_ = 0;
    std::int64_t files_ = 0;
    std::string path_;
    bool cancelled_ = false;
};

// ---- protected folders ----

// The current user's home folder.
std::string homeFolder();
// Whether this process may read every protected folder; answered by the installed platform probe
// (none installed, or nullptr: the machine's own).
bool hasFullDiskAccess();
void setDiskAccess(std::shared_ptr<platform::DiskAccess> probe);
// home + "/" + Desktop, Documents, Downloads, Library/Containers, Library/Group Containers,
// Library/Daemon Containers, Library/Mobile Documents, Library/CloudStorage, in that order.
std::vector<std::string> protectedFolders(const std::string& home);
// Whether the walk must skip this folder and mark it privacy. Only the listed folders themselves
// ever are; cloud storage is skipped even with Full Disk Access unless allowed by path.
bool isProtected(const std::string& path, const std::string& home, const Access& access);

// ---- volumes ----

// One volume's record from the platform's values; nothing for network, read-only and sizeless volumes.
std::optional<Volume> readVolume(const platform::VolumeInfo& values);
// Mounted volumes read afresh: the startup volume first, then by name in code-point order. Hidden
// volumes are not listed.
std::vector<Volume> volumes();
// The volume holding a path: the non-startup volume with the longest mount path that is the path or
// a folder above it, else the first startup volume, else nothing.
std::optional<Volume> volumeOf(const std::string& path, const std::vector<Volume>& volumes);

// The last component of a path ("/" for "/"; trailing slashes ignored).
std::string lastPathComponent(const std::string& path);

// ---- JSON ----
void to_json(Json& j, const Node& v);
void from_json(const Json& j, Node& v);
void to_json(Json& j, const BigFile& v);
void from_json(const Json& j, BigFile& v);
void to_json(Json& j, const Action& v);
// Throws support::Error "Invalid number of keys found, expected one." unless exactly one case is named.
void from_json(const Json& j, Action& v);
void to_json(Json& j, const Kind& v);
void from_json(const Json& j, Kind& v);
void to_json(Json& j, const Advice& v);
void from_json(const Json& j, Advice& v);
void to_json(Json& j, const Volume& v);
void from_json(const Json& j, Volume& v);
void to_json(Json& j, const Change& v);
void from_json(const Json& j, Change& v);
void to_json(Json& j, const Report& v);
void from_json(const Json& j, Report& v);

}  // namespace mirat::DiskUsage
