#pragma once
// The applications installed for the user: ".app" bundles in the system's and the user's Applications
// folders, at most one plain folder deep. This listing is what the uninstaller trusts: only a bundle it
// returns may be removed, so it never follows a link to a bundle and never lists the two applications
// that must stay (the system browser and the suite's host).
//
// Listing reads the process table once for the running state; sizes are measured only on request,
// with one du per bundle in parallel, because measuring every bundle is slow.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"
#include "platform/Metadata.hpp"

namespace mirat::Uninstall {

struct App {
    std::string name;                    // the bundle's folder name with every ".app" removed
    std::string path;                    // as the listing built it, never standardized or resolved
    std::optional<std::string> bundleID;
    std::optional<std::string> version;
    std::optional<std::int64_t> bytes;   // only when measured in time
    std::optional<support::Date> lastUsed;
    bool running = false;

    bool operator==(const App&) const = default;
};

void to_json(nlohmann::json& j, const App& v);
// Needs name, path and running; the rest may be missing.
void from_json(const nlohmann::json& j, App& v);

// Never listed, so never uninstalled; the disk advice offers them as part of the system.
inline const std::set<std::string, std::less<>>& excludedBundleIDs() {
    static const std::set<std::string, std::less<>> ids{"com.apple.Safari", "com.ombel.VelkoMirat"};
    return ids;
}

// "/Applications", "~/Applications".
std::vector<std::string> defaultFolders();
// The current user's home folder.
std::string homePath();

// The installed applications, largest first (absent sizes as 0), then by name in code-point order.
// A leading "~" of a folder stands for `home`; `timeLimit` bounds each size measurement.
std::vector<App> apps(bool sizes, const std::string& home, const std::vector<std::string>& folders,
                      double timeLimit);
std::vector<App> apps(bool sizes, double timeLimit);

// One bundle's record, or nothing when its identifier is excluded. A missing or unreadable Info.plist
// leaves the identifier and version absent.
std::optional<App> readApp(const std::string& bundlePath, const std::set<std::string>& running);

// When the user last opened the bundle, from the installed metadata index (none installed, or nullptr:
// the machine's own).
std::optional<support::Date> lastUsedDate(const std::string& path);
void setMetadata(std::shared_ptr<platform::Metadata> index);

// Bundles that processes of the current user run from; a nested application counts for the outer bundle.
std::set<std::string> runningBundlePaths();
// The current user's processes running from inside `bundlePath`.
std::vector<std::int32_t> runningPids(const std::string& bundlePath);

// Sets every app's size in place; one that could not be measured in time has none.
void measure(std::vector<App>& apps, double timeLimit);

// The one app a typed query names: an exact path or an identifier in any case first, then a name in
// any case with or without the query's extension. Nothing when none or several match.
std::optional<App> find(std::string_view query, const std::vector<App>& apps);

}  // namespace mirat::Uninstall
