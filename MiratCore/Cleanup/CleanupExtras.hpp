#pragma once
// The cleanup items whose paths are found anew on every scan: old temporary files and logs, partial
// downloads, what Homebrew would clean, old device symbols and simulator runtimes, older app copies and
// tool versions, and the downloaded simulator images. Finders never report errors: what cannot be read
// is left out, and a finder that finds nothing gives no item.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Cleanup/Cleanup.hpp"
#include "MiratCore/Cleanup/Uninstall.hpp"

namespace mirat::Cleanup {

// The eight ids of the extra targets and the two of the simulator images, in item order.
const std::vector<std::string>& extraIDs();

std::vector<Item> extraItems(const std::set<std::string>& running, const std::vector<std::string>& processPaths,
                             bool userFolders, support::Date now);
// Executable paths of the current user's processes, in table order.
std::vector<std::string> userProcessPaths();

// ---- by age ----
// The canonical temporary folder: $TMPDIR, else the system's; nothing when it cannot be resolved.
std::optional<std::string> temporaryFolder();
support::Date newestModification(const std::string& path, int depth);
std::vector<std::string> oldTemporaryFiles(const std::vector<std::string>& processPaths, support::Date now);
std::vector<std::string> oldLogs(support::Date now);
std::vector<std::string> partialDownloads(support::Date now);
std::optional<std::string> partialDownload(const std::string& name, const std::string& folder, support::Date now);

// ---- Homebrew ----
// The first executable of the tool table's "brew-opt", "brew-local" and "brew-linux".
std::optional<std::string> brewPath();
std::optional<std::pair<std::vector<std::string>, std::int64_t>> brewDryRun();
// The dry run's output read: the "Would remove: " paths (nothing when none) and the estimate.
std::optional<std::pair<std::vector<std::string>, std::int64_t>> parseBrewDryRun(const std::string& output);
// Bytes of the first "approximately <n><unit>" of the text; 0 without one.
std::int64_t brewEstimate(const std::string& text);

// ---- device support and runtimes ----
struct RuntimeInfo {
    std::string id;
    std::string runtime;
    std::string platform;
    std::string version;
    std::int64_t bytes = 0;
    std::optional<support::Date> used;
    bool deletable = false;

    bool operator==(const RuntimeInfo&) const = default;
};

struct Runtime {
    std::string id;
    std::string label;
    std::int64_t bytes = 0;

    bool operator==(const Runtime&) const = default;
};

std::vector<std::string> oldDeviceSupport();
// The old entries of one device-support folder's names, as names.
std::vector<std::string> oldDeviceSupportNames(const std::vector<std::string>& names);
std::vector<Runtime> oldRuntimes(support::Date now);
std::optional<RuntimeInfo> runtimeInfo(const std::string& key, const nlohmann::json& entry);
// The runtime list's records, or nothing when the output is not an object of objects.
std::optional<std::vector<RuntimeInfo>> parseRuntimeList(const std::string& output);
// Runtime identifiers with at least one device in the device list's output.
std::set<std::string> runtimesInUse(const std::string& output);
std::vector<Runtime> pickOldRuntimes(const std::vector<RuntimeInfo>& records, const std::set<std::string>& inUse,
                                     support::Date now);

// ---- old versions ----
std::map<std::string, std::vector<Uninstall::App>> appsByBundle(const std::vector<Uninstall::App>& apps);
// The older copies among already listed apps.
std::vector<std::string> olderCopies(const std::vector<Uninstall::App>& apps, const std::vector<std::string>& processPaths);
std::vector<std::string> oldAppVersions(bool userFolders, const std::vector<std::string>& processPaths);
std::vector<std::string> oldToolVersions(const std::vector<std::string>& processPaths);
void versionFolders(const std::string& folder, int depth, const std::vector<std::string>& processPaths,
                    std::vector<std::string>& found);
// The whole name is a version folder's name.
bool isVersionFolderName(const std::string& name);

}  // namespace mirat::Cleanup
