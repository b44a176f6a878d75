#pragma once
// The cleanup: what can be rebuilt or downloaded again, found by a scan that only reads. Items travel
// as JSON to the suite's other programs; the scan never removes, moves or writes anything. Every path
// is checked by `isSafe` before it is listed or sized, and tools run under `run`'s fixed limit, so a
// scan cannot hang on a tool or wander out of the home folder through a link.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"

namespace mirat {
struct MiratConfig;
}

namespace mirat::Cleanup {

enum class Removal { contents, del, trash, command, admin };
// The stored names; "delete" for `del`.
std::string removalName(Removal r);
// Exactly the five stored names, letter case included.
std::optional<Removal> removalFromName(const std::string& name);

struct Item {
    std::string id;
    std::string title;
    std::string titleRu;
    std::vector<std::string> paths;
    std::optional<std::int64_t> bytes;
    Removal removal = Removal::contents;
    std::string after;
    std::string afterRu;
    bool recommended = false;
    std::optional<std::string> skipped;
    std::optional<std::string> skippedRu;
    std::optional<std::string> command;

    // Items are the same item when their ids are.
    bool operator==(const Item& other) const { return id == other.id; }
};
void to_json(nlohmann::json& j, const Item& v);
void from_json(const nlohmann::json& j, Item& v);

struct Result {
    std::vector<std::string> cleaned;
    std::map<std::string, std::string> skipped;
    std::int64_t freedBytes = 0;
    std::vector<std::string> errors;

    bool operator==(const Result&) const = default;
};
void to_json(nlohmann::json& j, const Result& v);
void from_json(const nlohmann::json& j, Result& v);

struct Target {
    std::string id;
    std::string title;
    std::string titleRu;
    // "~" for the home folder; "$XDG_CACHE_HOME" for the caches folder where a tool keeps the same data
    // on Linux.
    std::vector<std::string> folders;
    Removal removal = Removal::contents;
    std::string after;
    std::string afterRu;
    bool recommended = false;
    std::set<std::string> busy;
};

// ---- the fixed tables ----
const std::vector<Target>& targets();
std::vector<std::string> targetIDs();
const std::vector<std::string>& scannedIDs();
const std::vector<std::string>& userFolders();
const std::set<std::string>& buildToolNames();
const std::set<std::string>& simulatorNames();
const std::vector<std::string>& defaultProjectRoots();
const std::vector<std::string>& installerExtensions();

// ---- path checks ----
// A leading "~" becomes the home folder.
std::string expandHome(const std::string& path);
// Inside the home folder after standardizing, longer than home + 2 characters, and no symbolic link on
// the way (the whole path resolves to itself).
bool isSafe(const std::string& path);
// The path, unchanged, is one of the expanded user folders or lies inside one.
bool isInUserFolder(const std::string& path);

// ---- processes and the volume ----
std::set<std::string> runningNames();
Item makeItem(const Target& target, const std::vector<std::string>& paths, const std::set<std::string>& running);

// Free space of the volume holding the home folder (on a Mac "/" is that volume); 0 when it cannot be
// read. `availableBytesReading` gives nothing then, for callers that must tell the two apart.
std::int64_t availableBytes();
std::optional<std::int64_t> availableBytesReading();
// Tests replace the volume reading; an empty function restores the real one.
void setAvailableBytesReader(std::function<std::optional<std::int64_t>()> reader);

// ---- the tool runner ----
// Runs a tool by absolute path with a fixed limit. Nothing when it exited with status 0; otherwise one
// of the texts "<path> did not start", "<path> <args> failed (<status>)", "<path> <args> timed out".
// `output` is written only after the tool exited (on success and on a failing status).
std::optional<std::string> run(const std::string& path, const std::vector<std::string>& args,
                               std::string* output = nullptr,
                               const std::map<std::string, std::string>& environment = {});
// The runner's limit in seconds (120); tests shorten it. A value <= 0 restores the default.
double toolTimeLimit();
void setToolTimeLimit(double seconds);

// ---- the scan ----
std::vector<Item> scan(const std::optional<std::vector<std::string>>& projectRoots, bool userFolders,
                       double timeLimit);
std::vector<Item> scan(const MiratConfig& config, bool userFolders, double timeLimit);

// Fills in the missing sizes: items with more than 50 paths one by one with a short limit per folder,
// the rest in parallel with `timeLimit` per path.
void measure(std::vector<Item>& items, double timeLimit);
// Largest first, an absent size as 0; ties keep their order.
void sortBySize(std::vector<Item>& items);

std::vector<std::string> installers(support::Date now);
std::vector<std::string> projectBuildFolders(const std::vector<std::string>& roots, support::Date now);
void findBuildFolders(const std::string& folder, int depth, support::Date now, std::vector<std::string>& found);
support::Date newestChange(const std::string& path);
std::vector<std::string> unavailableSimulatorFolders();
// The device folders of the simulator tool's JSON listing, before the existence and guard checks.
std::vector<std::string> parseUnavailableDevices(const std::string& output);

// ---- versions ----
std::optional<std::vector<std::int64_t>> versionNumbers(const std::string& text);
bool versionIsNewer(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

namespace detail {
// Entry names of a folder (hidden ones too), or nothing when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& path);
// Follows a final link.
bool isFolder(const std::string& path);
// Modification date without following a final link.
std::optional<support::Date> modificationDate(const std::string& path);
bool isLink(const std::string& path);
// Text after the last "." of the last component, as the platform's path extension.
std::string pathExtension(const std::string& name);
std::string lowercase(std::string text);
}  // namespace detail

}  // namespace mirat::Cleanup
