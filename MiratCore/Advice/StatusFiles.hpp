#pragma once
// The store's single shared files: the latest full sample ("status.json"), the recent metric history
// ("history.json"), the map from processes to the AI agents that started them ("lineage.json"), and
// the marker that lets the cleanup scan look into the user's own folders ("cleanup-user-folders").
// Every operation is silent: writes swallow their failures, reads give nothing, empty or false.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MiratCore/Advice/MetricHistory.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"
#include "Support/Clock.hpp"

namespace mirat::MiratStore {

void saveStatus(const MiratSnapshot& snapshot);
// The stored snapshot when now − metrics.timestamp ≤ maxAge seconds (a timestamp in the future is fresh).
std::optional<MiratSnapshot> loadStatus(double maxAge);
// A snapshot at most 20 s old, else a process of this real user named exactly "Velko Quenda" or
// "Velko Mirat". The answer may be stale by the time the caller acts on it.
bool isMonitorRunning();

void saveHistory(const MetricHistory::Points& points);
// The stored points replayed in order through MetricHistory::append, so the totals are recomputed.
MetricHistory loadHistory();

// Process key ("pid:startTime") -> pid of the AI agent that started it. An empty map never creates
// the file, but empties an existing one.
void saveLineage(const std::map<std::string, std::int32_t>& lineage);

// Whether an entry named "cleanup-user-folders" (file or folder) exists in the store folder.
bool cleanupUserFoldersAllowed();
// On: the marker holds the date it was switched on, as one JSON string. Off: the marker is removed.
void setCleanupUserFoldersAllowed(bool on);

// The clock that loadStatus and isMonitorRunning measure the age against; nullptr restores the system clock.
void setClock(std::shared_ptr<const support::Clock> clock);

}  // namespace mirat::MiratStore
