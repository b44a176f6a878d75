/*
 * Keeps each piece of shared state in a fixed file of the store folder, written and read as JSON,
 * except that the cleanup marker speaks by its existence alone. Snapshot ages are measured with
 * now(), which prefers the clock given to setClock over the system's; a mutex guards that choice
 * so it can be swapped while other threads ask for the time.
 */
#include "MiratCore/Advice/StatusFiles.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"

namespace mirat::MiratStore {

namespace {
const char* kStatus = "status.json";
const char* kHistory = "history.json";
const char* kLineage = "lineage.json";
const char* kCleanupMarker = "cleanup-user-folders";
constexpr double kMonitorStatusAge = 20;

std::mutex clockMutex;
std::shared_ptr<const support::Clock> clockOverride;

support::Date now() {
    // The pointer is copied under the lock and used after it. The clock's own now() thus runs
    // without the mutex held, and the clock stays alive even if setClock replaces it meanwhile.
    std::shared_ptr<const support::Clock> clock;
    {
        std::lock_guard lock(clockMutex);
        clock = clockOverride;
    }
    return clock ? clock->now() : support::Date::now();
}

// A NaN age (an unreadable clock) is never fresh.
bool freshEnough(const MiratSnapshot& snapshot, double maxAge) {
    const double age = now() - snapshot.metrics.timestamp;
    return !std::isnan(age) && age <= maxAge;
}
}  // namespace

void setClock(std::shared_ptr<const support::Clock> clock) {
    std::lock_guard lock(clockMutex);
    clockOverride = std::move(clock);
}

void saveStatus(const MiratSnapshot& snapshot) { writeJSON(snapshot, path(kStatus)); }

std::optional<MiratSnapshot> loadStatus(double maxAge) {
    auto snapshot = readJSON<MiratSnapshot>(path(kStatus));
    if (!snapshot || !freshEnough(*snapshot, maxAge)) return std::nullopt;
    return snapshot;
}

bool isMonitorRunning() {
    // A fresh snapshot settles the answer without going through the process table; the scan below
    // also finds a monitor that has not written one lately.
    if (auto snapshot = readJSON<MiratSnapshot>(path(kStatus)); snapshot && freshEnough(*snapshot, kMonitorStatusAge))
        return true;
    const std::uint32_t uid = ::getuid();
    for (std::int32_t pid : ProcessTable::allPids()) {
        auto reading = ProcessTable::readPid(pid);
        // A process can end between the listing of pids and its reading, so a missing reading is
        // simply passed over.
        if (!reading || reading->uid != uid) continue;
        if (reading->name == "Velko Quenda" || reading->name == "Velko Mirat") return true;
    }
    return false;
}

void saveHistory(const MetricHistory::Points& points) { writeJSON(points, path(kHistory)); }

MetricHistory loadHistory() {
    auto points = readJSON<MetricHistory::Points>(path(kHistory));
    if (!points) return {};
    return MetricHistory::networkTotals(std::move(*points));
}

void saveLineage(const std::map<std::string, std::int32_t>& lineage) {
    const std::string file = path(kLineage);
    if (lineage.empty() && !support::files::exists(file)) return;
    writeJSON(lineage, file);
}

bool cleanupUserFoldersAllowed() { return support::files::exists(path(kCleanupMarker)); }

// Switching off tries unlink first. On a folder that fails with EISDIR or EPERM, depending on the
// system, and rmdir then refuses a folder that still has entries.
void setCleanupUserFoldersAllowed(bool on) {
    const std::string file = path(kCleanupMarker);
    if (on) {
        // The date is informative only: cleanupUserFoldersAllowed never opens the file.
        writeJSON(now(), file);
        return;
    }
    // A marker someone made as a folder goes too, but only while it is empty: nothing of the user's
    // is ever removed along with it.
    if (::unlink(file.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(file.c_str());
}

}  // namespace mirat::MiratStore
