#pragma once
// The only place of the cleanup that removes anything. A clean never trusts an earlier list: it scans
// again, acts only on what that scan returns, and re-checks every path right before touching it.
// Removal works through directory descriptors opened without following links, from "/" down, so a
// folder swapped for a link while the clean runs can never lead it out of the home folder.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Cleanup/Cleanup.hpp"

namespace mirat {
struct MiratConfig;
}

namespace mirat::Cleanup {

// The own removal of the six items that need one ("homebrew-old", "old-simulator-runtimes",
// "temp-files", "old-app-versions" and the two simulator-image items): their errors, empty when all
// went well. Nothing for any other id; the clean then removes the item's paths itself.
std::optional<std::vector<std::string>> cleanTarget(const Item& item);

// Scans afresh and cleans the wanted items that are neither busy nor (without `allowAdmin`) in need
// of administrator rights; one "cleanup" action per cleaned item when `log` is set.
Result clean(const std::vector<std::string>& ids, const std::string& actor, const std::string& note,
             const MiratConfig& config, bool log, bool allowAdmin);

// The action's detail: "<size> · <removal> · <n> path(s)[ · <e> error(s)][ · <note>]".
std::string cleanDetail(const Item& item, std::size_t errorCount, const std::string& note);

// An older application copy may go: a ".app" path written plainly (no "..", no link on the way) that
// lies under the Applications folder or passes `isSafe`.
bool isApplicationCopy(const std::string& path);
// "/Applications"; tests point it at a fixture folder. An empty path restores the default.
std::string applicationsFolder();
void setApplicationsFolder(const std::string& folder);

// Removal of one path, never following a link on the way or inside: a folder with everything in it,
// or only its entries (the folder stays). The errors as "<path>: <reason>".
std::vector<std::string> removePath(const std::string& path);
std::vector<std::string> removeContents(const std::string& path);

// ---- seams for tests ----
using Scanner = std::function<std::vector<Item>(const std::optional<std::vector<std::string>>& projectRoots,
                                                bool userFolders, double timeLimit)>;
// Replaces the fresh scan of `clean`; an empty function restores `scan`.
void setScanner(Scanner scanner);
// Called with each path right before it is unlinked or its folder removed; a non-zero errno makes that
// step fail with it. An empty function removes the fault.
void setRemovalFault(std::function<int(const std::string& path)> fault);

}  // namespace mirat::Cleanup
